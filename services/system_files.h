// The file primitives each operating system provides, and the file system
// that writes files without losing them on top of them. The policy (a new
// file beside the target, made durable and renamed over it; the fall-back to
// writing in place where that cannot be done) is written once, in
// system_files.cpp; each system's platform file supplies only the primitives
// and its one mapping of system errors to failure numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/platform.h"

namespace ctlsync {

// Results of the primitives beside the failure numbers: refusals that
// writing the target in place gets round.
inline constexpr int kNoNewEntry = -1;      // the directory takes no new entry
inline constexpr int kNotReplaceable = -2;  // the rename cannot replace the target

// What an open file is: which file, and how long.
struct FileStatus {
  FileIdentity identity;
  std::uint64_t length = 0;
};

// An open handle of the system's. Destroying it closes it, ignoring failure.
class SystemFile : public InputFile {
 public:
  // Writes all the bytes; a short write is "Disk full".
  virtual int Write(std::span<const char> bytes) = 0;
  // The bytes written through this handle so far, a failed write's part
  // that reached the file included.
  virtual std::uint64_t BytesWritten() const = 0;
  virtual int Status(FileStatus& status) = 0;
  // Makes sure the disk has room for the file to hold `length` bytes from
  // its start: "Disk full" when it has not, or when the process may not
  // make a file that long (a file-size limit). An allocation the file system
  // reports but does not make counts as none. Readers see no change, but where
  // the system can reserve only by moving the end of the file out to
  // `length` (they then see zeros after the old bytes, until the new ones
  // are written over them). A file system that cannot reserve room at all
  // refuses it, unless the file holds that many bytes already.
  virtual int Reserve(std::uint64_t length) = 0;
  // Whether a reserve moved the end of the file out, so that it shows.
  virtual bool EndMovedByReserve() const = 0;
  // Cuts the file where writing stands: afterwards it holds the bytes
  // written through this handle and nothing after them (at its start, none).
  virtual int Cut() = 0;
  virtual int Sync() = 0;
  // Gives this new file the protection of `file` (owner, group, mode and
  // attributes) when it is to replace that file; otherwise `file` is the
  // model of a file created anew, whose permission bits, and group where
  // allowed, it takes, but for its owner's write permission, which it keeps
  // (a model its owner may not write never makes a file that blocks the next
  // run); with no model, those of a file this process creates.
  virtual int TakeProtectionOf(const std::string& file, bool replacing_it) = 0;
};

// What writing a path replaces.
struct Target {
  std::string path;          // the file itself, at the end of any symbolic links
  bool exists = false;
  FileIdentity identity;     // when it exists
  // false: it must be overwritten whatever its names, because another
  // program holds it open in a way that lets it be written but not
  // replaced, because its access rights let this user write it but not
  // delete it, or because the rename cannot replace it (or, for the probe,
  // its directory takes no new entry).
  bool replaceable = true;
  // For the probe: its directory takes no new entry, so that it would be
  // written in place, with nothing beside it.
  bool no_new_entry = false;
  // It has other names (hard links), which a rename would leave with the
  // old bytes; and one of them lies where a run may not expect a name of
  // its file (where the system tells the names).
  bool several_names = false;
  bool unexpected_name = false;
};

class SystemFiles {
 public:
  virtual ~SystemFiles() = default;

  virtual int ResolveName(std::string_view name, std::string& path) = 0;
  virtual int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) = 0;
  // Finds the file that writing `path` replaces and, when it exists, opens it
  // for writing without shortening it, so that its refusals are raised now.
  virtual int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) = 0;
  // As OpenTarget, but opening nothing for writing and making nothing: the
  // refusal the run would meet at `path` (the target's access rules and
  // flags, its mount; for a target not there yet, whether the directory
  // takes one), and in `target` whether the run could replace it beside.
  virtual int ProbeTarget(const std::string& path, Target& target) = 0;
  // Creates a new, empty, private file beside `target`, of a name that no
  // other run can have chosen (not even one with the same process id on
  // another machine or in another container), which an interrupt removes
  // until Replace, MakeComplete or Remove is done with it. kNoNewEntry when the
  // directory refuses it, or where its entries could not be removed again
  // (an append-only directory), unless the target does not exist yet: then
  // it is made in its own place and is itself the new file, which the
  // replace leaves where it is.
  virtual int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                           std::string& temporary) = 0;
  // Renames `temporary` over `target`, durably where the system says so,
  // carrying over what of the target's metadata the system's replace keeps.
  // kNotReplaceable when the rename cannot replace the target but a copy
  // over it can.
  virtual int Replace(const std::string& temporary, const std::string& target) = 0;
  virtual void Remove(const std::string& temporary) = 0;
  // Renames the finished, durable `temporary` beside `target` to the name
  // that says it is a complete copy of the bytes the target is about to be
  // overwritten with (`complete`), durably, replacing any such copy left
  // there; an interrupt no longer removes it. A later run finds it there.
  virtual int MakeComplete(const std::string& temporary, const std::string& target,
                           std::string& complete) = 0;
  // The complete copy that lies beside the file `target` names, the links
  // to it followed as OpenTarget follows them; "" when there is none.
  virtual int FindComplete(const std::string& target, std::string& complete) = 0;
  // Makes the entries of the directory holding `path` durable.
  virtual int SyncDirectoryOf(const std::string& path) = 0;
  // As FileSystem::LockFile: the file itself, by its identity, verified
  // after the wait to be the one the name gives.
  virtual int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
                       LockHolder& holder) = 0;
  // Whether the two paths name one existing file (its device and inode,
  // volume and file ID), by whatever names.
  virtual bool SameFile(const std::string& first, const std::string& second) = 0;
  // As FileSystem::TakeFailureReason: the words of the error the system's
  // one mapping last turned into a failure number.
  virtual std::string_view TakeFailureReason(int /*failure*/) { return {}; }
  // The bound of a file written in place with no complete copy beside it:
  // none, unless the system ends a process a short, fixed time after it
  // asks it to end.
  virtual InPlaceBound LongestInPlace() { return {}; }
  // Holds back the interrupts that end the process until as many releases
  // as holds were made.
  virtual void HoldInterrupts() = 0;
  virtual void ReleaseInterrupts() = 0;
};

// The operating system's primitives.
SystemFiles& TheSystemFiles();

// A forwarding double of the primitives: it passes every call on to another
// implementation, so that a test double derived from it overrides only what
// it changes.
class ForwardingSystemFiles : public SystemFiles {
 public:
  explicit ForwardingSystemFiles(SystemFiles& next) : next_(next) {}

  int ResolveName(std::string_view name, std::string& path) override {
    return next_.ResolveName(name, path);
  }
  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override {
    return next_.OpenForReading(path, file);
  }
  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    return next_.OpenTarget(path, target, file);
  }
  int ProbeTarget(const std::string& path, Target& target) override { return next_.ProbeTarget(path, target); }
  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override {
    return next_.CreateBeside(target, file, temporary);
  }
  int Replace(const std::string& temporary, const std::string& target) override {
    return next_.Replace(temporary, target);
  }
  void Remove(const std::string& temporary) override { next_.Remove(temporary); }
  int MakeComplete(const std::string& temporary, const std::string& target, std::string& complete) override {
    return next_.MakeComplete(temporary, target, complete);
  }
  int FindComplete(const std::string& target, std::string& complete) override {
    return next_.FindComplete(target, complete);
  }
  int SyncDirectoryOf(const std::string& path) override { return next_.SyncDirectoryOf(path); }
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override {
    return next_.LockFile(path, wait, lock, holder);
  }
  bool SameFile(const std::string& first, const std::string& second) override {
    return next_.SameFile(first, second);
  }
  InPlaceBound LongestInPlace() override { return next_.LongestInPlace(); }
  void HoldInterrupts() override { next_.HoldInterrupts(); }
  void ReleaseInterrupts() override { next_.ReleaseInterrupts(); }

 protected:
  SystemFiles& next_;
};

// The file system of the services over a system's primitives. A file is
// cut and rewritten (in place, or copied over a target the rename cannot
// replace) only while a lock on that very file that it handed out is held:
// without one, another run could read the file half written. Where no lock
// can be had, such a file is refused with "Path/File access error" before
// anything is cut; a file written beside its target and renamed over it
// needs none. A copy over a target first makes the finished copy beside it
// complete, so that a run killed during the copy leaves the next run what
// it needs to finish it (FinishOverwrite).
class ReplacingFileSystem final : public FileSystem {
 public:
  explicit ReplacingFileSystem(SystemFiles& system) : system_(system) {}

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override;
  int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                     std::unique_ptr<OutputFile>& file) override;
  int ProbeWriting(const std::string& path, FileRole role, InPlaceBound& bound) override;
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override;
  int FinishOverwrite(const std::string& path, bool finish, std::string& copy) override;
  bool SameFile(const std::string& first, const std::string& second) override;
  std::string_view TakeFailureReason(int failure) override;

  // The files whose locks it handed out and that are not yet let go.
  using HeldFiles = std::vector<FileIdentity>;

 private:
  SystemFiles& system_;
  HeldFiles held_;
  std::string_view refusal_;  // the words of its own last refusal, until taken
};

}  // namespace ctlsync
