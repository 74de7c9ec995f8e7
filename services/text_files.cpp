#include "services/text_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "services/out_of_memory.h"
#include "services/platform.h"
#include "services/run_end.h"

namespace ctlsync {

namespace {

constexpr char kCarriageReturn = 0x0D;
constexpr char kLineFeed = 0x0A;
constexpr char kNul = 0x00;
constexpr char kEndOfFileMark = 0x1A;

enum class Mode { kReading, kWriting };

}  // namespace

struct TextFiles::OpenFile {
  Mode mode = Mode::kReading;
  std::unique_ptr<InputFile> input;    // reading
  std::unique_ptr<OutputFile> output;  // writing; gone once abandoned after a failure
  std::string path;
  std::array<char, kBlockSize + 1> buffer;  // reading: the data is followed by a NUL
  std::size_t fill = 0;      // reading: bytes of the block that belong to the data
  std::size_t position = 0;  // reading: next byte; writing: bytes waiting
  bool more_input = true;
  bool pending_cut = true;
  std::string line;  // reading: a line that does not lie within one block
  // Writing in place: while counting, the lines are only counted; once
  // counted, `length` is the bytes the file is to hold, reserved before the cut.
  bool counting = false;
  bool counted = false;
  std::uint64_t length = 0;
};

namespace {

using OpenFile = TextFiles::OpenFile;

void CheckNumberRange(int number, const Location& location) {
  if (number < 1 || number > kMaxFileNumber) Raise(kBadFileNameOrNumber, location);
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

// Reads the next block. Nothing after an end-of-file mark is ever read, so
// the data is cut there and no later block is asked for.
bool Fill(OpenFile& file, const Location& location) {
  std::size_t count = 0;
  Check(file.input->Read({file.buffer.data(), kBlockSize}, count), location);
  if (const void* mark = std::memchr(file.buffer.data(), kEndOfFileMark, count)) {
    count = static_cast<std::size_t>(static_cast<const char*>(mark) - file.buffer.data());
    file.more_input = false;
  }
  file.fill = count;
  file.buffer[count] = kNul;
  file.position = 0;
  if (count == 0) file.more_input = false;
  return count > 0;
}

// Whether a byte of the data is at the position; reads the next block when
// the last one is used up.
inline bool HasByte(OpenFile& file, const Location& location) {
  return file.position < file.fill || (file.more_input && Fill(file, location));
}

// The index of the first CR, LF or NUL of the block from the position on,
// or the fill count when there is none. Every other byte is part of a line
// as it is. The data in the buffer is followed by a NUL, so one strcspn
// finds whichever comes first.
inline std::size_t EndOfOrdinaryRun(const OpenFile& file) {
  static constexpr char kLineBytes[] = {kCarriageReturn, kLineFeed, kNul};
  return file.position + std::strcspn(file.buffer.data() + file.position, kLineBytes);
}

inline void Append(std::string& line, const char* bytes, std::size_t count,
                   const Location& location) {
  if (line.size() + count > kMaxLineLength) Raise(kIllegalFunctionCall, location);
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line.append(bytes, count); });
}

// Takes the byte at the position into the line.
void TakeByte(OpenFile& file, const Location& location) {
  Append(file.line, file.buffer.data() + file.position++, 1, location);
}

// The byte rules: CR ends the line and takes a LF right after it along; a LF
// stays in the line and carries a CR right after it in too; NUL is dropped.
// The line is gathered in the file's own buffer. Out of line, so that the
// common path of ReadLine stays small.
[[gnu::noinline]] std::string_view ReadLineByTheRules(OpenFile& file, const Location& location) {
  file.line.clear();
  for (;;) {
    const std::size_t end = EndOfOrdinaryRun(file);
    Append(file.line, file.buffer.data() + file.position, end - file.position, location);
    file.position = end;
    if (!HasByte(file, location)) return file.line;
    const char byte = file.buffer[file.position];
    if (byte == kCarriageReturn) {
      ++file.position;
      if (HasByte(file, location) && file.buffer[file.position] == kLineFeed) ++file.position;
      return file.line;
    }
    if (byte == kLineFeed) {
      TakeByte(file, location);
      if (HasByte(file, location) && file.buffer[file.position] == kCarriageReturn)
        TakeByte(file, location);
    } else if (byte == kNul) {
      ++file.position;
    }
    // Otherwise the block ended within the run, which goes on in the next one.
  }
}

// After "Disk full" the file is closed, as far as the disk took it, before
// the failure is raised.
void WriteOut(OpenFile& file, const Location& location) {
  if (file.counting) {
    file.length += file.position;
    file.position = 0;
    return;
  }
  if (file.pending_cut) {
    if (file.counted) Check(file.output->Reserve(file.length), location);
    Check(file.output->Cut(), location);
    file.pending_cut = false;
  }
  if (file.position == 0) return;
  const int failure = file.output->Write({file.buffer.data(), file.position});
  if (failure == kDiskFull) file.output.reset();
  Check(failure, location);
  file.position = 0;
}

// Puts the bytes after those waiting. A full block is written out only when
// a further byte comes.
inline void Put(OpenFile& file, std::string_view bytes, const Location& location) {
  while (bytes.size() > kBlockSize - file.position) {
    const std::size_t count = kBlockSize - file.position;
    std::memcpy(file.buffer.data() + file.position, bytes.data(), count);
    file.position = kBlockSize;
    bytes.remove_prefix(count);
    WriteOut(file, location);
  }
  if (bytes.empty()) return;
  std::memcpy(file.buffer.data() + file.position, bytes.data(), bytes.size());
  file.position += bytes.size();
}

// CR LF, a byte at a time: cheaper than a copy of two bytes.
inline void PutLineEnd(OpenFile& file, const Location& location) {
  for (const char byte : {kCarriageReturn, kLineFeed}) {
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

}  // namespace

TextFiles::TextFiles(FileSystem& file_system) : file_system_(file_system) {}

TextFiles::~TextFiles() = default;

TextFiles::OpenFile& TextFiles::FileUnder(int number, const Location& location) {
  CheckNumberRange(number, location);
  if (!open_files_[number]) Raise(kBadFileNameOrNumber, location);
  return *open_files_[number];
}

// A new open file with its resolved path, ready for the platform's open.
std::unique_ptr<OpenFile> TextFiles::NewOpenFile(std::string_view name, int number,
                                                 const Location& location) {
  CheckNumberRange(number, location);
  if (open_files_[number]) Raise(kFileAlreadyOpen, location);
  std::unique_ptr<OpenFile> file = NotingOutOfMemory(
      kOutOfMemory, location, [] { return std::unique_ptr<OpenFile>(new OpenFile); });
  Check(PlatformCall(location, [&] { return file_system_.ResolveName(name, file->path); }), location);
  return file;
}

// Waits, at the run's first open, until no other run holds the file `path`
// names, then holds it.
void TextFiles::HoldFile(const std::string& path, const Location& location) {
  if (run_lock_.taken) return;
  Check(PlatformCall(location, [&] { return file_system_.LockFile(path, run_lock_.lock); }), location);
  run_lock_.taken = true;
}

// Whether two open files' paths name one file: the same path, or two names
// of one file (a hard or symbolic link, another letter case).
bool TextFiles::SameFile(const std::string& first, const std::string& second, const Location& location) {
  return first == second || PlatformCall(location, [&] { return file_system_.SameFile(first, second); });
}

// Close all at the end of the run; the control file is let go once every
// file is closed. When the normal end's close all fails, the failure report's
// close all that follows lets it go. On the failure path every file is
// closed, each failure of a close reported on its own.
void TextFiles::EndRun(RunEnding ending, const Location& location, Console& console) {
  for (auto& file : open_files_) {
    if (!file) continue;
    if (ending == RunEnding::kNormal) {
      CloseFile(std::move(file), ending, location);
      continue;
    }
    try {
      CloseFile(std::move(file), ending, location);
    } catch (const Failure& second) {
      PrintFailureReport(console, second);
    } catch (const std::bad_alloc&) {
      PrintFailureReport(console, TakeOutOfMemory(Failure{kOutOfMemory, location}));
    }
  }
  run_lock_ = {};
}

void OpenForReading(TextFiles& files, std::string_view name, int number, const Location& location) {
  auto file = files.NewOpenFile(name, number, location);
  file->mode = Mode::kReading;
  files.HoldFile(file->path, location);
  Check(PlatformCall(location,
                     [&] { return files.file_system_.OpenForReading(file->path, file->input); }),
        location);
  files.open_files_[number] = std::move(file);
}

void OpenForWriting(TextFiles& files, std::string_view name, int number, const Location& location) {
  auto file = files.NewOpenFile(name, number, location);
  file->mode = Mode::kWriting;
  files.HoldFile(file->path, location);
  const OpenFile* model = nullptr;  // the file being read, whose protection a new file takes
  for (const auto& other : files.open_files_) {
    if (other && files.SameFile(file->path, other->path, location)) Raise(kFileAlreadyOpen, location);
    if (other && other->mode == Mode::kReading && model == nullptr) model = other.get();
  }
  const std::string no_model;
  const std::string& model_path = model != nullptr ? model->path : no_model;
  Check(PlatformCall(location,
                     [&] { return files.file_system_.OpenForWriting(file->path, model_path, file->output); }),
        location);
  files.open_files_[number] = std::move(file);
}

bool AtEnd(TextFiles& files, int number, const Location& location) {
  OpenFile& file = files.FileUnder(number, location);
  if (file.mode != Mode::kReading) Raise(kBadFileMode, location);
  return !HasByte(file, location);
}

std::string_view ReadLine(TextFiles& files, int number, const Location& location) {
  OpenFile& file = files.FileUnder(number, location);
  if (file.mode != Mode::kReading || !HasByte(file, location))
    Raise(kInputPastEndOfFile, location);
  // The common line, a run of ordinary bytes and CR LF within the block, is
  // handed out where it lies. (The NUL after the data stops the test there.)
  const char* run = file.buffer.data() + file.position;
  const std::size_t length = EndOfOrdinaryRun(file) - file.position;
  if (run[length] == kCarriageReturn && run[length + 1] == kLineFeed) {
    file.position += length + 2;
    return {run, length};
  }
  return ReadLineByTheRules(file, location);
}

void WriteLine(TextFiles& files, int number, std::initializer_list<std::string_view> parts,
               const Location& location) {
  OpenFile& file = files.FileUnder(number, location);
  if (file.mode != Mode::kWriting) Raise(kBadFileMode, location);
  try {
    for (const std::string_view part : parts) Put(file, part, location);
    PutLineEnd(file, location);
  } catch (const Failure&) {
    if (!file.output) files.open_files_[number].reset();
    throw;
  }
}

void MakeRoomThenWrite(TextFiles& files, PassLines write_lines, const Location& location) {
  bool in_place = false;
  for (const auto& file : files.open_files_) {
    if (!file || file->mode != Mode::kWriting || !file->output->WritesInPlace()) continue;
    file->counting = true;
    in_place = true;
  }
  if (in_place) {
    // The lines counted, each file being read is read through a handle of
    // its own; its own handle, not yet read, then reads them for real.
    std::array<std::unique_ptr<InputFile>, kMaxFileNumber + 1> unread;
    for (std::size_t number = 0; number < files.open_files_.size(); ++number) {
      OpenFile* file = files.open_files_[number].get();
      if (file == nullptr || file->mode != Mode::kReading) continue;
      std::unique_ptr<InputFile> again;
      Check(PlatformCall(location,
                         [&] { return files.file_system_.OpenForReading(file->path, again); }),
            location);
      unread[number] = std::exchange(file->input, std::move(again));
    }
    write_lines();
    for (std::size_t number = 0; number < files.open_files_.size(); ++number) {
      OpenFile* file = files.open_files_[number].get();
      if (file == nullptr) continue;
      if (file->mode == Mode::kReading) {
        const std::unique_ptr<InputFile> read = std::exchange(file->input, std::move(unread[number]));
        file->fill = 0;
        file->position = 0;
        file->more_input = true;
        Check(read->Close(), location);
      } else if (file->counting) {
        file->length += file->position;
        file->position = 0;
        file->counting = false;
        file->counted = true;
      }
    }
  }
  write_lines();
}

void CloseAll(TextFiles& files, const Location& location) {
  for (auto& file : files.open_files_)
    if (file) CloseFile(std::move(file), RunEnding::kNormal, location);
}

}  // namespace ctlsync
