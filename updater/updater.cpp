#include "updater/updater.h"

#include <cstdlib>
#include <new>

#include "services/run_end.h"
#include "services/text_files.h"
#include "updater/rewrite_pass.h"
#include "updater/update_run.h"

namespace ctlsync {

void RunUpdater() {
  RegisterCloseAllAtEndOfRun();
  UpdateControlFile();
  std::abort();  // not reached: both ways out end the process
}

void UpdateControlFile() {
  try {
    RunState run;
    StartUp(run);
    FirstPass(run);
    RewritePass(run);
  } catch (const Failure& failure) {
    FailureReport(failure);
  } catch (const std::bad_alloc&) {
    FailureReport(Failure{kOutOfStringSpace, Location::current()});
  }
}

}  // namespace ctlsync
