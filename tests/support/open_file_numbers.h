// How many file numbers of a run's text files still hold a file: after a
// run, whichever way it ended, none may.
#pragma once

#include "services/failure.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync::test_support {

// The end test raises "Bad file name or number" for a free number.
inline int OpenFileNumbers(TextFiles& files) {
  int open = 0;
  for (int number = 1; number <= kMaxFileNumber; ++number)
    if (FailureNumberOf([&] { AtEnd(files, number); }) != kBadFileNameOrNumber) ++open;
  return open;
}

}  // namespace ctlsync::test_support
