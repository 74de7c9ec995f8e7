// The updater's whole run, from start-up to the normal end or the failure
// report.
#pragma once

#include "services/platform.h"
#include "services/text_files.h"

namespace ctlsync {

// What a run stands on, built from the platform: its console and
// environment, and its text files on the platform's file system.
struct RunServices {
  explicit RunServices(const Platform& platform)
      : console(platform.console),
        environment(platform.environment),
        files(platform.files, &platform.console) {}

  Console& console;
  Environment& environment;
  TextFiles files;
};

// Whether the run shows that it starts: the check shows nothing of the run
// but its failure report.
enum class StartLines { kShown, kLeftOut };

// Updates the control file in the current directory with `services` and
// gives the run's exit status: 0 after the normal end, the failure's number
// after a failure report. Every file is closed when it returns.
int RunUpdater(RunServices& services, StartLines start_lines);

// The same on `platform`, with the start lines.
int RunUpdater(const Platform& platform);

}  // namespace ctlsync
