#include "updater/check.h"

#include <array>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "services/console.h"
#include "services/memory_files.h"
#include "services/run_end.h"
#include "updater/control_file_diff.h"
#include "updater/update_run.h"
#include "updater/updater.h"

namespace ctlsync {

namespace {

constexpr std::string_view kNewName = "control.fle (updated)";

// A real file read through, its bytes kept for the diff. The run stops
// reading at an end-of-file mark, so the close reads on to the end: the
// diff shows the whole file. A failure of that extra reading, which the run
// never does, only shortens what the diff shows. Running out of memory
// there is noted in `whole` and not raised: after a failed run it would be
// a second report of a failure already reported, and after one that went
// through the comparison reports it.
class KeptInputFile final : public InputFile {
 public:
  KeptInputFile(std::unique_ptr<InputFile> file, std::string& kept, bool& whole)
      : file_(std::move(file)), kept_(kept), whole_(whole) {}
  int Read(std::span<char> buffer, std::size_t& count) override {
    const int failure = file_->Read(buffer, count);
    if (failure == kSucceeded) kept_.append(buffer.data(), count);
    return failure;
  }
  int Close() override {
    std::array<char, 4096> block;
    try {
      for (std::size_t count = 1; count > 0;)
        if (Read(block, count) != kSucceeded) break;
    } catch (const std::bad_alloc&) {
      whole_ = false;
    }
    return file_->Close();
  }

 private:
  std::unique_ptr<InputFile> file_;
  std::string& kept_;
  bool& whole_;
};

// A file the run would write in place, kept in memory: as the run's, it
// writes in place, so that its pass is counted first, and the reserve
// refuses a length over the run's bound, with the run's words.
class BoundedInPlaceFile final : public OutputFile {
 public:
  BoundedInPlaceFile(std::unique_ptr<OutputFile> file, const InPlaceBound& bound, std::string_view& refusal)
      : file_(std::move(file)), bound_(bound), refusal_(refusal) {}
  int Write(std::span<const char> bytes) override { return file_->Write(bytes); }
  int Reserve(std::uint64_t length) override {
    if (length <= bound_.longest) return file_->Reserve(length);
    refusal_ = bound_.reason;
    return kPathFileAccessError;
  }
  int Cut() override { return file_->Cut(); }
  bool WritesInPlace() const override { return true; }
  bool Changed() const override { return false; }
  int Commit() override { return file_->Commit(); }

 private:
  std::unique_ptr<OutputFile> file_;
  InPlaceBound bound_;
  std::string_view& refusal_;
};

// The real files, names and lock, but what the run writes
// stays in memory: a file it writes is read back from there, and a real file
// it reads is kept for the diff. Opening a file for writing still meets the
// refusals of the real one, and two names of one real file are one file.
class CheckFileSystem final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // A name whose file the run wrote gives that file, as on disk the name
  // would give the file the run made by it: it is not looked for again.
  // The control file's path as the run found it is kept for the diff.
  int ResolveName(std::string_view name, std::string& path) override {
    const auto resolved = resolved_.find(name);
    if (resolved != resolved_.end() && written_.Files().contains(resolved->second)) {
      path = resolved->second;
      return kSucceeded;
    }
    const int failure = next_.ResolveName(name, path);
    if (failure != kSucceeded) return failure;
    resolved_.insert_or_assign(std::string(name), path);
    if (name == kControlFile && control_path_.empty()) control_path_ = path;
    return kSucceeded;
  }
  const std::string& ControlPath() const { return control_path_; }

  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override {
    if (written_.Files().contains(path)) return written_.OpenForReading(path, file);
    std::unique_ptr<InputFile> real;
    const auto finished = finished_.find(path);
    const int failure = next_.OpenForReading(finished == finished_.end() ? path : finished->second, real);
    if (failure != kSucceeded) return failure;
    std::string& kept = read_[path];
    kept.clear();
    file = std::make_unique<KeptInputFile>(std::move(real), kept, read_whole_);
    return kSucceeded;
  }

  // An overwrite an earlier run left unfinished is not finished: the file
  // is read as the run would find it once finished, from its complete copy.
  int FinishOverwrite(const std::string& path, bool, std::string& copy) override {
    const int failure = next_.FinishOverwrite(path, false, copy);
    if (failure == kSucceeded && !copy.empty()) finished_[path] = copy;
    return failure;
  }

  int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                     std::unique_ptr<OutputFile>& file) override {
    InPlaceBound bound;
    if (const int refusal = next_.ProbeWriting(path, role, bound); refusal != kSucceeded) return refusal;
    const int failure = written_.OpenForWriting(path, model, role, file);
    if (failure != kSucceeded || bound.longest == InPlaceBound{}.longest) return failure;
    file = std::make_unique<BoundedInPlaceFile>(std::move(file), bound, refusal_);
    return kSucceeded;
  }

  std::string_view TakeFailureReason(int failure) override {
    const std::string_view refusal = std::exchange(refusal_, {});
    const std::string_view system_reason = next_.TakeFailureReason(failure);
    return !refusal.empty() && failure == kPathFileAccessError ? refusal : system_reason;
  }

  // A file the run wrote is one it made anew: no other name gives it.
  bool SameFile(const std::string& first, const std::string& second) override {
    if (written_.Files().contains(first) || written_.Files().contains(second)) return first == second;
    return next_.SameFile(first, second);
  }

  // Keeps only the bytes `path` had as the run read it and those the run
  // wrote to it, without room to spare, for the diff.
  void KeepOnly(const std::string& path) {
    std::erase_if(read_, [&](const auto& file) { return file.first != path; });
    std::erase_if(written_.Files(), [&](const auto& file) { return file.first != path; });
    for (auto* files : {&read_, &written_.Files()})
      for (auto& [name, bytes] : *files) bytes.shrink_to_fit();
  }
  // Whether every file the run read was kept to its end.
  bool ReadWhole() const { return read_whole_; }
  // The bytes, or none when the run did not read or write `path`.
  const std::string* Read(const std::string& path) const { return Find(read_, path); }
  const std::string* Written(const std::string& path) const { return Find(written_.Files(), path); }

 private:
  static const std::string* Find(const MemoryFiles& files, const std::string& path) {
    const auto file = files.find(path);
    return file == files.end() ? nullptr : &file->second;
  }

  std::map<std::string, std::string, std::less<>> resolved_;  // a name: the path it gave
  std::string control_path_;
  MemoryFiles read_;
  MemoryFileSystem written_;
  std::map<std::string, std::string> finished_;  // a file's complete copy, by the file's path
  std::string_view refusal_;  // the words of a bounded file's refusal, until taken
  bool read_whole_ = true;
};

// The console of the check, whose standard output is the diff's alone: the
// report of a failure goes to standard error, and no key is waited for.
class CheckConsole final : public ForwardingConsole {
 public:
  using ForwardingConsole::ForwardingConsole;
  bool StandardInputIsConsole() override { return false; }
  bool StandardOutputIsConsole() override { return false; }
  void WriteDisplay(std::string_view text) override { next_.WriteStandardError(text); }
  void WriteStandardOutput(std::string_view bytes) override { next_.WriteStandardError(bytes); }
};

// The control file the run worked on, as it is and as the run would write it.
int ShowWhatTheRunWouldChange(const Platform& platform, Console& report_console, CheckFileSystem& files) {
  std::string path = files.ControlPath();
  if (path.empty())
    if (const int failure = platform.files.ResolveName(kControlFile, path); failure != kSucceeded) return failure;
  if (!files.ReadWhole()) return FailureReport(Failure{kOutOfMemory, Location::current()}, EndOfRunList(report_console));
  files.KeepOnly(path);
  const std::string* old_bytes = files.Read(path);
  const std::string* new_bytes = files.Written(path);
  // Only when the control file was renamed away since the run read it.
  if (old_bytes == nullptr || new_bytes == nullptr)
    return FailureReport(Failure{kFileNotFound, Location::current()}, EndOfRunList(report_console));
  if (*old_bytes == *new_bytes) return kCheckUpToDate;
  WriteUnifiedDiff(*old_bytes, *new_bytes, kControlFile, kNewName,
                   [&](std::string_view piece) { PrintToStandardOutput(platform.console, piece); });
  return kCheckWouldChange;
}

}  // namespace

int CheckControlFile(const Platform& platform) {
  CheckConsole report_console(platform.console);
  try {
    CheckFileSystem files(platform.files);
    RunServices services({files, report_console, platform.environment});
    if (const int status = RunUpdater(services, StartLines::kLeftOut); status != kSucceeded) return status;
    return ShowWhatTheRunWouldChange(platform, report_console, files);
  } catch (const std::bad_alloc&) {
    return FailureReport(Failure{kOutOfMemory, Location::current()}, EndOfRunList(report_console));
  }
}

}  // namespace ctlsync
