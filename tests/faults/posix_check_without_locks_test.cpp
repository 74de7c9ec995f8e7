// Where no lock can be had (a file system without locks), a file that must
// be written in place or copied over is refused by the run, before anything changes, and
// by the check alike, with the same report and detail line: the check asks
// whether the run would write the file in place, and whether it would hold
// the lock, rather than opening anything for writing. In process, over the
// policy and the real primitives, with the locks taken away.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "services/failure.h"
#include "services/system_files.h"
#include "tests/faults/faulty_system_files.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "updater/check.h"
#include "updater/updater.h"

namespace ctlsync::faults {
namespace {

const std::string kControl = "A APPLICATION APPUNO\r\nF QDETIN     D:QDETSINP\r\n";
const std::string kScratch = "OLD SCRATCH\r\n";
constexpr std::string_view kStartLines = "Updating file names in control file ......\r\n\r\n";

struct Ended {
  int status;
  std::string output;
  std::string error;
};

// A run, or with `check` a check, in `directory` without locks.
Ended RunWithoutLocks(const program::TempDir& directory, bool check) {
  const program::InDirectory in_directory(directory.path());
  NoLockSystemFiles no_lock(TheSystemFiles());
  ReplacingFileSystem files(no_lock);
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment;
  int status = 0;
  if (check) {
    status = CheckControlFile({files, console, environment});
  } else {
    RunServices services({files, console, environment});
    status = RunUpdater(services, StartLines::kShown);
  }
  return {status, console.Output(), console.StandardError()};
}

// Both refuse, with the same report and detail line, and control.fle does
// not change; control.tmp holds `scratch` (the first pass's, where only the
// rewrite pass is refused).
void ExpectBothRefuse(const program::TempDir& directory, const std::string& scratch = kScratch) {
  const Ended check = RunWithoutLocks(directory, true);
  EXPECT_EQ(check.status, kPathFileAccessError) << check.output << check.error;
  EXPECT_EQ(check.output, "");
  const Ended run = RunWithoutLocks(directory, false);
  EXPECT_EQ(run.status, kPathFileAccessError) << run.output;
  ASSERT_TRUE(run.output.starts_with(kStartLines)) << run.output;
  EXPECT_EQ(check.error, run.output.substr(kStartLines.size()) + run.error);
  EXPECT_EQ(directory.Read("control.fle"), kControl);
  EXPECT_EQ(directory.Read("control.tmp"), scratch);
}

// control.fle has a second name, so the run copies over it.
TEST(CheckWithoutLocks, RefusesAFileCopiedOverForItsSecondNameAsTheRunDoes) {
  const program::TempDir directory;
  directory.Write("control.fle", kControl);
  directory.Write("control.tmp", kScratch);
  ASSERT_EQ(link(directory.Path("control.fle").c_str(), directory.Path("other.fle").c_str()), 0);
  ExpectBothRefuse(directory, "A APPLICATION APPUNO\r\n");
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp", "other.fle"}));
  EXPECT_EQ(directory.Read("other.fle"), kControl);
}

// control.tmp, the run's own scratch file, has a second name: it is replaced
// beside, which needs no lock, and the other name keeps its bytes.
TEST(CheckWithoutLocks, LetsAScratchFileOfTwoNamesBeReplacedBesideAsTheRunDoes) {
  const program::TempDir directory;
  directory.Write("control.fle", kControl);
  directory.Write("control.tmp", kScratch);
  ASSERT_EQ(link(directory.Path("control.tmp").c_str(), directory.Path("other.tmp").c_str()), 0);
  EXPECT_EQ(RunWithoutLocks(directory, true).status, kCheckWouldChange);
  EXPECT_EQ(directory.Read("control.tmp"), kScratch);
  EXPECT_EQ(RunWithoutLocks(directory, false).status, 0);
  EXPECT_EQ(directory.Read("control.tmp"), "A APPLICATION APPUNO\r\n");
  EXPECT_EQ(directory.Read("other.tmp"), kScratch);
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp", "other.tmp"}));
}

// control.tmp is a file mounted on its own, which the rename cannot replace,
// so the run copies over it.
TEST(CheckWithoutLocks, RefusesAFileCopiedOverAsTheRunDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a bind mount), as CI has";
  const program::TempDir store;
  store.Write("real.tmp", kScratch);
  const program::TempDir directory;
  directory.Write("control.fle", kControl);
  directory.Write("control.tmp", "");
  ASSERT_EQ(mount(store.Path("real.tmp").c_str(), directory.Path("control.tmp").c_str(), nullptr,
                  MS_BIND, nullptr),
            0);
  ExpectBothRefuse(directory);
  EXPECT_EQ(umount2(directory.Path("control.tmp").c_str(), MNT_DETACH), 0);
  EXPECT_EQ(store.Read("real.tmp"), kScratch);
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A file the run replaces beside needs no lock: both go through.
TEST(CheckWithoutLocks, LetsAFileReplacedBesideGoThroughAsTheRunDoes) {
  const program::TempDir directory;
  directory.Write("control.fle", kControl);
  directory.Write("control.tmp", kScratch);
  EXPECT_EQ(RunWithoutLocks(directory, true).status, kCheckWouldChange);
  EXPECT_EQ(RunWithoutLocks(directory, false).status, 0);
}

}  // namespace
}  // namespace ctlsync::faults
