/*
 * Runs the start-up and the two passes on one shared run state, and turns a failure thrown on the
 * way into a report and an exit status.
 */
#include "updater/updater.h"

#include <new>

#include "services/out_of_memory.h"
#include "services/run_end.h"
#include "services/text_files.h"
#include "updater/rewrite_pass.h"
#include "updater/update_run.h"

namespace ctlsync {

int RunUpdater(RunServices& services, StartLines start_lines) {
  EndOfRunList end_of_run(services.console);
  end_of_run.Register(services.files);
  RunState run;
  const MemoryReserve reserve;
  if (!reserve.Held()) return FailureReport(Failure{kOutOfMemory, Location::current()}, end_of_run);
  try {
    // The prefix is chosen either way, since the rewrite pass needs it even without start lines.
    if (start_lines == StartLines::kShown) StartUp(services.console, services.environment, run);
    else ChooseDataDirectoryPrefix(services.environment, run);
    // Fills the scratch file and the drive prefixes that the rewrite pass reads, so it must come
    // first.
    FirstPass(services.files, run);
    RewritePass(services.files, run);
    return NormalEnd(end_of_run);
  } catch (const Failure& failure) {
    return FailureReport(failure, end_of_run);
  } catch (const std::bad_alloc&) {
    // Noted where the allocation failed; a string otherwise.
    return FailureReport(TakeOutOfMemory(Failure{kOutOfStringSpace, Location::current()}), end_of_run);
  }
}

int RunUpdater(const Platform& platform) {
  RunServices services(platform);
  return RunUpdater(services, StartLines::kShown);
}

}  // namespace ctlsync
