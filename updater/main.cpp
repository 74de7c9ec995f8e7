// ctlsync brings "control.fle" in the current directory up to date. Started
// with no arguments it does just that; its options print the usage text or
// the version, or check what a run would change (updater/command_line.h).
// DD_DIR is its only setting.
#include <string_view>
#include <vector>

#include "services/console.h"
#include "services/platform.h"
#include "updater/check.h"
#include "updater/command_line.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  using namespace ctlsync;
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (RequestOf(arguments)) {
    case Request::kHelp:
      PrintToStandardOutput(UsageText());
      return 0;
    case Request::kVersion:
      PrintToStandardOutput(VersionLine());
      return 0;
    case Request::kCheck:
      return CheckControlFile(SystemPlatform());
    case Request::kRun:
      break;
  }
  return RunUpdater(SystemPlatform());
}
