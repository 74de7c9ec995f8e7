// The check of the control file in a folder (`ctlsync --check` there), over
// the system's own platform, with the stand-ins that `replace` puts into the
// table of system calls for the check alone.
#pragma once

#include <string>

#include "services/platform.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"
#include "updater/check.h"

namespace ctlsync {

struct Checked {
  int status = 0;
  std::string shown;  // standard output and standard error, for a failed expectation's message
};

template <typename Replace>
Checked CheckIn(const std::string& folder, Replace replace) {
  const program::InDirectory inside(folder);
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment;
  Checked checked;
  {
    const ReplacedCalls replaced;
    replace();
    checked.status = CheckControlFile({SystemPlatform().files, console, environment});
  }
  checked.shown = console.Output() + console.StandardError();
  return checked;
}

inline Checked CheckIn(const std::string& folder) {
  return CheckIn(folder, [] {});
}

}  // namespace ctlsync
