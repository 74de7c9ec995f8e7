#include "services/text_files.h"

#include <memory>
#include <new>
#include <utility>

#include "services/console.h"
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

// The words of the system's error behind a failing call, or the failure's
// own, noted as the detail of the call on `file`.
void NoteFailedCall(TextFiles::Notes& notes, FileSystem& file_system, const std::string& file,
                    std::string_view operation, int failure) {
  if (failure != kSucceeded)
    notes.failed_call.Describe(file, operation, file_system.TakeFailureReason(failure), failure);
}

// A file being read, as the run names it, noting a failing read and, for the
// control file, whether its lines end in CR LF or in LF alone.
class NotedInputFile final : public InputFile {
 public:
  NotedInputFile(std::unique_ptr<InputFile> file, std::string name, TextFiles::Notes& notes,
                 FileSystem& file_system, bool control_file)
      : file_(std::move(file)), name_(std::move(name)), notes_(notes), file_system_(file_system),
        control_file_(control_file) {}

  int Read(std::span<char> buffer, std::size_t& count) override {
    const int failure = file_->Read(buffer, count);
    NoteFailedCall(notes_, file_system_, name_, "cannot read", failure);
    if (control_file_ && failure == kSucceeded) NoteLineEnds({buffer.data(), count});
    return failure;
  }
  int Close() override {
    const int failure = file_->Close();
    NoteFailedCall(notes_, file_system_, name_, "cannot close", failure);
    return failure;
  }

 private:
  // Only until the first CR LF: after it, nothing the file holds makes it a
  // file of LF line ends.
  void NoteLineEnds(std::string_view bytes) {
    for (std::size_t lf = 0; !notes_.control_file_has_cr_lf; ++lf) {
      lf = bytes.find('\n', lf);
      if (lf == std::string_view::npos) break;
      if (lf > 0 ? bytes[lf - 1] == '\r' : after_cr_) notes_.control_file_has_cr_lf = true;
      notes_.control_file_has_lf = true;
    }
    if (!bytes.empty()) after_cr_ = bytes.back() == '\r';
  }

  std::unique_ptr<InputFile> file_;
  std::string name_;
  TextFiles::Notes& notes_;
  FileSystem& file_system_;
  bool control_file_;
  bool after_cr_ = false;
};

// A file being written, as the run names it, noting a failing call.
class NotedOutputFile final : public OutputFile {
 public:
  NotedOutputFile(std::unique_ptr<OutputFile> file, std::string name, TextFiles::Notes& notes,
                  FileSystem& file_system)
      : file_(std::move(file)), name_(std::move(name)), notes_(notes), file_system_(file_system) {}

  int Write(std::span<const char> bytes) override { return Noted("cannot write", file_->Write(bytes)); }
  int Reserve(std::uint64_t length) override { return Noted("cannot make room", file_->Reserve(length)); }
  int Cut() override { return Noted("cannot write", file_->Cut()); }
  bool WritesInPlace() const override { return file_->WritesInPlace(); }
  int Commit() override { return Noted("cannot save", file_->Commit()); }

 private:
  int Noted(std::string_view operation, int failure) {
    NoteFailedCall(notes_, file_system_, name_, operation, failure);
    return failure;
  }

  std::unique_ptr<OutputFile> file_;
  std::string name_;
  TextFiles::Notes& notes_;
  FileSystem& file_system_;
};

// Runs `step` of the text files, giving a failure that leaves it the detail
// of `operation` on `file` where no deeper step gave one.
template <typename Step>
void Described(TextFiles::Notes& notes, FileSystem& file_system, std::string_view file,
               std::string_view operation, Step step) {
  notes.failed_call = {};
  try {
    step();
  } catch (Failure& failure) {
    if (!failure.detail.Empty()) throw;
    if (!notes.failed_call.Empty())
      failure.detail = notes.failed_call;
    else
      failure.detail.Describe(file, operation, file_system.TakeFailureReason(failure.number), failure.number);
    throw;
  }
}

bool IsOpen(const OpenFile& file) { return file.reader || (file.writer && !file.writer->Closed()); }

// Closes a file that is already out of the table, so it is freed whatever
// happens. On the failure path a file is never put in place: the one written
// beside its target is abandoned, and one written in place keeps its old
// contents when nothing of it was written out yet.
void CloseFile(OpenFile file, RunEnding ending, TextFiles::Notes& notes, FileSystem& file_system,
               const Location& location) {
  Described(notes, file_system, file.name, file.reader ? "cannot close" : "cannot save", [&] {
    if (file.reader) {
      RaiseIfFailed(file.reader->Close(), location);
      return;
    }
    if (ending == RunEnding::kFailure && file.writer->Untouched()) return;
    file.writer->WriteOut(location);
    RaiseIfFailed(PlatformCall(location, [&] { return file.writer->Commit(); }), location);
  });
}

// The one line that tells the user a control file of LF line ends was read
// as one line, and the way to give it CR LF.
void WarnOfLfLineEnds(Console& console, const TextFiles::Notes& notes, std::string_view name) {
  if (!notes.control_file_has_lf || notes.control_file_has_cr_lf || name.empty()) return;
  std::string line = "ctlsync: ";
  line.append(name).append(": warning: its lines end in LF alone, not CR LF, so it was read as one line; ");
  line.append(LineEndConversionHint(name)).append(SystemLineEnd());
  PrintToStandardError(console, line);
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
      CloseFile(std::exchange(file, {}), ending, notes_, file_system_, location);
      continue;
    }
    try {
      CloseFile(std::exchange(file, {}), ending, notes_, file_system_, location);
    } catch (const Failure& second) {
      PrintFailureReport(console, second);
    } catch (const std::bad_alloc&) {
      PrintFailureReport(console, TakeOutOfMemory(Failure{kOutOfMemory, location}));
    }
  }
  run_lock_ = {};
  WarnOfLfLineEnds(console, notes_, control_file_name_);
}

void OpenForReading(TextFiles& files, std::string_view name, int number, const Location& location) {
  Described(files.notes_, files.file_system_, name, "cannot open", [&] {
    OpenFile& slot = files.FreeNumber(number, location);
    auto reader = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineReader>(); });
    std::string path;
    files.ResolveName(name, path, location);
    const bool control_file = !files.run_lock_.taken;
    Described(files.notes_, files.file_system_, name, "cannot lock", [&] { files.HoldFile(path, location); });
    if (control_file) NotingOutOfMemory(kOutOfMemory, location, [&] { files.control_file_name_ = name; });
    std::unique_ptr<InputFile> input;
    RaiseIfFailed(PlatformCall(location, [&] { return files.file_system_.OpenForReading(path, input); }), location);
    NotingOutOfMemory(kOutOfMemory, location, [&] {
      reader->Start(std::make_unique<NotedInputFile>(std::move(input), std::string(name), files.notes_,
                                                     files.file_system_, control_file));
      slot = {std::string(name), std::move(path), std::move(reader), nullptr};
    });
  });
}

void OpenForWriting(TextFiles& files, std::string_view name, int number, const Location& location) {
  Described(files.notes_, files.file_system_, name, "cannot create", [&] {
    OpenFile& slot = files.FreeNumber(number, location);
    auto writer = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineWriter>(); });
    std::string path;
    files.ResolveName(name, path, location);
    files.HoldFile(path, location);
    const OpenFile* model = nullptr;  // the file being read, whose protection a new file takes
    for (const OpenFile& other : files.open_files_) {
      if (IsOpen(other) && files.SameFile(path, other.path, location)) {
        Failure same{kFileAlreadyOpen, location};
        same.detail.Describe(name, "cannot create", "it is another name of " + other.name, kFileAlreadyOpen);
        ReleaseMemoryReserve();
        throw same;
      }
      if (other.reader && model == nullptr) model = &other;
    }
    const std::string no_model;
    const std::string& model_path = model != nullptr ? model->path : no_model;
    std::unique_ptr<OutputFile> output;
    RaiseIfFailed(PlatformCall(location,
                       [&] { return files.file_system_.OpenForWriting(path, model_path, output); }),
          location);
    NotingOutOfMemory(kOutOfMemory, location, [&] {
      writer->Start(std::make_unique<NotedOutputFile>(std::move(output), std::string(name), files.notes_,
                                                      files.file_system_));
      slot = {std::string(name), std::move(path), nullptr, std::move(writer)};
    });
  });
}

void MakeRoomThenWrite(TextFiles& files, int read_number, int write_number, PassLines write_lines,
                       const Location& location) {
  LineReader& reader = files.ReaderUnder(read_number, kBadFileMode, location);
  LineWriter& writer = files.WriterUnder(write_number, location);
  const OpenFile& read_file = files.open_files_[read_number];
  Described(files.notes_, files.file_system_, read_file.name, "cannot read", [&] {
    if (writer.WritesInPlace()) {
      // The lines counted, the file being read is read through a handle of its
      // own; its own handle, not yet read, then reads them for real.
      writer.StartCounting();
      std::unique_ptr<InputFile> again;
      RaiseIfFailed(PlatformCall(location,
                         [&] { return files.file_system_.OpenForReading(read_file.path, again); }),
            location);
      std::unique_ptr<InputFile> unread = reader.Restart(NotingOutOfMemory(kOutOfMemory, location, [&] {
        return std::make_unique<NotedInputFile>(std::move(again), read_file.name, files.notes_, files.file_system_,
                                                false);
      }));
      write_lines(reader, writer);
      const std::unique_ptr<InputFile> read = reader.Restart(std::move(unread));
      RaiseIfFailed(read->Close(), location);
      writer.StopCounting();
    }
    write_lines(reader, writer);
  });
}

void CloseAll(TextFiles& files, const Location& location) {
  for (OpenFile& file : files.open_files_)
    if (IsOpen(file)) CloseFile(std::exchange(file, {}), RunEnding::kNormal, files.notes_, files.file_system_, location);
}

}  // namespace ctlsync
