#include "updater/updater.h"

#include <new>

#include "services/out_of_memory.h"
#include "services/run_end.h"
#include "services/text_files.h"
#include "updater/rewrite_pass.h"
#include "updater/update_run.h"

namespace ctlsync {

int RunUpdater(const Platform& platform) {
  const PlatformInUse in_use(platform);
  EndOfRunList end_of_run;
  RegisterCloseAllAtEndOfRun(end_of_run);
  const MemoryReserve reserve;
  if (!reserve.Held()) return FailureReport(Failure{kOutOfMemory, Location::current()}, end_of_run);
  try {
    RunState run;
    StartUp(run);
    FirstPass(run);
    RewritePass(run);
    return NormalEnd(end_of_run);
  } catch (const Failure& failure) {
    return FailureReport(failure, end_of_run);
  } catch (const std::bad_alloc&) {
    // Noted where the allocation failed; a string otherwise.
    return FailureReport(TakeOutOfMemory(Failure{kOutOfStringSpace, Location::current()}), end_of_run);
  }
}

}  // namespace ctlsync
