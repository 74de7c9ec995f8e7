#include "services/failure.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "services/out_of_memory.h"

namespace ctlsync {

std::string_view FailureMessage(int number) {
  switch (number) {
    case kIllegalFunctionCall: return "Illegal function call";
    case kOutOfMemory: return "Out of memory";
    case kOutOfStringSpace: return "Out of string space";
    case kDeviceFault: return "Device fault";
    case kBadFileNameOrNumber: return "Bad file name or number";
    case kFileNotFound: return "File not found";
    case kBadFileMode: return "Bad file mode";
    case kFileAlreadyOpen: return "File already open";
    case kDeviceIoError: return "Device I/O error";
    case kDiskFull: return "Disk full";
    case kInputPastEndOfFile: return "Input past end of file";
    case kTooManyFiles: return "Too many files";
    case kDeviceUnavailable: return "Device unavailable";
    case kPermissionDenied: return "Permission denied";
    case kDiskNotReady: return "Disk not ready";
    case kDiskMediaError: return "Disk-media error";
    case kPathFileAccessError: return "Path/File access error";
    case kPathNotFound: return "Path not found";
    default: return "Unprintable error";
  }
}

std::string_view FailureReasonInWords(int number) {
  switch (number) {
    case kIllegalFunctionCall: return "a line is longer than 32,766 bytes";
    case kOutOfMemory:
    case kOutOfStringSpace: return "no memory left";
    case kDeviceFault: return "the disk reported a write fault";
    case kBadFileNameOrNumber:
    case kBadFileMode:
    case kInputPastEndOfFile: return "a fault of the program's own";
    case kFileNotFound: return "no such file";
    case kFileAlreadyOpen: return "another name of a file the run has open";
    case kDeviceIoError: return "input/output error";
    case kDiskFull: return "no room left on the disk";
    case kTooManyFiles: return "no room or handle left for another file";
    case kDeviceUnavailable: return "the device is gone";
    case kPermissionDenied: return "the file is busy, locked or on a read-only disk";
    case kDiskNotReady: return "the drive is not ready";
    case kDiskMediaError: return "the medium cannot be recognised";
    case kPathFileAccessError: return "refused: not a regular file, or by a rule of ctlsync's own";
    case kPathNotFound: return "a directory of the path does not exist";
    default: return "an unknown failure";
  }
}

void FailureDetail::Add(std::string_view text) {
  const std::size_t count = std::min(text.size(), sizeof text_ - length_);
  std::memcpy(text_ + length_, text.data(), count);
  length_ += count;
}

void FailureDetail::Describe(std::string_view file, std::string_view operation, std::string_view reason,
                             int number) {
  length_ = 0;
  Add(file);
  Add(": ");
  Add(operation);
  Add(": ");
  Add(reason.empty() ? FailureReasonInWords(number) : reason);
}

void Raise(int number, const Location& location) {
  ReleaseMemoryReserve();  // the run ends: its exception objects find room
  throw Failure{number, location};
}

namespace {

// The base name only, so that the pair does not depend on where the source
// tree or the build directory lies.
std::string_view BaseName(std::string_view path) {
  // Either separator ends a directory, so src\a/b.cpp gives b.cpp.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint16_t Fold16(std::string_view text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : text) hash = (hash ^ c) * 16777619u;
  // The upper half is folded in so that all 32 bits of the hash count in the 16 kept.
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

}  // namespace

void FormatLocationInto(const Location& location, std::span<char, kLocationLength> text) {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  const unsigned segment = Fold16(BaseName(location.file_name()));
  const unsigned offset = (location.line() * 64u + location.column()) & 0xFFFFu;
  // Digit i counts from the low end, so both groups fill from right to left, around the colon's
  // place at index 4.
  for (int i = 0; i < 4; ++i) {
    text[3 - i] = kHexDigits[(segment >> (4 * i)) & 0xF];
    text[8 - i] = kHexDigits[(offset >> (4 * i)) & 0xF];
  }
  text[4] = ':';
}

std::string FormatLocation(const Location& location) {
  std::string text(kLocationLength, ' ');
  FormatLocationInto(location, std::span<char, kLocationLength>(text.data(), kLocationLength));
  return text;
}

}  // namespace ctlsync
