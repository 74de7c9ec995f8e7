// ctlsync_fault_run: the whole updater run of ctlsync over the fault file
// system. CTLSYNC_FAULTS plans the faults ("5:read-eio,9:close-reading-eio":
// the 5th and the 9th file call fail so), none when it is empty or unset;
// the report of what the run met goes to the file CTLSYNC_FAULT_REPORT names.
#include <cstdio>
#include <cstdlib>

#include "services/platform.h"
#include "tests/faults/fault_platform.h"
#include "tests/support/open_file_numbers.h"
#include "updater/updater.h"

int main() {
  using namespace ctlsync;
  const char* plan_text = std::getenv("CTLSYNC_FAULTS");
  const char* report_path = std::getenv("CTLSYNC_FAULT_REPORT");
  std::vector<faults::PlannedFault> plan;
  if (!faults::ParsePlan(plan_text == nullptr ? "" : plan_text, plan)) {
    std::fprintf(stderr, "ctlsync_fault_run: bad CTLSYNC_FAULTS \"%s\"\n", plan_text);
    return 100;
  }
  const Platform system = SystemPlatform();
  faults::FaultFileSystem files(system.files, std::move(plan));
  RunServices services({files, system.console, system.environment});
  const int status = RunUpdater(services, StartLines::kShown);
  if (report_path != nullptr)
    files.WriteReport(report_path, status, test_support::OpenFileNumbers(services.files));
  return status;
}
