#include "services/system_files.h"

#include <algorithm>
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

bool Holds(const ReplacingFileSystem::HeldFiles& held, const FileIdentity& identity) {
  return std::find(held.begin(), held.end(), identity) != held.end();
}

// Whether the run writes the existing `target` beside it and renames it over
// it: not one it must overwrite for its own sake, nor a shared file of
// several names, all of which are to see the new bytes.
bool ReplacedBeside(const Target& target, FileRole role) {
  return target.replaceable && (role == FileRole::kScratch || !target.several_names);
}

// Whether the open target `file` is one whose lock is held.
int CheckLocked(SystemFile& file, const ReplacingFileSystem::HeldFiles& held) {
  FileStatus status;
  if (const int failure = file.Status(status); failure != kSucceeded) return failure;
  return Holds(held, status.identity) ? kSucceeded : kPathFileAccessError;
}

// Whether the open target `file` may be overwritten: under its lock only,
// and never where one of its names may be another user's plant.
int CheckOverwritten(const Target& target, SystemFile& file, const ReplacingFileSystem::HeldFiles& held) {
  return target.unexpected_name ? kPathFileAccessError : CheckLocked(file, held);
}

// The target itself, overwritten from its start and cut after the new
// bytes at the commit: the room reserved before the first of them stays
// reserved (a cut to zero would give it back). It is cut only after a
// reserve: the writer counts the bytes first. From the reserve to the close
// it may hold old and new bytes at once, so interrupts are held back for
// that long: an interrupt never leaves it cut.
// Nothing stands beside it to finish from, so where the system ends a
// process a short, fixed time after it asks it to end, a file longer than
// the system's bound is refused at the reserve, before it changes.
class InPlaceFile final : public OutputFile {
 public:
  InPlaceFile(SystemFiles& system, std::unique_ptr<SystemFile> file, std::string_view& refusal)
      : system_(system), file_(std::move(file)), bound_(system.LongestInPlace()), refusal_(refusal) {}
  // Abandoned after a failure, it holds what was written and nothing of the
  // old bytes after it, as a file cut before its first block would; when it
  // is not changed (not one new byte reached it), it is as it was.
  ~InPlaceFile() override {
    if (file_ && Changed()) file_->Cut();
    file_.reset();
    if (holding_) system_.ReleaseInterrupts();
  }
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;

  int Write(std::span<const char> bytes) override { return file_->Write(bytes); }

  int Reserve(std::uint64_t length) override {
    if (length > bound_.longest) {
      refusal_ = bound_.reason;
      return kPathFileAccessError;
    }
    HoldInterrupts();
    const int failure = file_->Reserve(length);
    reserved_ = failure == kSucceeded;
    return failure;
  }

  // Without the room made sure of, a full disk would meet the file cut.
  int Cut() override { return reserved_ ? kSucceeded : kPathFileAccessError; }

  bool WritesInPlace() const override { return true; }

  // Where the system reserves by moving the end of the file out, readers
  // see zeros after the old bytes: the reserve itself changed it.
  bool Changed() const override {
    return file_ && (file_->EndMovedByReserve() || file_->BytesWritten() > 0);
  }

  int Commit() override {
    int failure = reserved_ ? file_->Cut() : kPathFileAccessError;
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
  InPlaceBound bound_;
  std::string_view& refusal_;
  bool holding_ = false;
  bool reserved_ = false;
};

// Copies the complete copy `source` over the target `path` names, from its
// start, and cuts it after the copied bytes; the room for them is reserved
// first, so that a full disk stops the copy while the target is whole.
// Only the file whose lock is held is copied over. `changed` tells whether
// the target no longer holds only its old bytes. Interrupts are held back
// from the reserve on: an interrupt never stops it half way (a kill does;
// the complete copy then stays for the next run).
int CopyOver(SystemFiles& system, const std::string& source_path, const std::string& path,
             const ReplacingFileSystem::HeldFiles& held, bool& changed) {
  changed = false;
  InterruptsHeld held_back(system);
  std::unique_ptr<SystemFile> source;
  std::unique_ptr<SystemFile> destination;
  Target target;
  FileStatus status;
  int failure = system.OpenForReading(source_path, source);
  if (failure == kSucceeded) failure = source->Status(status);
  if (failure == kSucceeded) failure = system.OpenTarget(path, target, destination);
  if (failure == kSucceeded && (!target.exists || target.unexpected_name)) failure = kPathFileAccessError;
  if (failure == kSucceeded) failure = CheckLocked(*destination, held);
  // The first block is in hand before the room is reserved: where the
  // reserving shows (as zeros after the old bytes), nothing but writing
  // the new ones over them comes after it.
  std::array<char, 512> block;
  std::size_t count = 0;
  if (failure == kSucceeded) failure = source->Read(block, count);
  if (failure == kSucceeded) failure = destination->Reserve(status.length);
  while (failure == kSucceeded && count > 0) {
    failure = destination->Write({block.data(), count});
    if (failure == kSucceeded) failure = source->Read(block, count);
  }
  if (destination) changed = destination->EndMovedByReserve() || destination->BytesWritten() > 0;
  // What lies after the bytes copied goes: the rest of the old ones; an
  // empty copy cuts the whole file.
  if (failure == kSucceeded || changed) {
    const int cut = destination->Cut();
    changed = changed || (cut == kSucceeded && status.length == 0);
    failure = FirstFailure(failure, cut);
  }
  if (failure == kSucceeded) failure = destination->Sync();
  if (source) source->Close();  // only read: its close changes nothing
  if (destination) failure = FirstFailure(failure, destination->Close());
  return failure;
}

// A new file beside the target, which the commit makes durable, then
// renames over the target with the target's protection, or, where the
// target cannot be replaced, makes complete and copies over it; until then
// the target is as it was.
class BesideFile final : public OutputFile {
 public:
  BesideFile(SystemFiles& system, std::unique_ptr<SystemFile> file, std::string temporary,
             Target target, bool renaming, std::string model, const ReplacingFileSystem::HeldFiles& held)
      : system_(system),
        file_(std::move(file)),
        temporary_(std::move(temporary)),
        target_(std::move(target)),
        renaming_(renaming),
        model_(std::move(model)),
        held_(held) {}
  ~BesideFile() override {
    file_.reset();
    if (!temporary_.empty()) system_.Remove(temporary_);
  }
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  int Write(std::span<const char> bytes) override { return file_->Write(bytes); }

  // The target stays whole until the commit: nothing to make sure of yet.
  int Reserve(std::uint64_t) override { return kSucceeded; }

  // A new file is empty until its first write, which comes after the cut.
  int Cut() override { return kSucceeded; }

  bool WritesInPlace() const override { return false; }

  bool Changed() const override { return false; }

  int Commit() override {
    int failure = file_->Sync();
    if (failure == kSucceeded && renaming_)
      failure = target_.exists ? file_->TakeProtectionOf(target_.path, true)
                               : file_->TakeProtectionOf(model_, false);
    failure = FirstFailure(failure, file_->Close());
    file_.reset();
    if (failure == kSucceeded && renaming_) {
      failure = system_.Replace(temporary_, target_.path);
      if (failure == kSucceeded) {
        temporary_.clear();  // the rename took it
        return system_.SyncDirectoryOf(target_.path);
      }
      if (failure == kNotReplaceable) return CopyOverTarget();
    }
    if (failure != kSucceeded) {
      RemoveTemporary();
      return failure;
    }
    return CopyOverTarget();
  }

 private:
  // For a target the rename cannot replace (a shared file of several names,
  // one mounted on its own, or one in a sticky directory that only its owner
  // may replace): the finished bytes, made a complete copy beside it, are
  // copied over it; the complete copy goes once the target is durable. When
  // the copy fails after it changed the target, the complete copy stays, the
  // one whole copy of the new bytes, for the next run to finish with.
  int CopyOverTarget() {
    std::string complete;
    int failure = system_.MakeComplete(temporary_, target_.path, complete);
    if (failure != kSucceeded) {
      RemoveTemporary();
      return failure;
    }
    temporary_.clear();
    // Held back until the copy is gone: an interrupt in between would leave
    // it for the next run to put in place again.
    InterruptsHeld held_back(system_);
    bool changed = false;
    failure = CopyOver(system_, complete, target_.path, held_, changed);
    if (failure == kSucceeded || !changed) system_.Remove(complete);
    if (failure == kSucceeded) failure = system_.SyncDirectoryOf(target_.path);
    return failure;
  }

  void RemoveTemporary() {
    system_.Remove(temporary_);
    temporary_.clear();
  }

  SystemFiles& system_;
  std::unique_ptr<SystemFile> file_;
  std::string temporary_;  // "" once renamed, made complete or removed
  Target target_;
  bool renaming_;  // it does not exist yet, or is replaced beside
  std::string model_;
  const ReplacingFileSystem::HeldFiles& held_;
};

// A lock of the primitives', its file listed while it is held.
class HeldLock final : public FileLock {
 public:
  HeldLock(std::unique_ptr<FileLock> lock, ReplacingFileSystem::HeldFiles& held)
      : lock_(std::move(lock)), held_(held) {
    held_.push_back(lock_->Identity());
  }
  ~HeldLock() override {
    const auto listed = std::find(held_.begin(), held_.end(), lock_->Identity());
    if (listed != held_.end()) held_.erase(listed);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  const FileIdentity& Identity() const override { return lock_->Identity(); }

 private:
  std::unique_ptr<FileLock> lock_;
  ReplacingFileSystem::HeldFiles& held_;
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

int ReplacingFileSystem::OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                                        std::unique_ptr<OutputFile>& file) {
  Target target;
  std::unique_ptr<SystemFile> existing;
  if (const int failure = system_.OpenTarget(path, target, existing); failure != kSucceeded)
    return failure;
  // A target that cannot be replaced is overwritten.
  const bool renaming = !target.exists || ReplacedBeside(target, role);
  if (!renaming)
    if (const int failure = CheckOverwritten(target, *existing, held_); failure != kSucceeded) return failure;
  std::unique_ptr<SystemFile> created;
  std::string temporary;
  const int failure = system_.CreateBeside(target.path, created, temporary);
  if (failure == kSucceeded) {
    existing.reset();
    try {
      file = std::make_unique<BesideFile>(system_, std::move(created), temporary, std::move(target), renaming,
                                          model, held_);
    } catch (const std::bad_alloc&) {
      system_.Remove(temporary);
      return kOutOfMemory;
    }
    return kSucceeded;
  }
  if (failure != kNoNewEntry) return failure;
  // Nothing can be put beside it: it is written in place, under its lock
  // only.
  if (!target.exists) return kPathFileAccessError;
  if (const int refusal = CheckOverwritten(target, *existing, held_); refusal != kSucceeded) return refusal;
  file.reset(new (std::nothrow) InPlaceFile(system_, std::move(existing), refusal_));
  return file ? kSucceeded : kOutOfMemory;
}

int ReplacingFileSystem::ProbeWriting(const std::string& path, FileRole role, InPlaceBound& bound) {
  bound = {};
  Target target;
  if (const int failure = system_.ProbeTarget(path, target); failure != kSucceeded) return failure;
  // As OpenForWriting: written in place or copied over, under its lock only.
  if (!target.exists || ReplacedBeside(target, role)) return kSucceeded;
  if (target.unexpected_name || !Holds(held_, target.identity)) return kPathFileAccessError;
  if (target.no_new_entry) bound = system_.LongestInPlace();
  return kSucceeded;
}

std::string_view ReplacingFileSystem::TakeFailureReason(int failure) {
  const std::string_view system_reason = system_.TakeFailureReason(failure);
  const std::string_view refusal = std::exchange(refusal_, {});
  return !refusal.empty() && failure == kPathFileAccessError ? refusal : system_reason;
}

int ReplacingFileSystem::LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
                                  LockHolder& holder) {
  std::unique_ptr<FileLock> taken;
  const int failure = system_.LockFile(path, wait, taken, holder);
  if (failure != kSucceeded || !taken) return failure;
  try {
    lock = std::make_unique<HeldLock>(std::move(taken), held_);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kSucceeded;
}

int ReplacingFileSystem::FinishOverwrite(const std::string& path, bool finish, std::string& copy) {
  if (const int failure = system_.FindComplete(path, copy); failure != kSucceeded || copy.empty() || !finish)
    return failure;
  InterruptsHeld held_back(system_);
  bool changed = false;
  int failure = CopyOver(system_, copy, path, held_, changed);
  if (failure == kSucceeded) {
    system_.Remove(copy);
    failure = system_.SyncDirectoryOf(path);
  }
  return failure;
}

bool ReplacingFileSystem::SameFile(const std::string& first, const std::string& second) {
  return system_.SameFile(first, second);
}

}  // namespace ctlsync
