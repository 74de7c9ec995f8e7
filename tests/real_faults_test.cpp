// Real faults of real file systems under whole runs: a directory where a file
// should be, a read-only file for an unprivileged user, a full tmpfs in each
// pass, a read-only mount, standard output that refuses every byte, a
// symbolic link, hard links, a directory that takes no new entry, a sticky
// shared directory, and a bind-mounted control file on a full disk. After
// each run the directory holds exactly the files it must, so a temporary
// file left behind fails the case as well. Mounting and changing users need
// root, as in CI.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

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

// The detail line beside the report, alone on standard error, as
// "FILE: OPERATION: REASON".
std::string DetailOf(const Outcome& outcome) {
  const Detail detail = LastDetailLine(outcome.error);
  if (!detail.found || !detail.before.empty()) return "no detail line alone: " + Visible(outcome.error);
  return detail.file + ": " + detail.operation + ": " + detail.reason;
}

Invocation CapturingErrors(Invocation invocation = {}) {
  invocation.capture_standard_error = true;
  return invocation;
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
  const Outcome outcome = RunProgram(dir.path(), CapturingErrors());
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  EXPECT_EQ(DetailOf(outcome), "control.fle: cannot open: Is a directory");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_EQ(dir.Read("control.tmp"), Lines({"OLD SCRATCH"}));
  EXPECT_EQ(DirectoryEntries(dir.Path("control.fle")), std::vector<std::string>{});
}

TEST(RealFault, ScratchFileThatIsADirectoryLeavesTheControlFileUnchanged) {
  TempDir dir;
  dir.Write("control.fle", kControl);
  ASSERT_EQ(mkdir(dir.Path("control.tmp").c_str(), 0755), 0);
  const Outcome outcome = RunProgram(dir.path(), CapturingErrors());
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  EXPECT_EQ(DetailOf(outcome), "control.tmp: cannot create: Is a directory");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_EQ(dir.Read("control.fle"), kControl);
  EXPECT_EQ(DirectoryEntries(dir.Path("control.tmp")), std::vector<std::string>{});
}

// ---- A socket where a file should be ----------------------------------------

// A Unix socket bound at `path`, listening; closed at the end of the test.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 1), 0);
  }
  ~BoundSocket() { close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// A socket cannot even be opened (ENXIO); it is refused as every other thing
// that is not a regular file is, and the run touches nothing.
TEST(RealFault, SocketAsControlFileOrScratchFileIsAPathFileAccessError) {
  for (const bool control_is_socket : {true, false}) {
    SCOPED_TRACE(control_is_socket ? "control.fle is a socket" : "control.tmp is a socket");
    TempDir dir;
    if (!control_is_socket) dir.Write("control.fle", kControl);
    const BoundSocket bound(dir.Path(control_is_socket ? "control.fle" : "control.tmp"));
    const Outcome outcome = RunProgram(dir.path(), CapturingErrors());
    EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
    EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
    EXPECT_EQ(DetailOf(outcome), control_is_socket
                                     ? "control.fle: cannot open: refused: not a regular file, or by a rule of ctlsync's own"
                                     : "control.tmp: cannot create: refused: not a regular file, or by a rule of ctlsync's own");
    const std::vector<std::string> entries =
        control_is_socket ? std::vector<std::string>{"control.fle"}
                          : std::vector<std::string>{"control.fle", "control.tmp"};
    EXPECT_EQ(dir.Entries(), entries);
    EXPECT_TRUE(S_ISSOCK(StatusOf(dir.Path(control_is_socket ? "control.fle" : "control.tmp")).st_mode));
    if (!control_is_socket) {
      EXPECT_EQ(dir.Read("control.fle"), kControl);
    }
  }
}

// ---- Permissions ------------------------------------------------------------

TEST(RealFault, ReadOnlyControlFileForAnUnprivilegedUserIsRefusedInTheRewritePass) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  dir.Write("control.fle", kControl);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0444), 0);
  const Outcome outcome = RunProgram(dir.path(), CapturingErrors(AsUnprivilegedUser()));
  EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
  EXPECT_EQ(DetailOf(outcome), "control.fle: cannot create: Permission denied");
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

// A shared directory with the sticky bit (mode 1777, as /tmp) holding files
// of another user that everyone may write: only their owner may replace
// them, so the run writes its bytes over them, and they keep their owner and
// mode. A scratch file the run makes anew is its own.
TEST(RealFault, StickySharedDirectoryWritesOverAnotherUsersFiles) {
  CTLSYNC_REQUIRE_ROOT("make files of two other users");
  constexpr uid_t kOtherUser = kUnprivilegedId - 1;
  for (const bool old_scratch : {true, false}) {
    SCOPED_TRACE(old_scratch ? "control.tmp of the other user" : "no control.tmp");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::vector<std::string> theirs = {"control.fle"};
    if (old_scratch) theirs.push_back("control.tmp");
    for (const std::string& name : theirs) {
      dir.Write(name, name == "control.fle" ? kControl : Lines({"OLD SCRATCH"}));
      ASSERT_EQ(chown(dir.Path(name).c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(chmod(dir.Path(name).c_str(), 0666), 0);
    }
    const Outcome outcome = RunProgram(dir.path(), AsUnprivilegedUser());
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    EXPECT_EQ(outcome.output, kStartLines);
    ExpectFiles(dir.path(), {{"control.fle", kRewritten}, {"control.tmp", kScratch}});
    for (const std::string& name : theirs) {
      const struct stat status = StatusOf(dir.Path(name));
      EXPECT_EQ(status.st_uid, kOtherUser) << name;
      EXPECT_EQ(status.st_mode & 07777, 0666u) << name;
    }
    if (!old_scratch) {
      EXPECT_EQ(StatusOf(dir.Path("control.tmp")).st_uid, kUnprivilegedId);
    }
  }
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

// ---- Hard links ------------------------------------------------------------

// A file of two names, the other in another directory. control.fle so
// linked is the suite's one control file shared by installations: it is
// overwritten, so that both names see the new records and it stays one file.
// control.tmp is the run's own scratch file: another name of it is none of
// the run's (another user may have planted it, linked to a file of the
// user's), so it is replaced beside and that name keeps its bytes. The check
// gives the run's answer and changes nothing.
TEST(RealFault, FileWithASecondNameIsOverwrittenWhenSharedAndReplacedBesideWhenScratch) {
  const struct {
    std::string linked;
    std::string other_name_after;
    nlink_t names_after;
  } cases[] = {{"control.fle", kRewritten, 2}, {"control.tmp", Lines({"OLD SCRATCH"}), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked + " has a second name");
    TempDir dir;
    TempDir elsewhere;
    dir.Write("control.fle", kControl);
    dir.Write("control.tmp", Lines({"OLD SCRATCH"}));
    ASSERT_EQ(link(dir.Path(c.linked).c_str(), elsewhere.Path("shared").c_str()), 0) << std::strerror(errno);
    const Outcome check = RunProgram(dir.path(), CapturingErrors({.arguments = {"--check"}}));
    EXPECT_TRUE(check.ExitedWith(1)) << Describe(check) << "\n" << Visible(check.error);
    ExpectFiles(dir.path(), {{"control.fle", kControl}, {"control.tmp", Lines({"OLD SCRATCH"})}});
    const Outcome outcome = RunProgram(dir.path(), {});
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    ExpectFiles(dir.path(), {{"control.fle", kRewritten}, {"control.tmp", kScratch}});
    ExpectFiles(elsewhere.path(), {{"shared", c.other_name_after}});
    EXPECT_EQ(StatusOf(dir.Path(c.linked)).st_nlink, c.names_after);
    EXPECT_EQ(StatusOf(elsewhere.Path("shared")).st_nlink, c.names_after);
    EXPECT_EQ(StatusOf(dir.Path(c.linked)).st_ino == StatusOf(elsewhere.Path("shared")).st_ino,
              c.names_after == 2);
  }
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
  const Outcome outcome = RunProgram(mount_point_, CapturingErrors());
  EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Disk full")) << Visible(outcome.output);
  EXPECT_EQ(DetailOf(outcome), "control.tmp: cannot write: No space left on device");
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

// Compares two files' bytes without printing them whole.
void ExpectSameBytes(const std::string& seen, const std::string& expected, const std::string& what) {
  EXPECT_TRUE(seen == expected) << what << ": " << seen.size() << " bytes, not the " << expected.size()
                                << " expected; it begins " << Visible(seen.substr(0, 120));
}

// control.fle is a file of the full disk mounted over the name in an
// ordinary directory, so the rename cannot replace it and the new control
// file, a page longer than the old one, is to be copied over it. The room
// for it is reserved before the copy touches the target: the run fails with
// "Disk full" while control.fle is whole, even when an interrupt ends it at
// its key prompt, and leaves nothing beside it. Once there is room, the next
// run writes every record, QDETIN's drive E: with them.
TEST_F(SmallDisk, BindMountedControlFileStaysWholeWhenTheCopyCannotFitAndTheNextRunFinishes) {
  const std::string copied = CopiedLines(20000);  // five pages
  const std::string control = Lines({"F QDETIN     E:QDETSINP"}) + copied;
  const std::string rewritten = copied + Table({"F QDETIN     E:QDETSINP"});  // six pages
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "on a terminal, SIGTERM at the key prompt" : "output redirected");
    WriteWholeFile(Path("real.fle"), control);
    std::remove(Path("filler").c_str());
    LeaveFreePages(0);
    TempDir dir;
    dir.Write("control.fle", "");
    ASSERT_EQ(mount(Path("real.fle").c_str(), dir.Path("control.fle").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    if (on_terminal) {
      Terminal terminal(dir.path(), {.environment = {"TERM=dumb"}});
      EXPECT_TRUE(terminal.WaitForText("Hit any key to return to system")) << Visible(terminal.output());
      EXPECT_TRUE(terminal.WaitForKeyWait());
      terminal.Signal(SIGTERM);
      const Outcome outcome = terminal.Finish();
      EXPECT_EQ(outcome.signal, SIGTERM) << Describe(outcome);
      EXPECT_NE(outcome.output.find("Disk full in module CTLSYNC  at address "), std::string::npos)
          << Visible(outcome.output);
    } else {
      const Outcome outcome = RunProgram(dir.path(), {});
      EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
      EXPECT_TRUE(Reports(outcome, "Disk full")) << Visible(outcome.output);
    }
    ExpectSameBytes(ReadWholeFile(Path("real.fle")), control, "control.fle after the full disk");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
    ExpectSameBytes(dir.Read("control.tmp"), copied, "control.tmp");
    ASSERT_EQ(std::remove(Path("filler").c_str()), 0);
    const Outcome next = RunProgram(dir.path(), {});
    EXPECT_TRUE(next.ExitedWith(0)) << Describe(next) << "\n" << Visible(next.output);
    ExpectSameBytes(ReadWholeFile(Path("real.fle")), rewritten, "control.fle after the next run");
    EXPECT_EQ(umount2(dir.Path("control.fle").c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  }
}

// A directory of the full disk that takes no new entry, for the user who
// owns its files: both are written in place. The rewritten control file
// needs a page more than the 4,096 bytes of the old one; its room is
// reserved before the old bytes give way, so the run fails with "Disk full"
// while control.fle is whole, and once there is room the next run writes
// every record, SORTNT's drive E: with them.
TEST_F(SmallDisk, ControlFileWrittenInPlaceStaysWholeWhenItCannotFitAndTheNextRunFinishes) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string records = CopiedLines(3800);
  const std::string control = records + Lines({"F SORTNT     E:SORTNOTE.FLE"});
  ASSERT_LE(control.size(), 4096u);
  const std::string rewritten = records + Table({"F SORTNT     E:SORTNOTE.FLE"});
  ASSERT_GT(rewritten.size(), 4096u);
  // control.tmp as the first pass writes it, so that only the control file
  // grows.
  for (const auto& [name, bytes] : Files{{"control.fle", control}, {"control.tmp", records}}) {
    WriteWholeFile(Path(name), bytes);
    ASSERT_EQ(chown(Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  ASSERT_EQ(chmod(mount_point_.c_str(), 0555), 0);
  LeaveFreePages(0);
  const Outcome outcome = RunProgram(mount_point_, AsUnprivilegedUser());
  EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Disk full")) << Visible(outcome.output);
  ExpectSameBytes(ReadWholeFile(Path("control.fle")), control, "control.fle after the full disk");
  ExpectSameBytes(ReadWholeFile(Path("control.tmp")), records, "control.tmp after the full disk");
  ASSERT_EQ(std::remove(Path("filler").c_str()), 0);
  const Outcome next = RunProgram(mount_point_, AsUnprivilegedUser());
  EXPECT_TRUE(next.ExitedWith(0)) << Describe(next) << "\n" << Visible(next.output);
  ExpectSameBytes(ReadWholeFile(Path("control.fle")), rewritten, "control.fle after the next run");
  EXPECT_EQ(DirectoryEntries(mount_point_), (std::vector<std::string>{"control.fle", "control.tmp"}));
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
    const Outcome outcome = RunProgram(mount_point_, CapturingErrors());
    EXPECT_TRUE(outcome.ExitedWith(70)) << Describe(outcome);
    EXPECT_TRUE(Reports(outcome, "Permission denied")) << Visible(outcome.output);
    EXPECT_EQ(DetailOf(outcome), "control.tmp: cannot create: Read-only file system");
    Files files = {{"control.fle", kControl}};
    if (old_scratch) files["control.tmp"] = Lines({"OLD SCRATCH"});
    ExpectFiles(mount_point_, files);
  }
}

// The new copy is written beside the old file and needs an inode of its own:
// a file system without a free one refuses the run (67), though the file
// would have fitted in place, and nothing changes.
TEST(FullInodeTable, RefusesTheNewCopyBesideTheOldFileAndChangesNothing) {
  CTLSYNC_REQUIRE_ROOT("mount a small tmpfs");
  TempDir dir;
  const std::string disk = dir.Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  // The root directory, control.fle and control.tmp: every inode in use.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,nr_inodes=3,mode=0755"), 0)
      << std::strerror(errno);
  WriteWholeFile(disk + "/control.fle", kControl);
  WriteWholeFile(disk + "/control.tmp", Lines({"OLD SCRATCH"}));
  const Outcome outcome = RunProgram(disk, CapturingErrors());
  EXPECT_TRUE(outcome.ExitedWith(67)) << Describe(outcome);
  EXPECT_TRUE(Reports(outcome, "Too many files")) << Visible(outcome.output);
  EXPECT_EQ(DetailOf(outcome), "control.tmp: cannot create: No space left on device");
  ExpectFiles(disk, {{"control.fle", kControl}, {"control.tmp", Lines({"OLD SCRATCH"})}});
  EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// ---- A file system that cannot reserve room ---------------------------------

// ramfs, like ext4 on files of ext3's form, NFS before 4.2 and most FUSE
// file systems, cannot reserve room in a file. A file that would grow there
// is refused before a byte of it changes, written in place (a directory
// that takes no new entry) or copied over (a file mounted on its own); so is
// it by the next run, which never finds it cut. A file that does not grow
// is written over its own bytes, and a directory that takes the new file
// beside the old one needs no reserving at all.
TEST(FileSystemThatCannotReserve, RefusesAFileThatWouldGrowBeforeChangingItAndTheWayBackWorks) {
  CTLSYNC_REQUIRE_ROOT("mount a ramfs and run the program as user 65534");
  const std::string records = CopiedLines(3000);
  const std::string control = records + Lines({"F SORTNT     E:SORTNOTE.FLE"});
  const std::string rewritten = records + Table({"F SORTNT     E:SORTNOTE.FLE"});
  for (const bool bind_mounted : {false, true}) {
    SCOPED_TRACE(bind_mounted ? "control.fle mounted on its own, copied over" : "written in place");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string disk = dir.Path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("ramfs", disk.c_str(), "ramfs", 0, "mode=0755"), 0) << std::strerror(errno);
    TempDir bound;  // the directory of the run when control.fle is mounted on its own
    const std::string directory = bind_mounted ? bound.path() : disk;
    WriteWholeFile(disk + "/control.fle", control);
    if (bind_mounted) {
      bound.Write("control.fle", "");
      ASSERT_EQ(mount((disk + "/control.fle").c_str(), bound.Path("control.fle").c_str(), nullptr, MS_BIND,
                      nullptr),
                0)
          << std::strerror(errno);
    } else {
      WriteWholeFile(disk + "/control.tmp", records);  // as the first pass writes it: it does not grow
      for (const char* name : {"control.fle", "control.tmp"})
        ASSERT_EQ(chown((disk + "/" + name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      ASSERT_EQ(chmod(disk.c_str(), 0555), 0);
    }
    const Invocation invocation = bind_mounted ? Invocation{} : AsUnprivilegedUser();
    for (const char* run : {"the first run", "the next run"}) {
      SCOPED_TRACE(run);
      const Outcome outcome = RunProgram(directory, invocation);
      EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome);
      EXPECT_TRUE(Reports(outcome, "Path/File access error")) << Visible(outcome.output);
      ExpectSameBytes(ReadWholeFile(disk + "/control.fle"), control, "control.fle");
      EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
      ExpectSameBytes(ReadWholeFile(directory + "/control.tmp"), records, "control.tmp");
    }
    if (!bind_mounted) {
      // The way back: a directory that takes the new file beside the old one.
      ASSERT_EQ(chown(disk.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      ASSERT_EQ(chmod(disk.c_str(), 0755), 0);
      const Outcome outcome = RunProgram(directory, invocation);
      EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
      ExpectSameBytes(ReadWholeFile(disk + "/control.fle"), rewritten, "control.fle beside");
      ASSERT_EQ(chmod(disk.c_str(), 0555), 0);
    } else {
      WriteWholeFile(disk + "/control.fle", rewritten);
    }
    // Up to date, it does not grow: written over its own bytes, in place or
    // copied over.
    const Outcome outcome = RunProgram(directory, invocation);
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    ExpectSameBytes(ReadWholeFile(disk + "/control.fle"), rewritten, "control.fle up to date");
    EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
    if (bind_mounted) {
      EXPECT_EQ(umount2(bound.Path("control.fle").c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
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

// ---- No standard input, output or error at all ------------------------------

void CloseStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(fd);
}

TEST(ClosedStandardDescriptors, RunStillSucceedsAndFailsWithItsStatus) {
  TempDir dir;
  dir.Write("control.fle", kControl);
  Outcome outcome = RunProgram(dir.path(), {.in_child = CloseStandardDescriptors});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  ExpectFiles(dir.path(), {{"control.fle", kRewritten}, {"control.tmp", kScratch}});
  TempDir empty;
  outcome = RunProgram(empty.path(), {.in_child = CloseStandardDescriptors});
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_EQ(empty.Entries(), std::vector<std::string>{});
}

// Two lines that the first pass copies as they are and the rewrite pass then
// reads as one line too long: the first ends with LF, NUL, CR, so its copy
// ends with LF, CR, LF, which does not end a line.
// Built by appending: GCC 12 at -O3 takes "literal" + string for an
// overlapping copy.
const std::string kLinesThatMergeInTheCopy = std::string("A")
                                                 .append(20000, 'x')
                                                 .append("\n")
                                                 .append(1, '\0')
                                                 .append("\rB")
                                                 .append(20000, 'y')
                                                 .append("\r\n");

// Written in place, control.fle is open for writing when the rewrite pass
// fails; the report must not go into it through a descriptor the process
// was started without.
TEST(ClosedStandardDescriptors, ReportNeverLandsInAControlFileWrittenInPlace) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  TempDir dir;
  dir.Write("control.fle", kLinesThatMergeInTheCopy);
  dir.Write("control.tmp", Lines({"OLD SCRATCH"}));
  for (const char* name : {"control.fle", "control.tmp"})
    ASSERT_EQ(chown(dir.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const Outcome outcome = RunProgram(dir.path(), {.in_child = [] {
                                                    BecomeUnprivilegedUser();
                                                    CloseStandardDescriptors();
                                                  }});
  EXPECT_TRUE(outcome.ExitedWith(5)) << Describe(outcome);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  const std::string control = dir.Read("control.fle");
  EXPECT_TRUE(control == kLinesThatMergeInTheCopy)
      << "control.fle begins with " << Visible(control.substr(0, 80));
  const std::string copy =
      std::string("A").append(20000, 'x').append("\n\r\nB").append(20000, 'y').append("\r\n");
  EXPECT_TRUE(dir.Read("control.tmp") == copy)
      << "control.tmp begins with " << Visible(dir.Read("control.tmp").substr(0, 80));
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusingOutput, testing::Values("closed_pipe", "dev_full"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

}  // namespace
}  // namespace ctlsync::program
