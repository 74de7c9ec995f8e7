#include "services/run_end.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/console.h"
#include "services/platform.h"

namespace ctlsync {

namespace {

// The module name the report shows: seven letters and a blank.
constexpr std::string_view kModuleName = "CTLSYNC ";
constexpr std::chrono::milliseconds kPauseBeforeKeyWait{250};

std::vector<EndOfRunAction>& EndOfRunActions() {
  static std::vector<EndOfRunAction> actions;
  return actions;
}

void PrintReportLines(const Failure& failure) {
  std::string report = "\r\n";
  report.append(FailureMessage(failure.number));
  report.append(" in ").append("module ").append(kModuleName).append(" at address ");
  report.append(FormatLocation(failure.location)).append("\r\n");
  PrintToStandardOutput(report);
}

[[noreturn]] void EndProcess(int status) {
  ActivePlatform().EndProcess(status);
  std::abort();  // not reached: the platform ends the process
}

}  // namespace

void RegisterEndOfRunAction(EndOfRunAction action) {
  EndOfRunActions().push_back(std::move(action));
}

void NormalEnd(const Location& location) {
  try {
    for (const EndOfRunAction& action : EndOfRunActions())
      action(RunEnding::kNormal, location);
  } catch (const Failure& failure) {
    FailureReport(failure);
  }
  EndProcess(0);
}

void FailureReport(const Failure& failure) {
  PrintReportLines(failure);
  for (const EndOfRunAction& action : EndOfRunActions()) {
    for (;;) {
      try {
        action(RunEnding::kFailure, failure.location);
        break;
      } catch (const Failure& second) {
        PrintReportLines(second);  // the action freed what failed; run it on
      }
    }
  }
  Platform& platform = ActivePlatform();
  if (platform.StandardInputIsConsole() && platform.StandardOutputIsConsole()) {
    platform.WriteDisplay("\r\nHit any key to return to system");
    platform.WaitForKeyPress(kPauseBeforeKeyWait);
    platform.WriteDisplay("\r\n");
  }
  EndProcess(failure.number);
}

}  // namespace ctlsync
