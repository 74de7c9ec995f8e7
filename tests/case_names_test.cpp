// Names on a case-sensitive file system, where "control.fle" and
// "CONTROL.FLE" can stand side by side: the entry of exactly the name is
// taken first, otherwise the first in byte order of those equal to it
// ignoring case; every other entry stays as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

using Files = std::map<std::string, std::string>;

TEST(CaseSensitiveNames, TheExactNameIsTakenBeforeOthersOfAnotherCase) {
  TempDir dir;
  dir.Write("CONTROL.FLE", Lines({"A UPPER"}));
  dir.Write("control.fle", Lines({"A LOWER"}));
  dir.Write("CONTROL.TMP", Lines({"OLD UPPER"}));
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(dir.Files(), (Files{{"CONTROL.FLE", Lines({"A UPPER"})},
                                {"CONTROL.TMP", Lines({"A LOWER"})},
                                {"control.fle", Lines({"A LOWER"}) + Table()}}));
}

TEST(CaseSensitiveNames, OfSeveralOtherSpellingsTheFirstInByteOrderIsTaken) {
  TempDir dir;
  dir.Write("Control.Fle", Lines({"A MIXED"}));
  dir.Write("CONTROL.FLE", Lines({"A UPPER"}));
  dir.Write("control.FLE", Lines({"A LOWER STEM"}));
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(dir.Files(), (Files{{"CONTROL.FLE", Lines({"A UPPER"}) + Table()},
                                {"Control.Fle", Lines({"A MIXED"})},
                                {"control.FLE", Lines({"A LOWER STEM"})},
                                {"control.tmp", Lines({"A UPPER"})}}));
}

}  // namespace
}  // namespace ctlsync::program
