#include "services/system_files.h"

#include <array>
#include <new>
#include <utility>

#include "services/failure.h"

namespace ctlsync {

namespace {

class InterruptsHeld {
 public:
  explicit InterruptsHeld(SystemFiles& system) : system_(system) { system_.HoldInterrupts(); }
  ~InterruptsHeld() { system_.ReleaseInterrupts(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  SystemFiles& system_;
};

int FirstFailure(int first, int second) { return first != kSucceeded ? first : second; }

// The target itself, overwritten from its start and cut after the new
// bytes at the commit: the room reserved before the first of them stays
// reserved (a cut to zero would give it back). From the reserve to the close
// it may hold old and new bytes at once, so interrupts are held back for
// that long: an interrupt never leaves it cut.
class InPlaceFile final : public OutputFile {
 public:
  InPlaceFile(SystemFiles& system, std::unique_ptr<SystemFile> file)
      : system_(system), file_(std::move(file)) {}
  // Abandoned after a failure, it holds what was written and nothing of the
  // old bytes after it, as a file cut before its first block would.
  ~InPlaceFile() override {
    if (file_ && overwriting_) file_->Cut();
    file_.reset();
    if (holding_) system_.ReleaseInterrupts();
  }
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;

  int Write(std::span<const char> bytes) override { return file_->Write(bytes); }

  int Reserve(std::uint64_t length) override {
    HoldInterrupts();
    return file_->Reserve(length);
  }

  int Cut() override {
    HoldInterrupts();
    overwriting_ = true;
    return kSucceeded;
  }

  bool WritesInPlace() const override { return true; }

  int Commit() override {
    int failure = file_->Cut();
    if (failure == kSucceeded) failure = file_->Sync();
    failure = FirstFailure(failure, file_->Close());
    file_.reset();
    return failure;
  }

 private:
  void HoldInterrupts() {
    if (!holding_) system_.HoldInterrupts();
    holding_ = true;
  }

  SystemFiles& system_;
  std::unique_ptr<SystemFile> file_;
  bool holding_ = false;
  bool overwriting_ = false;  // the old bytes give way from the start on
};

// A new file beside the target, which the commit makes durable, gives the
// target's protection and renames over it; until then the target is as it
// was.
class BesideFile final : public OutputFile {
 public:
  BesideFile(SystemFiles& system, std::unique_ptr<SystemFile> file, std::string temporary,
             Target target, std::string model, const int& locks_held)
      : system_(system),
        file_(std::move(file)),
        temporary_(std::move(temporary)),
        target_(std::move(target)),
        model_(std::move(model)),
        locks_held_(locks_held) {}
  ~BesideFile() override {
    file_.reset();
    if (!temporary_.empty()) system_.Remove(temporary_);
  }
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  int Write(std::span<const char> bytes) override {
    length_ += bytes.size();
    return file_->Write(bytes);
  }

  // The target stays whole until the commit: nothing to make sure of yet.
  int Reserve(std::uint64_t) override { return kSucceeded; }

  // A new file is empty until its first write, which comes after the cut.
  int Cut() override { return kSucceeded; }

  bool WritesInPlace() const override { return false; }

  int Commit() override {
    int failure = file_->Sync();
    if (failure == kSucceeded)
      failure = target_.exists ? file_->TakeProtectionOf(target_.path, true)
                               : file_->TakeProtectionOf(model_, false);
    failure = FirstFailure(failure, file_->Close());
    file_.reset();
    if (failure == kSucceeded) {
      failure = system_.Replace(temporary_, target_.path);
      if (failure == kSucceeded) temporary_.clear();  // the rename took it
      if (failure == kNotReplaceable) failure = CopyOverTarget();
    }
    if (!temporary_.empty()) {
      system_.Remove(temporary_);
      temporary_.clear();
    }
    if (failure == kSucceeded) failure = system_.SyncDirectoryOf(target_.path);
    return failure;
  }

 private:
  // For a target the rename cannot replace (a file mounted on its own, or
  // one in a sticky directory that only its owner may replace): the finished
  // bytes are copied over it, from its start, and it is cut after them. The
  // room for them is reserved first, so that a full disk stops the copy
  // while the target is whole. Once the copy has changed the target, an
  // interrupt must not stop it half way; and when it fails after that, the
  // target holds what was copied and the temporary file, the one whole copy
  // of the new bytes, is kept. Without the lock the target is left as it is.
  int CopyOverTarget() {
    if (locks_held_ == 0) return kPathFileAccessError;
    InterruptsHeld held(system_);
    std::unique_ptr<SystemFile> source;
    std::unique_ptr<SystemFile> destination;
    Target target;
    int failure = system_.OpenForReading(temporary_, source);
    if (failure == kSucceeded) failure = system_.OpenTarget(target_.path, target, destination);
    if (failure == kSucceeded && !target.exists) failure = kPathFileAccessError;
    // The first block is in hand before the room is reserved: where the
    // reserving shows (as zeros after the old bytes), nothing but writing
    // the new ones over them comes after it.
    std::array<char, 512> block;
    std::size_t count = 0;
    if (failure == kSucceeded) failure = source->Read(block, count);
    if (failure == kSucceeded) failure = destination->Reserve(length_);
    bool changed = false;  // the target no longer holds only its old bytes
    while (failure == kSucceeded && count > 0) {
      changed = true;
      failure = destination->Write({block.data(), count});
      if (failure == kSucceeded) failure = source->Read(block, count);
    }
    // What lies after the bytes copied goes: the rest of the old ones.
    if (failure == kSucceeded || changed) {
      const int cut = destination->Cut();
      changed = changed || cut == kSucceeded;
      failure = FirstFailure(failure, cut);
    }
    if (failure == kSucceeded) failure = destination->Sync();
    if (source) source->Close();  // only read: its close changes nothing
    if (destination) failure = FirstFailure(failure, destination->Close());
    if (failure != kSucceeded && changed) {
      system_.Keep(temporary_);
      temporary_.clear();
    }
    return failure;
  }

  SystemFiles& system_;
  std::unique_ptr<SystemFile> file_;
  std::string temporary_;  // "" once renamed or removed
  Target target_;
  std::string model_;
  const int& locks_held_;
  std::uint64_t length_ = 0;  // the bytes written
};

// A lock of the primitives', counted while it is held.
class HeldLock final : public FileLock {
 public:
  HeldLock(std::unique_ptr<FileLock> lock, int& held) : lock_(std::move(lock)), held_(held) { ++held_; }
  ~HeldLock() override { --held_; }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::unique_ptr<FileLock> lock_;
  int& held_;
};

}  // namespace

int ReplacingFileSystem::ResolveName(std::string_view name, std::string& path) {
  return system_.ResolveName(name, path);
}

int ReplacingFileSystem::OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) {
  std::unique_ptr<SystemFile> opened;
  const int failure = system_.OpenForReading(path, opened);
  file = std::move(opened);
  return failure;
}

int ReplacingFileSystem::OpenForWriting(const std::string& path, const std::string& model,
                                        std::unique_ptr<OutputFile>& file) {
  Target target;
  std::unique_ptr<SystemFile> existing;
  if (const int failure = system_.OpenTarget(path, target, existing); failure != kSucceeded)
    return failure;
  std::unique_ptr<SystemFile> created;
  std::string temporary;
  // A target that is not replaceable is written in place as if the
  // directory took no new entry.
  int failure = kNoNewEntry;
  if (!target.exists || target.replaceable)
    failure = system_.CreateBeside(target.path, created, temporary);
  if (failure == kSucceeded) {
    existing.reset();
    try {
      file = std::make_unique<BesideFile>(system_, std::move(created), temporary, std::move(target),
                                          model, locks_held_);
    } catch (const std::bad_alloc&) {
      system_.Remove(temporary);
      return kOutOfMemory;
    }
    return kSucceeded;
  }
  if (failure == kNoNewEntry && target.exists) {
    // The file can be written but not replaced: it is written in place,
    // under the lock only.
    if (locks_held_ == 0) return kPathFileAccessError;
    file.reset(new (std::nothrow) InPlaceFile(system_, std::move(existing)));
    return file ? kSucceeded : kOutOfMemory;
  }
  return failure == kNoNewEntry ? kPathFileAccessError : failure;
}

int ReplacingFileSystem::ProbeWriting(const std::string& path) {
  Target target;
  if (const int failure = system_.ProbeTarget(path, target); failure != kSucceeded) return failure;
  // As OpenForWriting: written in place or copied over, under the lock only.
  return target.exists && !target.replaceable && locks_held_ == 0 ? kPathFileAccessError : kSucceeded;
}

int ReplacingFileSystem::LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) {
  std::unique_ptr<FileLock> taken;
  const int failure = system_.LockFile(path, taken);
  if (failure != kSucceeded || !taken) return failure;
  lock.reset(new (std::nothrow) HeldLock(std::move(taken), locks_held_));
  return lock ? kSucceeded : kOutOfMemory;
}

bool ReplacingFileSystem::SameFile(const std::string& first, const std::string& second) {
  return system_.SameFile(first, second);
}

}  // namespace ctlsync
