#include "services/text_files.h"

#include <array>
#include <memory>
#include <new>
#include <utility>

#include "services/out_of_memory.h"
#include "services/platform.h"
#include "services/run_end.h"

namespace ctlsync {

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

bool IsOpen(const OpenFile& file) { return file.reader || file.writer; }

// Closes a file that is already out of the table, so it is freed whatever
// happens. On the failure path a file is never put in place: the one written
// beside its target is abandoned, and one written in place keeps its old
// contents when nothing of it was written out yet.
void CloseFile(OpenFile file, RunEnding ending, const Location& location) {
  if (file.reader) {
    Check(file.reader->Close(), location);
    return;
  }
  if (ending == RunEnding::kFailure && file.writer->Untouched()) return;
  file.writer->WriteOut(location);
  Check(PlatformCall(location, [&] { return file.writer->Commit(); }), location);
}

}  // namespace

TextFiles::TextFiles(FileSystem& file_system) : file_system_(file_system) {}

TextFiles::~TextFiles() = default;

void TextFiles::RaiseNotOpen(int number, int wrong_mode, Location location) {
  CheckNumberRange(number, location);
  Raise(IsOpen(open_files_[number]) ? wrong_mode : kBadFileNameOrNumber, location);
}

// After "Disk full" the file is closed and its number free before the
// failure goes on.
void TextFiles::WriteLineByBlocks(int number, std::initializer_list<std::string_view> parts,
                                  Location location) {
  LineWriter& writer = *open_files_[number].writer;
  try {
    writer.PutByBlocks(parts, location);
  } catch (const Failure&) {
    if (writer.Closed()) open_files_[number] = {};
    throw;
  }
}

// The number's slot for a new open file.
OpenFile& TextFiles::FreeNumber(int number, const Location& location) {
  CheckNumberRange(number, location);
  if (IsOpen(open_files_[number])) Raise(kFileAlreadyOpen, location);
  return open_files_[number];
}

void TextFiles::ResolveName(std::string_view name, std::string& path, const Location& location) {
  Check(PlatformCall(location, [&] { return file_system_.ResolveName(name, path); }), location);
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
  for (OpenFile& file : open_files_) {
    if (!IsOpen(file)) continue;
    if (ending == RunEnding::kNormal) {
      CloseFile(std::exchange(file, {}), ending, location);
      continue;
    }
    try {
      CloseFile(std::exchange(file, {}), ending, location);
    } catch (const Failure& second) {
      PrintFailureReport(console, second);
    } catch (const std::bad_alloc&) {
      PrintFailureReport(console, TakeOutOfMemory(Failure{kOutOfMemory, location}));
    }
  }
  run_lock_ = {};
}

void OpenForReading(TextFiles& files, std::string_view name, int number, const Location& location) {
  OpenFile& slot = files.FreeNumber(number, location);
  auto reader = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineReader>(); });
  std::string path;
  files.ResolveName(name, path, location);
  files.HoldFile(path, location);
  std::unique_ptr<InputFile> input;
  Check(PlatformCall(location, [&] { return files.file_system_.OpenForReading(path, input); }), location);
  reader->Start(std::move(input));
  slot = {std::move(path), std::move(reader), nullptr};
}

void OpenForWriting(TextFiles& files, std::string_view name, int number, const Location& location) {
  OpenFile& slot = files.FreeNumber(number, location);
  auto writer = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineWriter>(); });
  std::string path;
  files.ResolveName(name, path, location);
  files.HoldFile(path, location);
  const OpenFile* model = nullptr;  // the file being read, whose protection a new file takes
  for (const OpenFile& other : files.open_files_) {
    if (IsOpen(other) && files.SameFile(path, other.path, location)) Raise(kFileAlreadyOpen, location);
    if (other.reader && model == nullptr) model = &other;
  }
  const std::string no_model;
  const std::string& model_path = model != nullptr ? model->path : no_model;
  std::unique_ptr<OutputFile> output;
  Check(PlatformCall(location,
                     [&] { return files.file_system_.OpenForWriting(path, model_path, output); }),
        location);
  writer->Start(std::move(output));
  slot = {std::move(path), nullptr, std::move(writer)};
}

void MakeRoomThenWrite(TextFiles& files, PassLines write_lines, const Location& location) {
  bool in_place = false;
  for (OpenFile& file : files.open_files_) {
    if (!file.writer || !file.writer->WritesInPlace()) continue;
    file.writer->StartCounting();
    in_place = true;
  }
  if (in_place) {
    // The lines counted, each file being read is read through a handle of
    // its own; its own handle, not yet read, then reads them for real.
    std::array<std::unique_ptr<InputFile>, kMaxFileNumber + 1> unread;
    for (std::size_t number = 0; number < files.open_files_.size(); ++number) {
      OpenFile& file = files.open_files_[number];
      if (!file.reader) continue;
      std::unique_ptr<InputFile> again;
      Check(PlatformCall(location, [&] { return files.file_system_.OpenForReading(file.path, again); }),
            location);
      unread[number] = file.reader->Restart(std::move(again));
    }
    write_lines();
    for (std::size_t number = 0; number < files.open_files_.size(); ++number) {
      OpenFile& file = files.open_files_[number];
      if (file.reader) {
        const std::unique_ptr<InputFile> read = file.reader->Restart(std::move(unread[number]));
        Check(read->Close(), location);
      } else if (file.writer) {
        file.writer->StopCounting();
      }
    }
  }
  write_lines();
}

void CloseAll(TextFiles& files, const Location& location) {
  for (OpenFile& file : files.open_files_)
    if (IsOpen(file)) CloseFile(std::exchange(file, {}), RunEnding::kNormal, location);
}

}  // namespace ctlsync
