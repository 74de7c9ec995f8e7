#include "updater/check.h"

#include <array>
#include <map>
#include <new>
#include <string>

#include "services/console.h"
#include "services/memory_files.h"
#include "services/run_end.h"
#include "updater/control_file_diff.h"
#include "updater/update_run.h"
#include "updater/updater.h"

namespace ctlsync {

namespace {

constexpr std::string_view kOldName = "control.fle";
constexpr std::string_view kNewName = "control.fle (updated)";

using Files = MemoryFiles;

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

// Shows nothing of the run but its failure report and key prompt: no
// colours, no clearing, and none of the start lines, which the run prints
// from its setting of the colours until it first turns to its files.
class CheckConsole final : public ForwardingConsole {
 public:
  using ForwardingConsole::ForwardingConsole;
  void SetDisplayColours(int, int) override { muted_ = true; }
  void ClearDisplay() override {}
  void WriteDisplay(std::string_view text) override {
    if (!muted_) next_.WriteDisplay(text);
  }
  void WriteStandardOutput(std::string_view bytes) override {
    if (!muted_) next_.WriteStandardOutput(bytes);
  }
  void EndStartLines() { muted_ = false; }

 private:
  bool muted_ = false;
};

// The real files, names and lock, but what the run writes
// stays in memory: a file it writes is read back from there, and a real file
// it reads is kept for the diff. Opening a file for writing still meets the
// refusals of the real one, and two names of one real file are one file.
class CheckFileSystem final : public ForwardingFileSystem {
 public:
  CheckFileSystem(FileSystem& next, CheckConsole& console) : ForwardingFileSystem(next), console_(console) {}

  int ResolveName(std::string_view name, std::string& path) override {
    console_.EndStartLines();
    return next_.ResolveName(name, path);
  }

  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override {
    if (const auto written = written_.find(path); written != written_.end()) {
      file = std::make_unique<MemoryInputFile>(written->second);
      return kSucceeded;
    }
    std::unique_ptr<InputFile> real;
    const int failure = next_.OpenForReading(path, real);
    if (failure != kSucceeded) return failure;
    std::string& kept = read_[path];
    kept.clear();
    file = std::make_unique<KeptInputFile>(std::move(real), kept, read_whole_);
    return kSucceeded;
  }

  int OpenForWriting(const std::string& path, const std::string&, std::unique_ptr<OutputFile>& file) override {
    if (const int refusal = next_.ProbeWriting(path); refusal != kSucceeded) return refusal;
    file = std::make_unique<MemoryOutputFile>(written_, path);
    return kSucceeded;
  }

  int LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) override {
    console_.EndStartLines();
    return next_.LockFile(path, lock);
  }

  // Keeps only the bytes `path` had as the run read it and those the run
  // wrote to it, without room to spare, for the diff.
  void KeepOnly(const std::string& path) {
    std::erase_if(read_, [&](const auto& file) { return file.first != path; });
    std::erase_if(written_, [&](const auto& file) { return file.first != path; });
    for (auto* files : {&read_, &written_})
      for (auto& [name, bytes] : *files) bytes.shrink_to_fit();
  }
  // Whether every file the run read was kept to its end.
  bool ReadWhole() const { return read_whole_; }
  // The bytes, or none when the run did not read or write `path`.
  const std::string* Read(const std::string& path) const { return Find(read_, path); }
  const std::string* Written(const std::string& path) const { return Find(written_, path); }

 private:
  static const std::string* Find(const Files& files, const std::string& path) {
    const auto file = files.find(path);
    return file == files.end() ? nullptr : &file->second;
  }

  CheckConsole& console_;
  Files read_;
  Files written_;
  bool read_whole_ = true;
};

// The control file the run worked on, as it is and as the run would write it.
int Compare(const Platform& platform, CheckFileSystem& files) {
  std::string path;
  if (const int failure = platform.files.ResolveName(kControlFile, path); failure != kSucceeded)
    return failure;
  if (!files.ReadWhole()) return FailureReport(Failure{kOutOfMemory, Location::current()}, EndOfRunList{});
  files.KeepOnly(path);
  const std::string* old_bytes = files.Read(path);
  const std::string* new_bytes = files.Written(path);
  // Only when the control file was renamed away since the run read it.
  if (old_bytes == nullptr || new_bytes == nullptr)
    return FailureReport(Failure{kFileNotFound, Location::current()}, EndOfRunList{});
  if (*old_bytes == *new_bytes) return kCheckUpToDate;
  WriteUnifiedDiff(*old_bytes, *new_bytes, kOldName, kNewName, PrintToStandardOutput);
  return kCheckWouldChange;
}

}  // namespace

int CheckControlFile(const Platform& platform) {
  try {
    CheckConsole console(platform.console);
    CheckFileSystem files(platform.files, console);
    const Platform checked{files, console, platform.environment};
    if (const int status = RunUpdater(checked); status != kSucceeded) return status;
    const PlatformInUse in_use(platform);
    return Compare(platform, files);
  } catch (const std::bad_alloc&) {
    const PlatformInUse in_use(platform);
    return FailureReport(Failure{kOutOfMemory, Location::current()}, EndOfRunList{});
  }
}

}  // namespace ctlsync
