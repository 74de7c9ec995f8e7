// Two names of one file are one file. A control.tmp that is a hard link or a
// symbolic link of control.fle is refused when the first pass opens it for
// writing, as opening one file twice is ("File already open"), before
// anything is written; the check gives the same answer from the same place.
// Portable: under wine the links are the Unix ones, which the Windows build
// sees as the one file they are.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

enum class Link { kHard, kSymbolic, kSymbolicToSymbolic };

struct SecondNameCase {
  const char* name;
  Link link;
};

void PrintTo(const SecondNameCase& c, std::ostream* out) { *out << c.name; }

const SecondNameCase kSecondNameCases[] = {
    {"hard_link", Link::kHard},
    {"symbolic_link", Link::kSymbolic},
    {"symbolic_link_to_a_symbolic_link", Link::kSymbolicToSymbolic},
};

// The entries of the directory with what each holds or, for a symbolic link,
// where it points; a hard link shows its count of names.
std::vector<std::string> StateOf(const TempDir& dir) {
  std::vector<std::string> state;
  for (const std::string& name : dir.Entries()) {
    struct stat status {};
    EXPECT_EQ(lstat(dir.Path(name).c_str(), &status), 0) << name;
    if (S_ISLNK(status.st_mode)) {
      char points_to[256] = {};
      EXPECT_GT(readlink(dir.Path(name).c_str(), points_to, sizeof points_to - 1), 0) << name;
      state.push_back(name + " -> " + points_to);
    } else {
      state.push_back(name + " (" + std::to_string(status.st_nlink) + " names): " + Visible(dir.Read(name)));
    }
  }
  return state;
}

class ScratchFileAsSecondName : public testing::TestWithParam<SecondNameCase> {};

TEST_P(ScratchFileAsSecondName, IsRefusedAsAFileAlreadyOpenByTheRunAndTheCheck) {
  TempDir dir;
  dir.Write("control.fle", Lines({"  A APPLICATION APPUNO", "F QDETIN     D:QDETSINP", "x comment"}));
  switch (GetParam().link) {
    case Link::kHard:
      ASSERT_EQ(link(dir.Path("control.fle").c_str(), dir.Path("control.tmp").c_str()), 0);
      break;
    case Link::kSymbolic:
      ASSERT_EQ(symlink("control.fle", dir.Path("control.tmp").c_str()), 0);
      break;
    case Link::kSymbolicToSymbolic:
      ASSERT_EQ(symlink(dir.Path("control.fle").c_str(), dir.Path("middle").c_str()), 0);
      ASSERT_EQ(symlink("middle", dir.Path("control.tmp").c_str()), 0);
      break;
  }
  const std::vector<std::string> before = StateOf(dir);

  // The check's report and its detail go to standard error, the run's report
  // to standard output, its detail beside it.
  const std::string detail = DetailLine("control.tmp", "cannot create", "it is another name of control.fle");
  const Outcome check = RunProgram(dir.path(), {.arguments = {"--check"}, .capture_standard_error = true});
  EXPECT_TRUE(check.ExitedWith(55)) << Describe(check) << "\n" << Visible(check.error);
  EXPECT_EQ(check.output, "");
  const std::string location = ReportedLocation(check.error, "", "File already open", detail);
  EXPECT_NE(location, "") << Visible(check.error);
  EXPECT_EQ(StateOf(dir), before) << "after the check";

  const Outcome run = RunProgram(dir.path(), {.capture_standard_error = true});
  EXPECT_TRUE(run.ExitedWith(55)) << Describe(run) << "\n" << Visible(run.output);
  EXPECT_EQ(ReportedLocation(run.output, kStartLines, "File already open"), location)
      << Visible(run.output);
  EXPECT_EQ(Visible(run.error), Visible(detail));
  EXPECT_EQ(StateOf(dir), before) << "after the run";
}

INSTANTIATE_TEST_SUITE_P(Links, ScratchFileAsSecondName, testing::ValuesIn(kSecondNameCases),
                         [](const testing::TestParamInfo<SecondNameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ctlsync::program
