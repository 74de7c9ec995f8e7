// The two passes of a run over `directory` as the updater makes them, with
// text files of the system's own platform: control.fle copied to
// control.tmp, then control.tmp copied back with "!" after each line, so
// that the files show which pass wrote them. The failure number a pass
// raises, 0 when none.
#pragma once

#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"

namespace ctlsync {

inline int RunTwoPasses(const program::TempDir& directory) {
  TextFiles files{SystemPlatform().files};
  return test_support::FailureNumberOf([&] {
    OpenForReading(files, directory.Path("control.fle"), 1);
    OpenForWriting(files, directory.Path("control.tmp"), 2, FileRole::kScratch);
    RunPass(files, 1, 2, [](LineReader& in, LineWriter& out) {
      while (!AtEnd(in)) WriteLine(out, {ReadLine(in)});
    });
    CloseAll(files);
    OpenForReading(files, directory.Path("control.tmp"), 1);
    OpenForWriting(files, directory.Path("control.fle"), 2, FileRole::kShared);
    RunPass(files, 1, 2, [](LineReader& in, LineWriter& out) {
      while (!AtEnd(in)) WriteLine(out, {ReadLine(in), "!"});
    });
    CloseAll(files);
  });
}

}  // namespace ctlsync
