// How many file numbers of a run's text files still hold a file: after a
// run, whichever way it ended, none may.
#pragma once

#include "services/failure.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync::test_support {

// Every number probed: the end test raises "Bad file name or number" for a
// free one. (TextFiles::OpenCount gives the same without 255 failures; a
// unit test holds the two together.)
inline int ProbedOpenFileNumbers(TextFiles& files) {
  int open = 0;
  for (int number = 1; number <= kMaxFileNumber; ++number)
    if (FailureNumberOf([&] { AtEnd(files, number); }) != kBadFileNameOrNumber) ++open;
  return open;
}

inline int OpenFileNumbers(const TextFiles& files) { return files.OpenCount(); }

}  // namespace ctlsync::test_support
