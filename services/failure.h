// Failures: the numbered faults that end a run, with their messages, and the
// place in the updater from which the failing operation was called.
#pragma once

#include <cstddef>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace ctlsync {

// What a call that can fail gives when it did not.
inline constexpr int kSucceeded = 0;

// The failure numbers a run can meet. The number itself is never shown; it is
// the exit status of a failed run.
inline constexpr int kIllegalFunctionCall = 5;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kOutOfStringSpace = 14;
inline constexpr int kDeviceFault = 25;
inline constexpr int kBadFileNameOrNumber = 52;
inline constexpr int kFileNotFound = 53;
inline constexpr int kBadFileMode = 54;
inline constexpr int kFileAlreadyOpen = 55;
inline constexpr int kDeviceIoError = 57;
inline constexpr int kDiskFull = 61;
inline constexpr int kInputPastEndOfFile = 62;
inline constexpr int kTooManyFiles = 67;
inline constexpr int kDeviceUnavailable = 68;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kDiskNotReady = 71;
inline constexpr int kDiskMediaError = 72;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;

// The message shown for a failure number, e.g. "File not found".
std::string_view FailureMessage(int number);

using Location = std::source_location;

// What the detail line beside a failure's report says: the file as the run
// names it, what was being done to it and why it failed, e.g.
// "control.tmp: cannot create: Permission denied". Held in a buffer of its
// own, so that it needs no memory; what does not fit is cut off.
class FailureDetail {
 public:
  bool Empty() const { return length_ == 0; }
  // `reason` is the system's own words; when empty, the failure's in plain words.
  void Describe(std::string_view file, std::string_view operation, std::string_view reason, int number);
  std::string_view Text() const { return {text_, length_}; }

 private:
  void Add(std::string_view text);

  char text_[200] = {};
  std::size_t length_ = 0;
};

// What every failing operation raises. Nothing in the updater catches it: the
// run's entry point hands it to the failure report. The service that knows
// the file fills in the detail on the way out.
struct Failure {
  int number;
  Location location;
  FailureDetail detail = {};
};

// A failure in plain words, for a detail line when no system error lies
// behind it: "a line is longer than 32,766 bytes", "no room left on the disk".
std::string_view FailureReasonInWords(int number);

[[noreturn]] void Raise(int number, const Location& location);

// What a platform call gave back: raised at `location` unless it succeeded.
inline void RaiseIfFailed(int failure, const Location& location) {
  if (failure != kSucceeded) Raise(failure, location);
}

// The failure location as the report shows it: four upper-case hexadecimal
// digits, ":", four more. The first four come from the source file's name, the
// last four from the line and column, so every call site has its own fixed
// pair in every build.
std::string FormatLocation(const Location& location);

inline constexpr std::size_t kLocationLength = 9;
// The same, into a fixed buffer: the failure report needs no memory.
void FormatLocationInto(const Location& location, std::span<char, kLocationLength> text);

}  // namespace ctlsync
