#include "services/text_files.h"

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

// A call of the platform's that may run out of memory on its own: that is
// the "Out of memory" of the operation at `location`.
template <typename Call>
int PlatformCall(const Location& location, Call call) {
  return NotingOutOfMemory(kOutOfMemory, location, call);
}

bool IsOpen(const OpenFile& file) { return file.reader || (file.writer && !file.writer->Closed()); }

// Closes a file that is already out of the table, so it is freed whatever
// happens. On the failure path a file is never put in place: the one written
// beside its target is abandoned, and one written in place keeps its old
// contents when nothing of it was written out yet.
void CloseFile(OpenFile file, RunEnding ending, const Location& location) {
  if (file.reader) {
    RaiseIfFailed(file.reader->Close(), location);
    return;
  }
  if (ending == RunEnding::kFailure && file.writer->Untouched()) return;
  file.writer->WriteOut(location);
  RaiseIfFailed(PlatformCall(location, [&] { return file.writer->Commit(); }), location);
}

}  // namespace

TextFiles::TextFiles(FileSystem& file_system) : file_system_(file_system) {}

TextFiles::~TextFiles() = default;

void TextFiles::RaiseNotOpen(int number, int wrong_mode, Location location) {
  CheckNumberRange(number, location);
  Raise(IsOpen(open_files_[number]) ? wrong_mode : kBadFileNameOrNumber, location);
}

// The number's slot for a new open file.
OpenFile& TextFiles::FreeNumber(int number, const Location& location) {
  CheckNumberRange(number, location);
  if (IsOpen(open_files_[number])) Raise(kFileAlreadyOpen, location);
  return open_files_[number];
}

void TextFiles::ResolveName(std::string_view name, std::string& path, const Location& location) {
  RaiseIfFailed(PlatformCall(location, [&] { return file_system_.ResolveName(name, path); }), location);
}

// Waits, at the run's first open, until no other run holds the file `path`
// names, then holds it.
void TextFiles::HoldFile(const std::string& path, const Location& location) {
  if (run_lock_.taken) return;
  RaiseIfFailed(PlatformCall(location, [&] { return file_system_.LockFile(path, run_lock_.lock); }), location);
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
  RaiseIfFailed(PlatformCall(location, [&] { return files.file_system_.OpenForReading(path, input); }), location);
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
  RaiseIfFailed(PlatformCall(location,
                     [&] { return files.file_system_.OpenForWriting(path, model_path, output); }),
        location);
  writer->Start(std::move(output));
  slot = {std::move(path), nullptr, std::move(writer)};
}

void MakeRoomThenWrite(TextFiles& files, int read_number, int write_number, PassLines write_lines,
                       const Location& location) {
  LineReader& reader = files.ReaderUnder(read_number, kBadFileMode, location);
  LineWriter& writer = files.WriterUnder(write_number, location);
  if (writer.WritesInPlace()) {
    // The lines counted, the file being read is read through a handle of its
    // own; its own handle, not yet read, then reads them for real.
    writer.StartCounting();
    std::unique_ptr<InputFile> again;
    RaiseIfFailed(PlatformCall(location,
                       [&] { return files.file_system_.OpenForReading(files.open_files_[read_number].path, again); }),
          location);
    std::unique_ptr<InputFile> unread = reader.Restart(std::move(again));
    write_lines(reader, writer);
    const std::unique_ptr<InputFile> read = reader.Restart(std::move(unread));
    RaiseIfFailed(read->Close(), location);
    writer.StopCounting();
  }
  write_lines(reader, writer);
}

void CloseAll(TextFiles& files, const Location& location) {
  for (OpenFile& file : files.open_files_)
    if (IsOpen(file)) CloseFile(std::exchange(file, {}), RunEnding::kNormal, location);
}

}  // namespace ctlsync
