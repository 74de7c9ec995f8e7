#include "services/text_files.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <new>
#include <utility>

#include "services/console.h"
#include "services/memory_files.h"
#include "services/out_of_memory.h"
#include "services/platform.h"
#include "services/run_end.h"

namespace ctlsync {

namespace {

using OpenFile = TextFiles::OpenFile;

// How long a lock out of the one order is tried for: long enough for a run
// that is ending to let go, short enough that two runs waiting for each
// other soon learn it.
constexpr int kOutOfOrderTries = 500;
constexpr std::chrono::milliseconds kOutOfOrderPause{20};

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
  bool Changed() const override { return file_->Changed(); }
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

TextFiles::TextFiles(FileSystem& file_system, Console* notices)
    : file_system_(file_system), notices_(notices) {}

TextFiles::~TextFiles() = default;

void TextFiles::RaiseNotOpen(int number, int wrong_mode, Location location) {
  CheckNumberRange(number, location);
  const OpenFile* file = FileUnder(number);
  Raise(file != nullptr && IsOpen(*file) ? wrong_mode : kBadFileNameOrNumber, location);
}

// The number's slot for a new open file.
OpenFile& TextFiles::FreeNumber(int number, const Location& location) {
  CheckNumberRange(number, location);
  if (OpenFile* file = FileUnder(number)) {
    if (IsOpen(*file)) Raise(kFileAlreadyOpen, location);
    return *file;
  }
  const auto at = std::find_if(open_files_.begin(), open_files_.end(),
                               [&](const NumberedFile& numbered) { return numbered.number > number; });
  return NotingOutOfMemory(kOutOfMemory, location, [&]() -> OpenFile& {
    return open_files_.insert(at, NumberedFile{number, {}})->file;
  });
}

void TextFiles::ResolveName(std::string_view name, std::string& path, const Location& location) {
  RaiseIfFailed(PlatformCall(location, [&] { return file_system_.ResolveName(name, path); }), location);
}

// Holds the file `path` names (the run calls it `name`) to the end of the
// run, unless one of the run's locks holds it already. Another run's lock
// is waited for, after a line that says so. A wait blocks only for a file
// that comes after every file this run holds in their one order; out of
// that order it only tries again for a while, then stops the run with
// "Permission denied" before it changes anything: two runs that each hold
// what the other waits for can then never wait for good. Once held, an
// overwrite of the file that an earlier run left unfinished is finished
// first.
void TextFiles::HoldFile(const std::string& path, std::string_view name, const Location& location) {
  Described(notes_, file_system_, name, "cannot lock", [&] { TakeLock(path, name, location); });
}

void TextFiles::TakeLock(const std::string& path, std::string_view name, const Location& location) {
  std::vector<HeldFile>& held = run_locks_.held;
  if (std::any_of(held.begin(), held.end(), [&](const HeldFile& file) { return file.path == path; })) return;
  // Another name of a file this run holds: its lock is this run's own.
  const auto held_already = [&](const FileIdentity& identity) {
    return std::any_of(held.begin(), held.end(),
                       [&](const HeldFile& file) { return file.lock->Identity() == identity; });
  };
  std::unique_ptr<FileLock> lock;
  LockHolder holder;
  const auto try_lock = [&](LockWait wait) {
    return PlatformCall(location, [&] { return file_system_.LockFile(path, wait, lock, holder); });
  };
  int failure = try_lock(LockWait::kNot);
  if (failure == kHeldElsewhere && held_already(holder.identity)) return;
  if (failure == kHeldElsewhere) {
    Notice(name, holder.process > 0 ? "waiting for process " + std::to_string(holder.process) + ", which holds it locked"
                                    : std::string("waiting for another run, which holds it locked"));
    const bool in_order = std::all_of(held.begin(), held.end(),
                                      [&](const HeldFile& file) { return file.lock->Identity() < holder.identity; });
    if (in_order) failure = try_lock(LockWait::kUntilFree);
    for (auto tries = kOutOfOrderTries; failure == kHeldElsewhere && tries > 0; --tries) {
      std::this_thread::sleep_for(kOutOfOrderPause);
      failure = try_lock(LockWait::kNot);
    }
    if (failure == kHeldElsewhere) failure = kPermissionDenied;
  }
  RaiseIfFailed(failure, location);
  if (!lock || held_already(lock->Identity())) return;
  NotingOutOfMemory(kOutOfMemory, location, [&] { held.push_back({path, std::move(lock)}); });
  std::string copy;
  RaiseIfFailed(PlatformCall(location, [&] { return file_system_.FinishOverwrite(path, true, copy); }), location);
  if (!copy.empty())
    Notice(name, "an earlier run was ended while it overwrote it; its new contents, kept complete beside it, are now in place");
}

void TextFiles::Notice(std::string_view name, std::string_view what) {
  if (notices_ == nullptr) return;
  std::string line = "ctlsync: ";
  line.append(name).append(": ").append(what).append(SystemLineEnd());
  PrintToStandardError(*notices_, line);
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
int TextFiles::OpenCount() const {
  return static_cast<int>(std::count_if(open_files_.begin(), open_files_.end(),
                                        [](const NumberedFile& numbered) { return IsOpen(numbered.file); }));
}

void TextFiles::EndRun(RunEnding ending, const Location& location, Console& console) {
  for (NumberedFile& numbered : open_files_) {
    OpenFile& file = numbered.file;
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
  run_locks_ = {};
  WarnOfLfLineEnds(console, notes_, control_file_name_);
}

void OpenForReading(TextFiles& files, std::string_view name, int number, const Location& location) {
  Described(files.notes_, files.file_system_, name, "cannot open", [&] {
    OpenFile& slot = files.FreeNumber(number, location);
    auto reader = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineReader>(); });
    std::string path;
    files.ResolveName(name, path, location);
    const bool control_file = !files.run_locks_.first_taken;
    if (control_file) files.HoldFile(path, name, location);
    files.run_locks_.first_taken = true;
    if (control_file) NotingOutOfMemory(kOutOfMemory, location, [&] { files.control_file_name_ = name; });
    std::unique_ptr<InputFile> input;
    const auto open = [&] {
      RaiseIfFailed(PlatformCall(location, [&] { return files.file_system_.OpenForReading(path, input); }),
                    location);
    };
    open();
    // No lock, yet the file opened: it may have been missing only for a
    // moment, while another run put a new one in its place (a replace made
    // of two moves). It is locked now, and opened again, nothing of it read
    // yet, so that this run reads the file it holds.
    if (control_file && files.run_locks_.held.empty()) {
      files.HoldFile(path, name, location);
      if (!files.run_locks_.held.empty()) {
        RaiseIfFailed(input->Close(), location);
        open();
      }
    }
    NotingOutOfMemory(kOutOfMemory, location, [&] {
      reader->Start(std::make_unique<NotedInputFile>(std::move(input), std::string(name), files.notes_,
                                                     files.file_system_, control_file));
      slot = {std::string(name), std::move(path), std::move(reader), nullptr};
    });
  });
}

void OpenForWriting(TextFiles& files, std::string_view name, int number, FileRole role, const Location& location) {
  Described(files.notes_, files.file_system_, name, "cannot create", [&] {
    OpenFile& slot = files.FreeNumber(number, location);
    auto writer = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineWriter>(); });
    std::string path;
    files.ResolveName(name, path, location);
    files.HoldFile(path, name, location);
    files.run_locks_.first_taken = true;
    const OpenFile* model = nullptr;  // the file being read, whose protection a new file takes
    for (const TextFiles::NumberedFile& numbered : files.open_files_) {
      const OpenFile& other = numbered.file;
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
                       [&] { return files.file_system_.OpenForWriting(path, model_path, role, output); }),
          location);
    NotingOutOfMemory(kOutOfMemory, location, [&] {
      writer->Start(std::make_unique<NotedOutputFile>(std::move(output), std::string(name), files.notes_,
                                                      files.file_system_));
      slot = {std::string(name), std::move(path), nullptr, std::move(writer)};
    });
  });
}

namespace {

// The bytes `pass` writes, counted by running it over a file that only
// counts them, the file being read read through a handle of its own; its
// own handle, not yet read, then reads the lines for real.
std::uint64_t CountedLength(TextFiles::Notes& notes, FileSystem& file_system, const OpenFile& read_file,
                            LineReader& reader, PassLines pass, const Location& location) {
  auto counting = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<CountingOutputFile>(); });
  const CountingOutputFile& counted = *counting;
  auto counter = NotingOutOfMemory(kOutOfMemory, location, [] { return std::make_unique<LineWriter>(); });
  counter->Start(std::move(counting));
  std::unique_ptr<InputFile> again;
  RaiseIfFailed(PlatformCall(location, [&] { return file_system.OpenForReading(read_file.path, again); }), location);
  std::unique_ptr<InputFile> unread = reader.Restart(NotingOutOfMemory(kOutOfMemory, location, [&] {
    return std::make_unique<NotedInputFile>(std::move(again), read_file.name, notes, file_system, false);
  }));
  pass(reader, *counter);
  const std::unique_ptr<InputFile> read = reader.Restart(std::move(unread));
  RaiseIfFailed(read->Close(), location);
  counter->WriteOut(location);
  return counted.Length();
}

}  // namespace

void RunPass(TextFiles& files, int read_number, int write_number, PassLines pass, const Location& location) {
  LineReader& reader = files.ReaderUnder(read_number, kBadFileMode, location);
  LineWriter& writer = files.WriterUnder(write_number, location);
  const OpenFile& read_file = *files.FileUnder(read_number);
  Described(files.notes_, files.file_system_, read_file.name, "cannot read", [&] {
    if (writer.WritesInPlace())
      writer.Reserve(CountedLength(files.notes_, files.file_system_, read_file, reader, pass, location), location);
    pass(reader, writer);
  });
}

void CloseAll(TextFiles& files, const Location& location) {
  for (TextFiles::NumberedFile& numbered : files.open_files_)
    if (IsOpen(numbered.file)) CloseFile(std::exchange(numbered.file, {}), RunEnding::kNormal, files.notes_, files.file_system_, location);
}

}  // namespace ctlsync
