// Real faults of real file systems under whole runs: a directory where a file
// should be, a read-only file for an unprivileged user, a full tmpfs in each
// pass, a read-only mount, standard output that refuses every byte, a
// symbolic link, and a directory that takes no new entry. After each run the
// directory holds exactly the files it must, so a temporary file left behind
// fails the case as well. Mounting and changing users need root, as in CI.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

using Files = std::map<std::string, std::string>;

// A control file with records of every kind, and what a run makes of it.
const std::string kControl = Lines({"A APPLICATION APPUNO", "F QDETIN     D:QDETSINP", "  B BATCH  ",
                                    "F OLDNAM     OLD.DAT", "x comment"});
const std::string kScratch = Lines({"A APPLICATION APPUNO", "  B BATCH  ", "x comment"});
const std::string kRewritten =
    Lines({"A APPLICATION APPUNO", "B BATCH"}) + Table({"F QDETIN     D:QDETSINP"});

Invocation AsUnprivilegedUser() {
  return {.program = ProgramForUnprivilegedUser(ChosenProgram()), .in_child = BecomeUnprivilegedUser};
}

bool Reports(const Outcome& outcome, std::string_view message) {
  return !ReportedLocation(outcome.output, kStartLines, message).empty();
}

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::vector<std::string> Names(const Files& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

void ExpectFiles(const std::string& directory, const Files& files) {
  ASSERT_EQ(DirectoryEntries(directory), Names(files)) << directory;
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(Visible(ReadWholeFile(directory + "/" + name)), Visible(bytes)) << name;
}

// ---- Directories where files should be ------------------------------------

TEST(RealFault, ControlFileThatIsADirectoryStopsTheRunBeforeTheScratchFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("control.fle").c_str(), 0755), 0);
  dir.Write("control.tmp", Lines({"OLD SCRATCH"}));
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_EQ(dir.Read("control.tmp"), Lines({"OLD SCRATCH"}));
  EXPECT_EQ(DirectoryEntries(dir.Path("control.fle")), std::vector<std::string>{});
}

TEST(RealFault, ScratchFileThatIsADirectoryLeavesTheControlFileUnchanged) {
  TempDir dir;
  dir.Write("control.fle", kControl);
  ASSERT_EQ(mkdir(dir.Path("control.tmp").c_str(), 0755), 0);
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_EQ(dir.Read("control.fle"), kControl);
  EXPECT_EQ(DirectoryEntries(dir.Path("control.tmp")), std::vector<std::string>{});
}

// ---- Permissions ------------------------------------------------------------

TEST(RealFault, ReadOnlyControlFileForAnUnprivilegedUserIsRefusedInTheRewritePass) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  dir.Write("control.fle", kControl);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0444), 0);
  const Outcome outcome = RunProgram(dir.path(), AsUnprivilegedUser());
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  ExpectFiles(dir.path(), {{"control.fle", kControl}, {"control.tmp", kScratch}});
  EXPECT_EQ(StatusOf(dir.Path("control.fle")).st_mode & 07777, 0444u);
}

TEST(RealFault, DirectoryRefusingNewEntriesIsWrittenInPlace) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  TempDir dir;
  dir.Write("control.fle", kControl);
  dir.Write("control.tmp", Lines({"OLD SCRATCH", "OLD SECOND LINE"}));
  for (const char* name : {"control.fle", "control.tmp"})
    ASSERT_EQ(chmod(dir.Path(name).c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const Outcome outcome = RunProgram(dir.path(), AsUnprivilegedUser());
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
  EXPECT_EQ(outcome.output, kStartLines);
  ExpectFiles(dir.path(), {{"control.fle", kRewritten}, {"control.tmp", kScratch}});
}

TEST(RealFault, DirectoryRefusingNewEntriesCannotTakeANewScratchFile) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  TempDir dir;
  dir.Write("control.fle", kControl);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const Outcome outcome = RunProgram(dir.path(), AsUnprivilegedUser());
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  ExpectFiles(dir.path(), {{"control.fle", kControl}});
}

// ---- A symbolic link -------------------------------------------------------

TEST(RealFault, SymbolicLinkStaysALinkAndItsTargetKeepsModeAndOwner) {
  CTLSYNC_REQUIRE_ROOT("give the file to user 65534");
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("stored").c_str(), 0755), 0);
  dir.Write("stored/real.fle", kControl);
  ASSERT_EQ(chown(dir.Path("stored/real.fle").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(chmod(dir.Path("stored/real.fle").c_str(), 0640), 0);
  ASSERT_EQ(symlink("stored/real.fle", dir.Path("control.fle").c_str()), 0);
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
  const struct stat link = StatusOf(dir.Path("control.fle"));
  ASSERT_TRUE(S_ISLNK(link.st_mode));
  char points_to[256] = {};
  ASSERT_GT(readlink(dir.Path("control.fle").c_str(), points_to, sizeof points_to - 1), 0);
  EXPECT_STREQ(points_to, "stored/real.fle");
  const struct stat target = StatusOf(dir.Path("stored/real.fle"));
  EXPECT_EQ(target.st_mode & 07777, 0640u);
  EXPECT_EQ(target.st_uid, kUnprivilegedId);
  EXPECT_EQ(target.st_gid, kUnprivilegedId);
  ExpectFiles(dir.Path("stored"), {{"real.fle", kRewritten}});
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp", "stored"}));
  EXPECT_EQ(dir.Read("control.tmp"), kScratch);
}

// ---- A small tmpfs ---------------------------------------------------------

// A tmpfs of its own for a test, unmounted whatever the test's end.
class SmallDisk : public testing::Test {
 protected:
  void SetUp() override {
    CTLSYNC_REQUIRE_ROOT("mount a small tmpfs");
    mount_point_ = dir_.Path("disk");
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(umount2(mount_point_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  std::string Path(const std::string& name) const { return mount_point_ + "/" + name; }

  // Fills the disk with the file "filler" until `pages` pages are free.
  void LeaveFreePages(unsigned long pages) {
    struct statvfs disk {};
    ASSERT_EQ(statvfs(mount_point_.c_str(), &disk), 0);
    ASSERT_EQ(disk.f_bsize, 4096u);
    ASSERT_GT(disk.f_bavail, pages);
    WriteWholeFile(Path("filler"), std::string((disk.f_bavail - pages) * disk.f_bsize, '\0'));
    ASSERT_EQ(statvfs(mount_point_.c_str(), &disk), 0);
    ASSERT_EQ(disk.f_bavail, pages);
  }

  void MakeReadOnly() {
    ASSERT_EQ(mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }

  TempDir dir_;
  std::string mount_point_;
  bool mounted_ = false;
};

// Lines that all reach the scratch file: about `bytes` of them.
std::string CopiedLines(std::size_t bytes) {
  std::string lines;
  for (int i = 0; lines.size() < bytes; ++i) lines += "P PARAMETER " + std::to_string(10000 + i) + " VALUE\r\n";
  return lines;
}

TEST_F(SmallDisk, FullDuringTheFirstPassLeavesEveryFileAsItWas) {
  const std::string control = CopiedLines(20000) + Lines({"F QDETIN     D:QDETSINP"});
  WriteWholeFile(Path("control.fle"), control);
  WriteWholeFile(Path("control.tmp"), Lines({"OLD SCRATCH"}));
  LeaveFreePages(2);
  const Outcome outcome = RunProgram(mount_point_, {});
  EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Disk full")) << Visible(outcome.output);
  EXPECT_EQ(DirectoryEntries(mount_point_), (std::vector<std::string>{"control.fle", "control.tmp", "filler"}));
  EXPECT_EQ(ReadWholeFile(Path("control.fle")), control);
  EXPECT_EQ(ReadWholeFile(Path("control.tmp")), Lines({"OLD SCRATCH"}));
}

TEST_F(SmallDisk, FullDuringTheRewritePassKeepsTheControlFileAndTheWholeScratchFile) {
  const std::string copied = CopiedLines(20000);  // five pages
  const std::string control = Lines({"F QDETIN     D:QDETSINP"}) + copied;
  WriteWholeFile(Path("control.fle"), control);
  LeaveFreePages(8);  // the scratch file fits, the new control file beside it does not
  const Outcome outcome = RunProgram(mount_point_, {});
  EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Disk full")) << Visible(outcome.output);
  EXPECT_EQ(DirectoryEntries(mount_point_), (std::vector<std::string>{"control.fle", "control.tmp", "filler"}));
  EXPECT_EQ(ReadWholeFile(Path("control.fle")), control);
  EXPECT_EQ(ReadWholeFile(Path("control.tmp")), copied);
}

TEST_F(SmallDisk, ReadOnlyMountIsPermissionDenied) {
  for (const bool old_scratch : {false, true}) {
    SCOPED_TRACE(old_scratch ? "with an old control.tmp" : "without control.tmp");
    if (old_scratch) {
      ASSERT_EQ(mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT, nullptr), 0);
      WriteWholeFile(Path("control.tmp"), Lines({"OLD SCRATCH"}));
    } else {
      WriteWholeFile(Path("control.fle"), kControl);
    }
    MakeReadOnly();
    const Outcome outcome = RunProgram(mount_point_, {});
    EXPECT_TRUE(outcome.ExitedWith(70)) << Describe(outcome);
    EXPECT_TRUE(Reports(outcome, "Permission denied")) << Visible(outcome.output);
    Files files = {{"control.fle", kControl}};
    if (old_scratch) files["control.tmp"] = Lines({"OLD SCRATCH"});
    ExpectFiles(mount_point_, files);
  }
}

// ---- Standard output that takes nothing -----------------------------------

class RefusingOutput : public testing::TestWithParam<const char*> {
 protected:
  // A descriptor whose every write is refused: the write end of a pipe whose
  // read end is closed (EPIPE, and SIGPIPE), or /dev/full (ENOSPC).
  int Open() {
    if (std::string_view(GetParam()) == "closed_pipe") {
      int ends[2];
      EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
      close(ends[0]);
      return ends[1];
    }
    return open("/dev/full", O_WRONLY | O_CLOEXEC);
  }
};

TEST_P(RefusingOutput, RunStillSucceeds) {
  TempDir dir;
  dir.Write("control.fle", kControl);
  const int output = Open();
  ASSERT_GE(output, 0);
  const Outcome outcome = RunProgram(dir.path(), {.environment = {"DD_DIR="}, .standard_output = output});
  close(output);
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  ExpectFiles(dir.path(), {{"control.fle", kRewritten}, {"control.tmp", kScratch}});
}

TEST_P(RefusingOutput, FailureStillEndsWithItsStatus) {
  TempDir dir;
  const int output = Open();
  ASSERT_GE(output, 0);
  const Outcome outcome = RunProgram(dir.path(), {.standard_output = output});
  close(output);
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusingOutput, testing::Values("closed_pipe", "dev_full"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

}  // namespace
}  // namespace ctlsync::program
