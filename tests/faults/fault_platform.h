// A platform for the fault runner: it passes every call to the real one,
// counts the file calls, makes the planned ones fail through a system-call
// fault, keeps track of the handles, and at the end of the process writes
// what it saw to a report file for the sweep tests.
#pragma once

#include <set>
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

class FaultPlatform final : public Platform {
 public:
  FaultPlatform(Platform& system, std::vector<PlannedFault> plan, std::string report_path);

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, Handle& handle) override;
  int OpenForWriting(const std::string& path, Handle& handle) override;
  bool WritesInPlace(Handle handle) override;
  int Read(Handle handle, std::span<char> buffer, std::size_t& count) override;
  int Write(Handle handle, std::span<const char> bytes) override;
  int Cut(Handle handle) override;
  int CloseReading(Handle handle) override;
  int CommitWriting(Handle handle) override;
  void AbandonWriting(Handle handle) override;

  bool StandardInputIsConsole() override { return system_.StandardInputIsConsole(); }
  bool StandardOutputIsConsole() override { return system_.StandardOutputIsConsole(); }
  void SetDisplayColours(int foreground, int background) override {
    system_.SetDisplayColours(foreground, background);
  }
  void ClearDisplay() override { system_.ClearDisplay(); }
  void WriteDisplay(std::string_view text) override { system_.WriteDisplay(text); }
  void WriteStandardOutput(std::string_view bytes) override { system_.WriteStandardOutput(bytes); }
  void WaitForKeyPress(std::chrono::milliseconds pause) override { system_.WaitForKeyPress(pause); }
  std::vector<std::string> EnvironmentEntries() override { return system_.EnvironmentEntries(); }

  // Writes the report, then ends the process as the real platform does.
  [[noreturn]] void EndProcess(int status) override;

 private:
  // Counts the call and, when it is the planned one, arms its fault around it.
  template <typename Action>
  auto Counted(Call call, Action action);
  // A call on a handle that is not open is recorded; the call still goes on.
  void CheckHandle(Handle handle);
  void Released(Handle handle);

  Platform& system_;
  std::vector<PlannedFault> plan_;
  std::string report_path_;
  std::vector<std::string> open_descriptors_at_start_;
  std::vector<Call> calls_;
  std::set<Handle> open_handles_;
  int unmet_faults_ = 0;
  int unmet_second_steps_ = 0;  // the first system call failed, the second never came
  int misplaced_faults_ = 0;
  int unknown_handles_ = 0;
  bool ended_ = false;
};

}  // namespace ctlsync::faults
