#include "tests/faults/faulty_system_files.h"

#include <algorithm>
#include <utility>

namespace ctlsync::faults {

const PrimitiveFault* FaultySystemFiles::FaultOf(Primitive primitive) {
  calls_.push_back(primitive);
  // The call is already logged here, so numbering starts at 1: the third call sees size() == 3 and
  // meets the entry with call_number 3.
  const auto planned = std::find_if(plan_.begin(), plan_.end(), [&](const PlannedPrimitiveFault& p) {
    return p.call_number == calls_.size();
  });
  // An entry whose number comes up for another primitive injects nothing and stays unmet, which
  // UnmetFaults() then shows.
  if (planned == plan_.end() || planned->fault->primitive != primitive) return nullptr;
  ++met_faults_;
  return planned->fault;
}

template <typename Call>
int FaultySystemFiles::Faulted(Primitive primitive, Call call) {
  // On a planned fault the lambda never runs, so nothing happens below and the caller's output
  // arguments stay as they were.
  const PrimitiveFault* fault = FaultOf(primitive);
  return fault == nullptr ? call() : fault->failure;
}

// A file of the primitives below, each call on it counted.
class FaultyFile final : public SystemFile {
 public:
  FaultyFile(FaultySystemFiles& files, std::unique_ptr<SystemFile> file, Primitive close)
      : files_(files), file_(std::move(file)), close_(close) {
    ++files_.live_objects_;
  }
  ~FaultyFile() override { --files_.live_objects_; }
  FaultyFile(const FaultyFile&) = delete;
  FaultyFile& operator=(const FaultyFile&) = delete;

  int Read(std::span<char> buffer, std::size_t& count) override {
    return files_.Faulted(Primitive::kRead, [&] { return file_->Read(buffer, count); });
  }

  int Write(std::span<const char> bytes) override {
    const PrimitiveFault* fault = files_.FaultOf(Primitive::kWrite);
    if (fault == nullptr) return file_->Write(bytes);
    // Leaves a partial write behind before failing: of 5 bytes, the first 2 reach the file. The
    // result of this inner write is dropped, as the planned failure is returned either way.
    if (fault->writes_half) file_->Write(bytes.first(bytes.size() / 2));
    return fault->failure;
  }

  std::uint64_t BytesWritten() const override { return file_->BytesWritten(); }
  bool EndMovedByReserve() const override { return file_->EndMovedByReserve(); }

  int Status(FileStatus& status) override {
    return files_.Faulted(Primitive::kStatus, [&] { return file_->Status(status); });
  }

  int Reserve(std::uint64_t length) override {
    return files_.Faulted(Primitive::kReserve, [&] { return file_->Reserve(length); });
  }

  int Cut() override { return files_.Faulted(Primitive::kCut, [&] { return file_->Cut(); }); }

  int Sync() override { return files_.Faulted(Primitive::kSync, [&] { return file_->Sync(); }); }

  // A close that fails has closed the file all the same.
  int Close() override {
    const PrimitiveFault* fault = files_.FaultOf(close_);
    // Runs even when a fault is planned; only the returned result changes.
    const int closed = file_->Close();
    return fault == nullptr ? closed : fault->failure;
  }

  int TakeProtectionOf(const std::string& file, bool replacing_it) override {
    return files_.Faulted(Primitive::kTakeProtectionOf,
                          [&] { return file_->TakeProtectionOf(file, replacing_it); });
  }

 private:
  FaultySystemFiles& files_;
  std::unique_ptr<SystemFile> file_;
  // The primitive this file's close is logged as, fixed when the file is wrapped, so a plan can
  // tell the closes apart.
  const Primitive close_;
};

class CountedLock final : public FileLock {
 public:
  CountedLock(FaultySystemFiles& files, std::unique_ptr<FileLock> lock)
      : files_(files), lock_(std::move(lock)) {
    ++files_.live_objects_;
  }
  ~CountedLock() override { --files_.live_objects_; }
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

  const FileIdentity& Identity() const override { return lock_->Identity(); }

 private:
  FaultySystemFiles& files_;
  std::unique_ptr<FileLock> lock_;
};

void FaultySystemFiles::Wrap(std::unique_ptr<SystemFile>& file, Primitive close) {
  // An empty pointer stays empty, so an open that gave no file adds nothing to the live count.
  if (file) file = std::make_unique<FaultyFile>(*this, std::move(file), close);
}

int FaultySystemFiles::ResolveName(std::string_view name, std::string& path) {
  return Faulted(Primitive::kResolveName, [&] { return next_.ResolveName(name, path); });
}

int FaultySystemFiles::OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) {
  const int failure = Faulted(Primitive::kOpenForReading, [&] { return next_.OpenForReading(path, file); });
  // A path that CreateBeside made earlier is being read back as the source of a copy, so its close
  // counts as a different primitive. The match is on the exact path string.
  Wrap(file, temporaries_.count(path) != 0 ? Primitive::kCloseCopySource : Primitive::kClose);
  return failure;
}

int FaultySystemFiles::OpenTarget(const std::string& path, Target& target,
                                  std::unique_ptr<SystemFile>& file) {
  const int failure = Faulted(Primitive::kOpenTarget, [&] { return next_.OpenTarget(path, target, file); });
  Wrap(file, Primitive::kClose);
  return failure;
}

int FaultySystemFiles::CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                                    std::string& temporary) {
  const int failure = Faulted(Primitive::kCreateBeside,
                              [&] { return next_.CreateBeside(target, file, temporary); });
  // Only a successful create is remembered, and the name stays in the set after a rename.
  if (failure == kSucceeded) temporaries_.insert(temporary);
  Wrap(file, Primitive::kClose);
  return failure;
}

int FaultySystemFiles::Replace(const std::string& temporary, const std::string& target) {
  return Faulted(Primitive::kReplace, [&] { return next_.Replace(temporary, target); });
}

int FaultySystemFiles::SyncDirectoryOf(const std::string& path) {
  return Faulted(Primitive::kSyncDirectoryOf, [&] { return next_.SyncDirectoryOf(path); });
}

int FaultySystemFiles::MakeComplete(const std::string& temporary, const std::string& target,
                                    std::string& complete) {
  const int failure = Faulted(Primitive::kMakeComplete,
                              [&] { return next_.MakeComplete(temporary, target, complete); });
  if (failure == kSucceeded) temporaries_.insert(complete);
  return failure;
}

int FaultySystemFiles::FindComplete(const std::string& target, std::string& complete) {
  return Faulted(Primitive::kFindComplete, [&] { return next_.FindComplete(target, complete); });
}

int FaultySystemFiles::LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
                                LockHolder& holder) {
  const int failure = Faulted(Primitive::kLockFile, [&] { return next_.LockFile(path, wait, lock, holder); });
  // Held elsewhere, as a file that comes after every file the run holds: it
  // is waited for.
  if (failure == kHeldElsewhere) holder = {{~0ULL, ~0ULL, ~0ULL}, 0};
  if (lock) lock = std::make_unique<CountedLock>(*this, std::move(lock));
  return failure;
}

void FaultySystemFiles::HoldInterrupts() {
  // Neither this nor the release goes through FaultOf, so they take no call number and shift no
  // planned fault. The count is back at 0 once each hold has its release.
  ++interrupts_held_;
  next_.HoldInterrupts();
}

void FaultySystemFiles::ReleaseInterrupts() {
  --interrupts_held_;
  next_.ReleaseInterrupts();
}

}  // namespace ctlsync::faults
