// Doubles of the file primitives under the write policy, for the in-process
// fault sweep: the faulty primitives count every call that can fail and make
// the planned ones fail; the refusing ones give a standing refusal that the
// policy gets round. Both pass everything else on to the primitives below.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/system_files.h"
#include "tests/faults/primitive_faults.h"

namespace ctlsync::faults {

struct PlannedPrimitiveFault {
  std::size_t call_number;  // counted from 1 over the calls of the run
  const PrimitiveFault* fault;
};

class FaultySystemFiles final : public ForwardingSystemFiles {
 public:
  FaultySystemFiles(SystemFiles& next, std::vector<PlannedPrimitiveFault> plan)
      : ForwardingSystemFiles(next), plan_(std::move(plan)) {}

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override;
  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override;
  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override;
  int Replace(const std::string& temporary, const std::string& target) override;
  int MakeComplete(const std::string& temporary, const std::string& target, std::string& complete) override;
  int FindComplete(const std::string& target, std::string& complete) override;
  int SyncDirectoryOf(const std::string& path) override;
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override;
  void HoldInterrupts() override;
  void ReleaseInterrupts() override;

  // The calls so far, in order.
  const std::vector<Primitive>& Calls() const { return calls_; }
  // Files and locks handed out and not yet destroyed.
  int LiveObjects() const { return live_objects_; }
  // Holds of the interrupts not yet released.
  int UnreleasedInterruptHolds() const { return interrupts_held_; }
  // Planned faults whose call never came, or came as another primitive.
  int UnmetFaults() const { return static_cast<int>(plan_.size()) - met_faults_; }

 private:
  friend class FaultyFile;
  friend class CountedLock;

  // Counts the call; the planned fault when this is its call, else nullptr.
  const PrimitiveFault* FaultOf(Primitive primitive);
  // The call's failure when it is planned to fail, otherwise what `call` gives.
  template <typename Call>
  int Faulted(Primitive primitive, Call call);
  void Wrap(std::unique_ptr<SystemFile>& file, Primitive close);

  std::vector<PlannedPrimitiveFault> plan_;
  std::vector<Primitive> calls_;
  std::set<std::string> temporaries_;  // made by CreateBeside or MakeComplete: a copy reads them
  int met_faults_ = 0;
  int live_objects_ = 0;
  int interrupts_held_ = 0;
};

// A directory that takes no new entry: every file is written in place.
class NoNewEntrySystemFiles final : public ForwardingSystemFiles {
 public:
  using ForwardingSystemFiles::ForwardingSystemFiles;
  int CreateBeside(const std::string&, std::unique_ptr<SystemFile>&, std::string&) override {
    return kNoNewEntry;
  }
};

// A file system without locks: no run ever holds one.
class NoLockSystemFiles final : public ForwardingSystemFiles {
 public:
  using ForwardingSystemFiles::ForwardingSystemFiles;
  int LockFile(const std::string&, LockWait, std::unique_ptr<FileLock>&, LockHolder&) override {
    return kSucceeded;
  }
};

// Targets the rename cannot replace (each a file mounted on its own, say):
// every finished file is copied over its target.
class NotReplaceableSystemFiles final : public ForwardingSystemFiles {
 public:
  using ForwardingSystemFiles::ForwardingSystemFiles;
  int Replace(const std::string&, const std::string&) override { return kNotReplaceable; }
};

}  // namespace ctlsync::faults
