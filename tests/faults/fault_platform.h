// The file system of the fault runner: it passes every call to the real one,
// counts the calls of the files' lives, makes the planned ones fail through
// a system-call fault, and tells at the end what it saw.
#pragma once

#include <string>
#include <vector>

#include "services/platform.h"
#include "tests/faults/fault_kinds.h"

namespace ctlsync::faults {

struct PlannedFault {
  int call_number;  // counted from 1 over the file calls of the run
  const FaultKind* kind;
};

// Parses "5:read-eio,9:close-reading-eio"; false on anything else.
bool ParsePlan(const std::string& text, std::vector<PlannedFault>& plan);

class FaultFileSystem final : public ForwardingFileSystem {
 public:
  FaultFileSystem(FileSystem& system, std::vector<PlannedFault> plan);

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override;
  int OpenForWriting(const std::string& path, const std::string& model,
                     std::unique_ptr<OutputFile>& file) override;

  // Counts the call and, when it is the planned one, arms its fault around it.
  template <typename Action>
  auto Counted(Call call, Action action);

  // Writes what the run met to `path`: "key value" lines.
  void WriteReport(const std::string& path, int status, int open_numbers);

 private:
  friend class CountedInputFile;
  friend class CountedOutputFile;

  std::vector<PlannedFault> plan_;
  std::vector<std::string> open_descriptors_at_start_;
  std::vector<Call> calls_;
  int open_files_ = 0;
  int unmet_faults_ = 0;
  int unmet_second_steps_ = 0;  // the first system call failed, the second never came
  int misplaced_faults_ = 0;
};

}  // namespace ctlsync::faults
