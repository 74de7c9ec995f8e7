// The check: the update run, with every step and rule of its own but the
// start lines, on a file system that keeps what it writes in memory,
// followed by the diff of the control file against the one the run would
// have written. Standard output gets the diff alone; the failure report of
// a check that fails goes to standard error, and no key is waited for.
#pragma once

#include "services/platform.h"

namespace ctlsync {

inline constexpr int kCheckUpToDate = 0;
inline constexpr int kCheckWouldChange = 1;

// Checks the control file in the current directory on `platform` and gives
// the exit status: kCheckUpToDate when a run would write the control file
// with the bytes it has now, kCheckWouldChange (after printing the diff)
// when it would write other bytes, and the failure's number when the run
// would fail. Nothing on disk is created, written or removed. The scratch
// file does not count: every run makes it anew.
int CheckControlFile(const Platform& platform);

}  // namespace ctlsync
