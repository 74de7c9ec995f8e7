// The updater's whole run, from start-up to the normal end or the failure
// report. It never returns.
#pragma once

namespace ctlsync {

[[noreturn]] void RunUpdater();

}  // namespace ctlsync
