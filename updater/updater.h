// The updater's whole run, from start-up to the normal end or the failure
// report.
#pragma once

namespace ctlsync {

// Registers the services' end-of-run actions, then updates the control file.
// It never returns.
[[noreturn]] void RunUpdater();

// The run's steps, with every failure going to the failure report. The end
// of the run ends the process, so it returns only where a test build's
// platform makes the end of the process something else.
void UpdateControlFile();

}  // namespace ctlsync
