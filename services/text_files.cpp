#include "services/text_files.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "services/out_of_memory.h"
#include "services/platform.h"
#include "services/run_end.h"

namespace ctlsync {

namespace {

constexpr int kMaxFileNumber = 255;
constexpr unsigned char kCarriageReturn = 0x0D;
constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kNul = 0x00;
constexpr unsigned char kEndOfFileMark = 0x1A;

// The bytes that stop the scan of a line: everything else is stored as it is.
constexpr std::array<bool, 256> kSpecialByte = [] {
  std::array<bool, 256> special{};
  special[kCarriageReturn] = special[kLineFeed] = special[kNul] = special[kEndOfFileMark] = true;
  return special;
}();

// Every special byte is below 1Bh, so the scan looks at eight bytes at a
// time: (w - 1Bh in each byte) & ~w & 80h in each byte is zero exactly when
// no byte of w is below 1Bh. A borrow can put a false mark next to a true
// one, so the byte at the first mark is looked up before it counts.
constexpr std::uint64_t kEachByte = 0x0101010101010101u;

std::uint64_t BytesBelow1B(std::uint64_t word) {
  return (word - kEachByte * 0x1B) & ~word & (kEachByte * 0x80);
}

// How many bytes of the word, in memory order, come before the first marked one.
std::size_t BytesBeforeMark(std::uint64_t marks) {
  const int bits = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                              : std::countl_zero(marks);
  return static_cast<std::size_t>(bits) / 8;
}

// The index of the first special byte in the buffer from `from` on, or the
// fill count when there is none.
std::size_t EndOfOrdinaryRun(const char* buffer, std::size_t from, std::size_t fill) {
  std::size_t end = from;
  while (end + sizeof(std::uint64_t) <= fill) {
    std::uint64_t word;
    std::memcpy(&word, buffer + end, sizeof word);
    const std::uint64_t marks = BytesBelow1B(word);
    if (marks == 0) {
      end += sizeof word;
      continue;
    }
    end += BytesBeforeMark(marks);
    if (kSpecialByte[static_cast<unsigned char>(buffer[end])]) return end;
    ++end;  // a tab or another control byte that is stored like any other
  }
  while (end < fill && !kSpecialByte[static_cast<unsigned char>(buffer[end])]) ++end;
  return end;
}

enum class Mode { kReading, kWriting };

struct OpenFile {
  Mode mode = Mode::kReading;
  std::unique_ptr<InputFile> input;    // reading
  std::unique_ptr<OutputFile> output;  // writing; gone once abandoned after a failure
  std::string path;
  std::array<char, kBlockSize> buffer;
  std::size_t fill = 0;      // reading: bytes the last fill gave
  std::size_t position = 0;  // reading: next byte; writing: bytes waiting
  bool more_input = true;
  bool pending_cut = true;
};

std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> open_files;

void CheckNumberRange(int number, const Location& location) {
  if (number < 1 || number > kMaxFileNumber) Raise(kBadFileNameOrNumber, location);
}

OpenFile& FileUnder(int number, const Location& location) {
  CheckNumberRange(number, location);
  if (!open_files[number]) Raise(kBadFileNameOrNumber, location);
  return *open_files[number];
}

void Check(int failure, const Location& location) {
  if (failure != kSucceeded) Raise(failure, location);
}

// A call of the platform's that may run out of memory on its own: that is
// the "Out of memory" of the operation at `location`.
template <typename Call>
int PlatformCall(const Location& location, Call call) {
  return NotingOutOfMemory(kOutOfMemory, location, call);
}

// A new open file with its resolved path, ready for the platform's open.
std::unique_ptr<OpenFile> NewOpenFile(std::string_view name, int number, Mode mode,
                                      const Location& location) {
  CheckNumberRange(number, location);
  if (open_files[number]) Raise(kFileAlreadyOpen, location);
  std::unique_ptr<OpenFile> file = NotingOutOfMemory(
      kOutOfMemory, location, [] { return std::unique_ptr<OpenFile>(new OpenFile); });
  file->mode = mode;
  Check(PlatformCall(location, [&] { return ActivePlatform().files.ResolveName(name, file->path); }),
        location);
  return file;
}

bool Fill(OpenFile& file, const Location& location) {
  std::size_t count = 0;
  Check(file.input->Read(file.buffer, count), location);
  if (count == 0) {
    file.more_input = false;
    return false;
  }
  file.fill = count;
  file.position = 0;
  return true;
}

// The next byte, or false when the end of the data is met. The end-of-file
// mark stays the next byte, so nothing after it is ever read.
inline bool TakeByte(OpenFile& file, unsigned char& byte, const Location& location) {
  if (!file.more_input) return false;
  if (file.position == file.fill && !Fill(file, location)) return false;
  byte = static_cast<unsigned char>(file.buffer[file.position++]);
  if (byte == kEndOfFileMark) {
    --file.position;
    file.more_input = false;
    return false;
  }
  return true;
}

// Only ever directly after TakeByte handed out a byte, which is still there.
void GiveBack(OpenFile& file) { --file.position; }

inline void Append(std::string& line, const char* bytes, std::size_t count,
            const Location& location) {
  if (line.size() + count > kMaxLineLength) Raise(kIllegalFunctionCall, location);
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line.append(bytes, count); });
}

void AppendByte(std::string& line, unsigned char byte, const Location& location) {
  const char c = static_cast<char>(byte);
  Append(line, &c, 1, location);
}

// After "Disk full" the file is closed, as far as the disk took it, before
// the failure is raised.
void WriteOut(OpenFile& file, const Location& location) {
  if (file.pending_cut) {
    Check(file.output->Cut(), location);
    file.pending_cut = false;
  }
  if (file.position == 0) return;
  const int failure = file.output->Write({file.buffer.data(), file.position});
  if (failure == kDiskFull) file.output.reset();
  Check(failure, location);
  file.position = 0;
}

void Put(OpenFile& file, std::string_view bytes, const Location& location) {
  while (!bytes.empty()) {
    if (file.position == kBlockSize) WriteOut(file, location);
    const std::size_t count = std::min(bytes.size(), kBlockSize - file.position);
    std::memcpy(file.buffer.data() + file.position, bytes.data(), count);
    file.position += count;
    bytes.remove_prefix(count);
  }
}

// CR LF, a byte at a time: cheaper than a copy of two bytes.
void PutLineEnd(OpenFile& file, const Location& location) {
  for (const char byte : {'\r', '\n'}) {
    if (file.position == kBlockSize) WriteOut(file, location);
    file.buffer[file.position++] = byte;
  }
}

// Closes a file that is already out of the table, so it is freed whatever
// happens. On the failure path a file is never put in place: the one written
// beside its target is abandoned, and one written in place keeps its old
// contents when nothing of it was written out yet.
void CloseFile(std::unique_ptr<OpenFile> file, RunEnding ending, const Location& location) {
  if (file->mode == Mode::kReading) {
    Check(file->input->Close(), location);
    return;
  }
  if (ending == RunEnding::kFailure && (!file->output->WritesInPlace() || file->pending_cut))
    return;
  WriteOut(*file, location);
  Check(PlatformCall(location, [&] { return file->output->Commit(); }), location);
}

// On the failure path every file is closed, each failure of a close
// reported on its own.
void CloseAllFiles(RunEnding ending, const Location& location) {
  for (auto& file : open_files) {
    if (!file) continue;
    if (ending == RunEnding::kNormal) {
      CloseFile(std::move(file), ending, location);
      continue;
    }
    try {
      CloseFile(std::move(file), ending, location);
    } catch (const Failure& second) {
      PrintFailureReport(second);
    } catch (const std::bad_alloc&) {
      PrintFailureReport(TakeOutOfMemory(Failure{kOutOfMemory, location}));
    }
  }
}

}  // namespace

void RegisterCloseAllAtEndOfRun(EndOfRunList& actions) { actions.Register(CloseAllFiles); }

void OpenForReading(std::string_view name, int number, const Location& location) {
  auto file = NewOpenFile(name, number, Mode::kReading, location);
  Check(PlatformCall(location,
                     [&] { return ActivePlatform().files.OpenForReading(file->path, file->input); }),
        location);
  open_files[number] = std::move(file);
}

void OpenForWriting(std::string_view name, int number, const Location& location) {
  auto file = NewOpenFile(name, number, Mode::kWriting, location);
  const OpenFile* model = nullptr;  // the file being read, whose protection a new file takes
  for (const auto& other : open_files) {
    if (other && other->path == file->path) Raise(kFileAlreadyOpen, location);
    if (other && other->mode == Mode::kReading && model == nullptr) model = other.get();
  }
  const std::string no_model;
  const std::string& model_path = model != nullptr ? model->path : no_model;
  Check(PlatformCall(location,
                     [&] { return ActivePlatform().files.OpenForWriting(file->path, model_path, file->output); }),
        location);
  open_files[number] = std::move(file);
}

bool AtEnd(int number, const Location& location) {
  OpenFile& file = FileUnder(number, location);
  if (file.mode != Mode::kReading) Raise(kBadFileMode, location);
  unsigned char byte;
  if (!TakeByte(file, byte, location)) return true;
  GiveBack(file);
  return false;
}

void ReadLine(int number, std::string& line, const Location& location) {
  OpenFile& file = FileUnder(number, location);
  if (file.mode != Mode::kReading) Raise(kInputPastEndOfFile, location);
  line.clear();
  unsigned char byte;
  if (!TakeByte(file, byte, location)) Raise(kInputPastEndOfFile, location);
  for (;;) {
    if (byte == kCarriageReturn) {
      if (TakeByte(file, byte, location) && byte != kLineFeed) GiveBack(file);
      return;
    }
    if (byte == kLineFeed) {
      AppendByte(line, byte, location);
      if (!TakeByte(file, byte, location)) return;
      if (byte != kCarriageReturn) continue;  // this byte is handled next
      AppendByte(line, byte, location);
    } else if (byte != kNul) {
      // Store the whole run of ordinary bytes that starts here in one go.
      const std::size_t start = file.position - 1;
      const std::size_t end = EndOfOrdinaryRun(file.buffer.data(), file.position, file.fill);
      Append(line, file.buffer.data() + start, end - start, location);
      file.position = end;
      // The common line end, CR LF within the buffer, taken at once.
      if (end + 1 < file.fill && file.buffer[end] == '\r' && file.buffer[end + 1] == '\n') {
        file.position = end + 2;
        return;
      }
    }
    if (!TakeByte(file, byte, location)) return;
  }
}

void WriteLine(int number, std::initializer_list<std::string_view> parts,
               const Location& location) {
  OpenFile& file = FileUnder(number, location);
  if (file.mode != Mode::kWriting) Raise(kBadFileMode, location);
  try {
    for (const std::string_view part : parts) Put(file, part, location);
    PutLineEnd(file, location);
  } catch (const Failure&) {
    if (!file.output) open_files[number].reset();
    throw;
  }
}

void CloseAll(const Location& location) { CloseAllFiles(RunEnding::kNormal, location); }

}  // namespace ctlsync
