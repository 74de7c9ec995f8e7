// The updater's whole run, from start-up to the normal end or the failure
// report.
#pragma once

#include "services/platform.h"

namespace ctlsync {

// Updates the control file in the current directory on `platform` and gives
// the run's exit status: 0 after the normal end, the failure's number after
// a failure report.
int RunUpdater(const Platform& platform);

}  // namespace ctlsync
