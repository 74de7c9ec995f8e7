// ctlsync brings "control.fle" in the current directory up to date. Started
// with no arguments it does just that; its options print the usage text or
// the version, or check what a run would change, and any other argument is
// refused (updater/command_line.h). DD_DIR is its only setting.
#include <span>

#include "services/console.h"
#include "services/platform.h"
#include "services/program_arguments.h"
#include "updater/check.h"
#include "updater/command_line.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  using namespace ctlsync;
  const std::span<const char* const> arguments = ProgramArguments(argc, argv);
  const Platform system = SystemPlatform();
  const Request request = RequestOf(arguments);
  switch (request.action) {
    case Action::kRefuse:
      PrintToStandardError(system.console, UnknownArgumentLine(request.unknown_argument));
      return kUnknownArgumentStatus;
    case Action::kHelp:
      PrintToStandardOutput(system.console, UsageText());
      return 0;
    case Action::kVersion:
      PrintToStandardOutput(system.console, VersionLine());
      return 0;
    case Action::kCheck:
      return CheckControlFile(system);
    case Action::kRun:
      break;
  }
  const int status = RunUpdater(system);
  RestoreScreen(system.console);  // the shell's prompt in the terminal's own colours
  return status;
}
