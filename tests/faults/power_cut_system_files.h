// A double of the file primitives in memory, for the power-cut sweep: one
// directory whose files each hold the bytes they hold now and the bytes made
// durable (by the file's Sync), and whose names are those it holds now and
// those made durable (by SyncDirectoryOf, or by a primitive durable by its
// contract, as MakeComplete). At a chosen call the power is cut: what was
// not made durable is dropped, as far as the kind of cut says, and every
// call from there on fails and changes nothing, as if the run had stopped;
// the next start finds the disk the cut left. As the system's primitives
// do, Replace and Remove change the names now and SyncDirectoryOf makes
// them durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/system_files.h"

namespace ctlsync::faults {

// The files of the one directory, by name and by number (a file's
// identity), each with its bytes now and its durable bytes.
struct Disk {
  struct File {
    std::string now;
    std::string durable;
  };
  std::map<std::uint64_t, File> files;
  std::map<std::string, std::uint64_t> names;
  std::map<std::string, std::uint64_t> durable_names;
  std::uint64_t next_file = 1;
  int starts = 0;  // how many runs have started on it: part of a new file's name

  // A durable new file under `name`.
  void Put(const std::string& name, const std::string& bytes);
  // `name` as a further durable name of the file `existing` names.
  void Link(const std::string& name, const std::string& existing);
  // The bytes now under `name`; program::kMissing when there is none.
  std::string Bytes(const std::string& name) const;
  // The names now, in byte order.
  std::vector<std::string> Names() const;
};

// What of the changes not yet made durable a cut leaves on the disk.
enum class CutLeaves {
  kNothing,     // a power cut on a disk that writes back nothing unsynced
  kNames,       // the names as they stand, file bytes only as synced (the
                // directory's changes reach the disk ahead of the data)
  kBytes,       // the bytes as they stand, names only as synced
  kEverything,  // all as it stands: the process killed, the system up
};

const char* CutLeavesName(CutLeaves leaves);

// The name beside `target` of the complete copy MakeComplete makes.
std::string CompleteCopyName(const std::string& target);

// What the directory lets the policy do with a finished file.
enum class Directory {
  kTakesNewEntries,  // beside its target, renamed over it
  kTakesNoNewEntry,  // none beside: written in place
  kRenameRefused,    // beside, but the rename cannot replace a target
};

// The directory, and how its file system reserves room.
struct Volume {
  Directory directory = Directory::kTakesNewEntries;
  // The reserve moves the end of the file out, so that readers see zeros
  // after the old bytes until the new ones are written over them (as
  // Windows does where it cannot allocate without).
  bool reserve_moves_end = false;
};

class PowerCutSystemFiles final : public SystemFiles {
 public:
  // On `disk`; the power is cut at the call numbered `cut_at` (counted from
  // 1 over every call but BytesWritten and the interrupts' holds, before it
  // has any effect), never when 0.
  PowerCutSystemFiles(Disk disk, Volume volume, std::size_t cut_at = 0,
                      CutLeaves leaves = CutLeaves::kNothing);

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override;
  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override;
  int ProbeTarget(const std::string& path, Target& target) override;
  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override;
  int Replace(const std::string& temporary, const std::string& target) override;
  void Remove(const std::string& temporary) override;
  int MakeComplete(const std::string& temporary, const std::string& target,
                   std::string& complete) override;
  int FindComplete(const std::string& target, std::string& complete) override;
  int SyncDirectoryOf(const std::string& path) override;
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override;
  bool SameFile(const std::string& first, const std::string& second) override;
  void HoldInterrupts() override { ++interrupts_held_; }
  void ReleaseInterrupts() override { --interrupts_held_; }

  // Cuts the power now, unless it is cut already.
  void CutPower();
  bool PowerIsOn() const { return !cut_; }
  // The disk as it stands; once the power is cut, as the next start finds it.
  const Disk& OnDisk() const { return disk_; }
  // The calls counted so far, by the primitive's name.
  const std::vector<std::string>& Calls() const { return calls_; }
  // Files and locks handed out and not yet destroyed.
  int LiveObjects() const { return live_objects_; }
  int InterruptsHeld() const { return interrupts_held_; }

 private:
  friend class MemoryFile;
  friend class MemoryLock;

  // Counts the call, cutting the power when it is the one; whether the
  // power is still on for it.
  bool Powered(const char* call);
  // The number of the file `name` names now; 0 when none does.
  std::uint64_t NumberOf(const std::string& name) const;
  int Open(const std::string& path, std::unique_ptr<SystemFile>& file);
  // The target `path` names, as OpenTarget and ProbeTarget find it.
  Target TargetOf(const std::string& path) const;

  Disk disk_;
  const Volume volume_;
  const std::size_t cut_at_;
  const CutLeaves leaves_;
  std::vector<std::string> calls_;
  bool cut_ = false;
  int created_ = 0;
  int live_objects_ = 0;
  int interrupts_held_ = 0;
};

}  // namespace ctlsync::faults
