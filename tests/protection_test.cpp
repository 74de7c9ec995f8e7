// What the files keep of their protection, tried with real users: the new
// control.fle has the old one's extended attributes and POSIX ACL, so the
// same users have the same access; a new control.tmp takes control.fle's
// permission bits, group and ACL whatever the umask; and the hidden file a
// run writes is private to it until it is put in place. Changing users and
// mounting need root, as in CI; setfacl, getfacl, setfattr and getfattr come
// from the Debian packages acl and attr (.ci/packages).
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

constexpr int kCheckWouldChange = 1;  // --check's status when a run would change control.fle

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (other users, mounts), as CI has"

// The users of these tests: the owner of the files, a user granted access by
// an ACL entry of its own, a member of the owning group, and a stranger.
constexpr uid_t kOwner = kUnprivilegedId;  // 65534, group 65534
constexpr uid_t kGranted = 65533;
constexpr uid_t kGroupMember = 65532;
constexpr uid_t kStranger = 65531;
constexpr gid_t kTeam = 65530;

struct User {
  uid_t uid;
  std::vector<gid_t> groups;  // supplementary
  mode_t umask = 022;
};

// In a forked child: becomes `user` (its own number as its group); ends the
// child with status 126 when it cannot.
void Become(const User& user) {
  umask(user.umask);
  if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.uid) != 0 ||
      setuid(user.uid) != 0)
    _exit(126);
}

// 0 when `user` may open `path` with `flags`, otherwise the errno it gets.
int OpenErrorAs(const User& user, const std::string& path, int flags) {
  const pid_t child = fork();
  if (child == 0) {
    Become(user);
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Command {
  int status = -1;
  std::string output;
};

// Runs a command of the system's with its standard output captured.
Command RunCommand(const std::vector<std::string>& words) {
  TempDir capture_dir;
  const std::string capture = capture_dir.Path("output");
  const pid_t child = fork();
  if (child == 0) {
    const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(127);
    std::vector<char*> arguments;
    for (const std::string& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(capture)};
}

// A command that must succeed; its output.
std::string Must(const std::vector<std::string>& words) {
  const Command command = RunCommand(words);
  if (command.status == 127)
    ADD_FAILURE() << words[0] << " is missing: install the Debian packages acl and attr";
  else
    EXPECT_EQ(command.status, 0) << words[0] << " " << words.back();
  return command.output;
}

// The ACL of a file without its header (name, owner, group).
std::string AclOf(const std::string& path) { return Must({"getfacl", "--absolute-names", "--omit-header", path}); }

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

Outcome RunAs(const std::string& directory, const User& user) {
  return RunProgram(directory, {.in_child = [user] { Become(user); }});
}

const std::string kControl = Lines({"A APPLICATION APPUNO", "F QDETIN     D:QDETSINP", "x comment"});

// ---- ACLs and extended attributes ------------------------------------------

// Where the files lie: the system's temporary directory, or a tmpfs of the
// test's own (which keeps user attributes from Linux 6.6 on).
class AclAndAttributes : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // every user may pass
    directory_ = dir_.Path("files");
    ASSERT_EQ(mkdir(directory_.c_str(), 0755), 0);
    if (std::string_view(GetParam()) == "tmpfs") {
      ASSERT_EQ(mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
          << std::strerror(errno);
      mounted_ = true;
    }
    ASSERT_EQ(chown(directory_.c_str(), kOwner, kOwner), 0);
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(umount2(directory_.c_str(), MNT_DETACH), 0);
    }
  }
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }

  TempDir dir_;
  std::string directory_;
  bool mounted_ = false;
};

TEST_P(AclAndAttributes, SameUsersHaveTheSameAccessAfterARun) {
  const std::string control = Path("control.fle");
  WriteWholeFile(control, kControl);
  ASSERT_EQ(chown(control.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(control.c_str(), 0640), 0);
  // The granted user may read and write; the owning group only read. The
  // mask (rw) stands in the group bits of the mode.
  Must({"setfacl", "-m", "u:" + std::to_string(kGranted) + ":rw", control});
  Must({"setfattr", "-n", "user.origin", "-v", "copied from the DOS machine", control});
  const std::string acl = AclOf(control);
  ASSERT_NE(acl.find("user:" + std::to_string(kGranted) + ":rw-"), std::string::npos) << acl;
  ASSERT_EQ(ModeOf(control), 0660u);
  const User granted{kGranted, {}};
  const User group_member{kGroupMember, {kOwner}};
  const User stranger{kStranger, {}};
  // Run by the owner, then by root; after each run everyone has the access
  // the ACL gives, and no more.
  for (const User& runner : {User{kOwner, {}}, User{0, {0}}}) {
    SCOPED_TRACE("run by user " + std::to_string(runner.uid));
    const Outcome outcome = RunAs(directory_, runner);
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    EXPECT_EQ(DirectoryEntries(directory_), (std::vector<std::string>{"control.fle", "control.tmp"}));
    EXPECT_EQ(AclOf(control), acl);
    EXPECT_EQ(ModeOf(control), 0660u);
    EXPECT_EQ(StatusOf(control).st_uid, kOwner);
    EXPECT_EQ(Must({"getfattr", "--only-values", "-n", "user.origin", control}),
              "copied from the DOS machine");
    EXPECT_EQ(OpenErrorAs(granted, control, O_RDWR), 0);
    EXPECT_EQ(OpenErrorAs(group_member, control, O_RDONLY), 0);
    EXPECT_EQ(OpenErrorAs(group_member, control, O_RDWR), EACCES) << "the mask went into the group bits";
    EXPECT_EQ(OpenErrorAs(stranger, control, O_RDONLY), EACCES);
    // control.tmp holds the same records: the same users reach it.
    const std::string scratch = Path("control.tmp");
    EXPECT_EQ(AclOf(scratch), acl);
    EXPECT_EQ(OpenErrorAs(granted, scratch, O_RDWR), 0);
    EXPECT_EQ(OpenErrorAs(group_member, scratch, O_RDWR), EACCES);
    EXPECT_EQ(OpenErrorAs(stranger, scratch, O_RDONLY), EACCES);
  }
}

// A file without an ACL in a directory whose default ACL would give a new
// file one: the new control.fle has no ACL either, only the old mode.
TEST_P(AclAndAttributes, NoAclStaysNoAclInADirectoryWithADefaultAcl) {
  const std::string control = Path("control.fle");
  WriteWholeFile(control, kControl);
  ASSERT_EQ(chown(control.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(control.c_str(), 0644), 0);
  Must({"setfacl", "-d", "-m", "u:" + std::to_string(kGranted) + ":rw", directory_});
  const std::string acl = AclOf(control);
  const Outcome outcome = RunAs(directory_, User{kOwner, {}});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(AclOf(control), acl);
  EXPECT_EQ(ModeOf(control), 0644u);
  EXPECT_EQ(OpenErrorAs(User{kGranted, {}}, control, O_RDWR), EACCES);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AclAndAttributes, testing::Values("temporary_directory", "tmpfs"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

// ---- A new control.tmp ------------------------------------------------------

// Whatever the umask of the user who runs ctlsync first, a new control.tmp
// gives the same users the same access as control.fle.
TEST(NewScratchFile, TakesTheControlFilesModeWhateverTheUmask) {
  REQUIRE_ROOT();
  for (const mode_t umask_value : {0000, 0022, 0077}) {
    for (const mode_t mode : {0600, 0640, 0664}) {
      SCOPED_TRACE("umask " + std::to_string(umask_value) + ", control.fle mode " + std::to_string(mode));
      TempDir dir;
      ASSERT_EQ(chown(dir.path().c_str(), kOwner, kOwner), 0);
      dir.Write("control.fle", kControl);
      ASSERT_EQ(chown(dir.Path("control.fle").c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), mode), 0);
      const Outcome outcome = RunAs(dir.path(), User{kOwner, {}, umask_value});
      EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
      EXPECT_EQ(ModeOf(dir.Path("control.tmp")), mode);
      EXPECT_EQ(ModeOf(dir.Path("control.fle")), mode);
    }
  }
}

// Two users of one group share the directory. The first run, under a umask
// that keeps new files private, must not lock the second user out of the
// control.tmp it makes.
TEST(NewScratchFile, TakesTheControlFilesGroupSoThatTheNextUserOfTheGroupCanRun) {
  REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 0, kTeam), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  dir.Write("control.fle", kControl);
  ASSERT_EQ(chown(dir.Path("control.fle").c_str(), kOwner, kTeam), 0);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0660), 0);
  for (const uid_t user : {kOwner, kGranted}) {
    SCOPED_TRACE("run by user " + std::to_string(user));
    const Outcome outcome = RunAs(dir.path(), User{user, {kTeam}, 0077});
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    for (const char* name : {"control.fle", "control.tmp"}) {
      EXPECT_EQ(ModeOf(dir.Path(name)), 0660u) << name;
      EXPECT_EQ(StatusOf(dir.Path(name)).st_gid, kTeam) << name;
    }
  }
  EXPECT_EQ(OpenErrorAs(User{kStranger, {}}, dir.Path("control.tmp"), O_RDONLY), EACCES);
}

// A user's run on a control file that no one may write fails in the rewrite
// pass, after the first pass made control.tmp anew. control.tmp takes
// control.fle's protection, its ACL too, but stays writable by its owner:
// once the user makes control.fle writable, the next run goes through.
TEST(NewScratchFile, StaysWritableByItsOwnerSoThatAFailedRunNeverBlocksTheNext) {
  REQUIRE_ROOT();
  for (const bool with_acl : {false, true}) {
    SCOPED_TRACE(with_acl ? "control.fle with an ACL" : "control.fle without an ACL");
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // every user may pass
    const std::string control = dir.Path("control.fle");
    const std::string scratch = dir.Path("control.tmp");
    dir.Write("control.fle", kControl);
    ASSERT_EQ(chown(control.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(control.c_str(), 0444), 0);
    if (with_acl) Must({"setfacl", "-m", "u:" + std::to_string(kGranted) + ":r", control});
    const mode_t read_only = ModeOf(control);
    ASSERT_EQ(read_only & 0222, 0u);
    Outcome outcome = RunAs(dir.path(), User{kOwner, {}});
    EXPECT_TRUE(outcome.ExitedWith(75)) << Describe(outcome) << "\n" << Visible(outcome.output);
    EXPECT_EQ(dir.Read("control.fle"), kControl);
    EXPECT_EQ(ModeOf(scratch), read_only | 0200);
    EXPECT_EQ(OpenErrorAs(User{kOwner, {}}, scratch, O_WRONLY), 0);
    EXPECT_EQ(OpenErrorAs(User{kStranger, {}}, scratch, O_WRONLY), EACCES);
    if (with_acl) {
      EXPECT_EQ(OpenErrorAs(User{kGranted, {}}, scratch, O_RDONLY), 0) << AclOf(scratch);
      EXPECT_EQ(OpenErrorAs(User{kGranted, {}}, scratch, O_WRONLY), EACCES) << AclOf(scratch);
    }
    ASSERT_EQ(chmod(control.c_str(), read_only | 0200), 0);
    outcome = RunAs(dir.path(), User{kOwner, {}});
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
    EXPECT_NE(dir.Read("control.fle"), kControl);
    EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"control.fle", "control.tmp"}));
  }
}

// ---- The hidden file while it is written ------------------------------------

// Under a umask that lets everyone read new files, the hidden file of a run
// on a private control file is private from its creation to its rename.
TEST(TemporaryFile, IsPrivateWhileItIsWritten) {
  REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), kOwner, kOwner), 0);
  std::string control;
  for (int i = 0; control.size() < (8u << 20); ++i)
    control += "K RECORD " + std::to_string(100000 + i) + " that a second user must not read\r\n";
  dir.Write("control.fle", control);
  ASSERT_EQ(chown(dir.Path("control.fle").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0600), 0);
  const int output = open(dir.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  const User owner{kOwner, {}, 0000};
  const pid_t child =
      StartProgram(dir.path(), {.standard_output = output, .in_child = [owner] { Become(owner); }});
  close(output);
  std::vector<std::string> tried;  // the hidden files a second user tried to open
  for (;;) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
      break;
    for (const std::string& entry : dir.Entries()) {
      if (entry.rfind(".control.", 0) != 0) continue;
      struct stat status {};
      if (stat(dir.Path(entry).c_str(), &status) != 0) continue;  // renamed meanwhile
      EXPECT_EQ(status.st_mode & 0777, 0600u) << entry;
      if (std::find(tried.begin(), tried.end(), entry) != tried.end()) continue;
      tried.push_back(entry);
      EXPECT_NE(OpenErrorAs(User{kGranted, {}}, dir.Path(entry), O_RDONLY), 0) << entry;
    }
  }
  const Outcome outcome = WaitForEnd(child);
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_FALSE(tried.empty()) << "the run ended before its hidden file was seen";
}

// ---- Symbolic links in a shared directory -----------------------------------

// In a sticky, world-writable directory (as /tmp is) a run follows only a
// symbolic link of the running user's own or of the directory's owner, the
// rule the kernel keeps there when fs.protected_symlinks is set, whatever it
// is set to. Another user's link, at any hop of a chain, a link to a
// directory on the way included, is refused as a refused open is, before
// anything is written: it must not lead a run of root's to read or replace
// a file of that user's choosing. Elsewhere (a directory that is not sticky,
// or sticky but not world-writable), and for those two owners, a link is
// followed as before and stays a link.
enum class Hop {
  kDirect,         // the link leads to the file
  kSecondLink,     // to a link of link_owner's in a second, sticky directory,
                   // the first link being the runner's own
  kDirectoryLink,  // to second/hop/target, hop being a link of link_owner's to
                   // the file's directory, the first link being the runner's own
};

struct SharedDirectoryCase {
  const char* name;
  mode_t directory_mode;
  uid_t directory_owner;
  const char* link_name;  // control.fle or control.tmp; the other is a file of kOwner's
  uid_t link_owner;
  Hop hop;
  uid_t target_owner;     // of the file the link leads to
  uid_t runner;
  int status;
};

void PrintTo(const SharedDirectoryCase& c, std::ostream* out) { *out << c.name; }

constexpr uid_t kRoot = 0;

const SharedDirectoryCase kSharedDirectoryCases[] = {
    {"another_users_scratch_link_to_a_file_of_roots", 01777, kRoot, "control.tmp", kOwner, Hop::kDirect,
     kRoot, kRoot, 75},
    {"another_users_control_link_to_a_file_of_roots", 01777, kRoot, "control.fle", kOwner, Hop::kDirect,
     kRoot, kRoot, 75},
    {"another_users_link_at_the_second_hop", 01777, kRoot, "control.tmp", kOwner, Hop::kSecondLink, kRoot,
     kRoot, 75},
    {"another_users_scratch_directory_link_on_the_way", 01777, kRoot, "control.tmp", kOwner,
     Hop::kDirectoryLink, kRoot, kRoot, 75},
    {"another_users_control_directory_link_on_the_way", 01777, kRoot, "control.fle", kOwner,
     Hop::kDirectoryLink, kRoot, kRoot, 75},
    {"the_runners_own_directory_link_on_the_way", 01777, kRoot, "control.fle", kOwner,
     Hop::kDirectoryLink, kOwner, kOwner, 0},
    {"the_runners_own_link", 01777, kRoot, "control.fle", kOwner, Hop::kDirect, kOwner, kOwner, 0},
    {"the_runners_own_link_in_the_runners_own_directory", 0755, kOwner, "control.fle", kOwner,
     Hop::kDirect, kOwner, kOwner, 0},
    {"the_directory_owners_link", 01777, kGranted, "control.fle", kGranted, Hop::kDirect, kOwner, kOwner,
     0},
    {"another_users_link_in_a_directory_that_is_not_sticky", 0777, kRoot, "control.fle", kGranted,
     Hop::kDirect, kOwner, kOwner, 0},
    {"another_users_link_in_a_sticky_directory_that_is_not_world_writable", 01775, kRoot, "control.fle",
     kGranted, Hop::kDirect, kOwner, kOwner, 0},
};

class LinkInASharedDirectory : public testing::TestWithParam<SharedDirectoryCase> {};

TEST_P(LinkInASharedDirectory, IsFollowedOnlyAsTheKernelsRuleFollowsIt) {
  REQUIRE_ROOT();
  const SharedDirectoryCase& c = GetParam();
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string shared = base.Path("shared");
  const std::string elsewhere = base.Path("elsewhere");
  const std::string second = base.Path("second");
  for (const std::string& directory : {shared, elsewhere, second}) ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), c.directory_owner, c.directory_owner), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.directory_mode), 0);
  ASSERT_EQ(chmod(second.c_str(), 01777), 0);
  // The file the link leads to, and the other of the two files, a plain one.
  const bool link_is_control = std::string_view(c.link_name) == "control.fle";
  const std::string target = elsewhere + "/target";
  const std::string target_bytes = link_is_control ? kControl : Lines({"A FILE OF ITS OWNER'S"});
  WriteWholeFile(target, target_bytes);
  ASSERT_EQ(chown(target.c_str(), c.target_owner, c.target_owner), 0);
  const std::string plain = shared + "/" + (link_is_control ? "control.tmp" : "control.fle");
  const std::string plain_bytes = link_is_control ? Lines({"OLD SCRATCH"}) : kControl;
  WriteWholeFile(plain, plain_bytes);
  ASSERT_EQ(chown(plain.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0666), 0);
  const std::string link = shared + "/" + c.link_name;
  const std::string first_hop = c.hop == Hop::kDirect       ? target
                                : c.hop == Hop::kSecondLink ? second + "/next"
                                                            : second + "/hop/target";
  ASSERT_EQ(symlink(first_hop.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), c.hop == Hop::kDirect ? c.link_owner : c.runner, c.link_owner), 0);
  if (c.hop != Hop::kDirect) {
    const std::string second_link = c.hop == Hop::kSecondLink ? first_hop : second + "/hop";
    ASSERT_EQ(symlink((c.hop == Hop::kSecondLink ? target : elsewhere).c_str(), second_link.c_str()), 0);
    ASSERT_EQ(lchown(second_link.c_str(), c.link_owner, c.link_owner), 0);
  }
  const std::vector<std::string> entries = DirectoryEntries(shared);

  // The check reads and probes through the same walk as the run: it refuses
  // what the run refuses.
  const User runner{c.runner, {c.runner}};
  const Outcome check = RunProgram(shared, {.arguments = {"--check"}, .in_child = [runner] { Become(runner); }});
  EXPECT_TRUE(check.ExitedWith(c.status == 0 ? kCheckWouldChange : c.status)) << Describe(check);
  EXPECT_EQ(DirectoryEntries(shared), entries);
  const Outcome outcome = RunAs(shared, runner);
  EXPECT_TRUE(outcome.ExitedWith(c.status)) << Describe(outcome) << "\n" << Visible(outcome.output);
  char points_to[256] = {};
  EXPECT_GT(readlink(link.c_str(), points_to, sizeof points_to - 1), 0) << "the link is gone";
  EXPECT_EQ(points_to, first_hop) << "the link was replaced";
  if (c.status != 0) {
    EXPECT_NE(ReportedLocation(outcome.output, kStartLines, "Path/File access error"), "")
        << Visible(outcome.output);
    EXPECT_EQ(ReadFileOrMissing(target), target_bytes) << "the file the link leads to changed";
    EXPECT_EQ(ReadFileOrMissing(plain), plain_bytes);
    EXPECT_EQ(DirectoryEntries(shared), entries);
    return;
  }
  const std::string new_control = Lines({"A APPLICATION APPUNO"}) + Table({"F QDETIN     D:QDETSINP"});
  EXPECT_EQ(outcome.output, kStartLines);
  EXPECT_EQ(ReadFileOrMissing(target), new_control);
  EXPECT_EQ(ReadFileOrMissing(shared + "/control.tmp"), Lines({"A APPLICATION APPUNO", "x comment"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkInASharedDirectory, testing::ValuesIn(kSharedDirectoryCases),
                         [](const testing::TestParamInfo<SharedDirectoryCase>& info) {
                           return info.param.name;
                         });

// ---- The check opens nothing for writing ------------------------------------

// Where the files of a test lie: a small tmpfs of its own, or the merged
// directory of an overlay mount over layers on such a tmpfs, as a
// container's files are, whose lower layer holds the files the test starts
// from.
enum class Layers { kNone, kOverlay };

const char* LayersName(Layers layers) { return layers == Layers::kOverlay ? "on_an_overlay" : "on_a_tmpfs"; }

void PrintTo(Layers layers, std::ostream* out) { *out << LayersName(layers); }

// A file system of the test's own, its files and directory given to
// kOwner, whose files may carry the immutable and append-only flags (tmpfs
// keeps them from Linux 6.0 on, and an overlay on it too) and which may be
// made read-only; its unmount takes every file with it, flags or not.
class OwnFileSystem {
 public:
  OwnFileSystem() : OwnFileSystem(Layers::kNone, {}) {}
  // With the files `files` (names and bytes) from the start, in the lower
  // layer of an overlay mount.
  OwnFileSystem(Layers layers, const std::vector<std::pair<std::string, std::string>>& files) : layers_(layers) {
    EXPECT_EQ(chmod(base_.path().c_str(), 0755), 0);  // every user may pass
    EXPECT_EQ(mkdir(disk_.c_str(), 0755), 0);
    disk_mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m,mode=0755") == 0;
    EXPECT_TRUE(disk_mounted_) << std::strerror(errno);
    const std::string first = layers == Layers::kOverlay ? disk_ + "/lower" : disk_;
    if (layers == Layers::kOverlay) {
      for (const char* layer : {"/lower", "/upper", "/work", "/merged"}) {
        EXPECT_EQ(mkdir((disk_ + layer).c_str(), 0755), 0);
      }
    }
    EXPECT_EQ(chown(first.c_str(), kOwner, kOwner), 0);
    for (const auto& [name, bytes] : files) {
      WriteWholeFile(first + "/" + name, bytes);
      EXPECT_EQ(chown((first + "/" + name).c_str(), kOwner, kOwner), 0);
    }
    if (layers == Layers::kOverlay) {
      path_ = disk_ + "/merged";
      const std::string options = "lowerdir=" + first + ",upperdir=" + disk_ + "/upper,workdir=" + disk_ + "/work";
      overlay_mounted_ = mount("overlay", path_.c_str(), "overlay", 0, options.c_str()) == 0;
      EXPECT_TRUE(overlay_mounted_) << std::strerror(errno);
    }
  }
  ~OwnFileSystem() {
    if (overlay_mounted_) {
      EXPECT_EQ(umount2(path_.c_str(), MNT_DETACH), 0);
    }
    if (disk_mounted_) {
      EXPECT_EQ(umount2(disk_.c_str(), MNT_DETACH), 0);
    }
  }
  OwnFileSystem(const OwnFileSystem&) = delete;
  OwnFileSystem& operator=(const OwnFileSystem&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // A file of kOwner's with `bytes`.
  void Write(const std::string& name, const std::string& bytes) const {
    WriteWholeFile(Path(name), bytes);
    EXPECT_EQ(chown(Path(name).c_str(), kOwner, kOwner), 0);
  }
  void MakeReadOnly() const {
    const char* type = layers_ == Layers::kOverlay ? "overlay" : "tmpfs";
    EXPECT_EQ(mount(type, path_.c_str(), type, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }
  // What the upper layer of an overlay holds: the files a write copied up.
  std::vector<std::string> CopiedUp() const {
    return layers_ == Layers::kOverlay ? DirectoryEntries(disk_ + "/upper") : std::vector<std::string>{};
  }

 private:
  Layers layers_;
  TempDir base_;
  std::string disk_ = base_.Path("disk");
  std::string path_ = disk_;
  bool disk_mounted_ = false;
  bool overlay_mounted_ = false;
};

// Sets a flag (chattr +i, +a) on `path`; false, with the reason noted, where
// the file system or the kernel keeps no such flag.
bool SetFlag(const std::string& flag, const std::string& path, std::string& reason) {
  const Command command = RunCommand({"chattr", flag, path});
  if (command.status == 0) return true;
  reason = command.status == 127 ? "chattr is missing (Debian package e2fsprogs)"
                                 : "this kernel's file system keeps no " + flag + " flag";
  return false;
}

// The directory's entries with their bytes, or what a link leads to, or a
// slash for a directory.
std::vector<std::string> Contents(const std::string& directory) {
  std::vector<std::string> contents;
  for (const std::string& entry : DirectoryEntries(directory)) {
    const std::string path = directory + "/" + entry;
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    char points_to[256] = {};
    if (S_ISDIR(status.st_mode))
      contents.push_back(entry + "/");
    else if (S_ISLNK(status.st_mode) && readlink(path.c_str(), points_to, sizeof points_to - 1) > 0)
      contents.push_back(entry + " -> " + points_to);
    else
      contents.push_back(entry + ": " + Visible(ReadFileOrMissing(path)));
  }
  return contents;
}

const std::string kScratch = Lines({"OLD SCRATCH"});

// Where a run refuses a file, --check refuses it the same way, with the same
// report from the same place and the same detail line, on standard error
// where the run shows the report after its start lines, also where the
// refusal comes from a flag or the mount rather than the mode; and where a
// run goes through, the check does too. The check neither changes nor
// opens for writing anything there: on an overlay mount it copies nothing
// up.
struct AgreementCase {
  const char* name;
  uid_t runner;
  bool with_scratch_file;
  void (*prepare)(const OwnFileSystem& files);  // after the files are made
  const char* flag;     // put on control.tmp or control.fle: "+i", "+a", or none
  const char* flagged;  // the file it is put on
  int status;
};

void PrintTo(const AgreementCase& c, std::ostream* out) { *out << c.name; }

void Nothing(const OwnFileSystem&) {}

const AgreementCase kAgreementCases[] = {
    {"read_only_scratch_file", kOwner, true,
     [](const OwnFileSystem& files) { EXPECT_EQ(chmod(files.Path("control.tmp").c_str(), 0444), 0); }, nullptr, nullptr,
     75},
    {"read_only_control_file", kOwner, true,
     [](const OwnFileSystem& files) { EXPECT_EQ(chmod(files.Path("control.fle").c_str(), 0444), 0); }, nullptr, nullptr,
     75},
    {"immutable_scratch_file", kRoot, true, Nothing, "+i", "control.tmp", 75},
    {"immutable_control_file", kRoot, true, Nothing, "+i", "control.fle", 75},
    {"append_only_scratch_file", kRoot, true, Nothing, "+a", "control.tmp", 75},
    {"append_only_control_file", kOwner, true, Nothing, "+a", "control.fle", 75},
    {"read_only_mount", kRoot, true, [](const OwnFileSystem& files) { files.MakeReadOnly(); }, nullptr, nullptr, 70},
    {"read_only_mount_without_a_scratch_file", kRoot, false,
     [](const OwnFileSystem& files) { files.MakeReadOnly(); }, nullptr, nullptr, 70},
    {"directory_that_takes_no_new_entry_without_a_scratch_file", kOwner, false,
     [](const OwnFileSystem& files) { EXPECT_EQ(chmod(files.path().c_str(), 0555), 0); }, nullptr, nullptr, 75},
    {"directory_that_takes_no_new_entry", kOwner, true,
     [](const OwnFileSystem& files) { EXPECT_EQ(chmod(files.path().c_str(), 0555), 0); }, nullptr, nullptr, 0},
    {"writable_files", kOwner, true, Nothing, nullptr, nullptr, 0},
    {"scratch_file_that_is_a_directory", kRoot, false,
     [](const OwnFileSystem& files) { EXPECT_EQ(mkdir(files.Path("control.tmp").c_str(), 0755), 0); }, nullptr,
     nullptr, 75},
    {"scratch_link_into_a_directory_not_there", kRoot, false,
     [](const OwnFileSystem& files) { EXPECT_EQ(symlink("gone/control.tmp", files.Path("control.tmp").c_str()), 0); },
     nullptr, nullptr, 76},
};

class CheckAndRun : public testing::TestWithParam<std::tuple<AgreementCase, Layers>> {};

TEST_P(CheckAndRun, AgreeOnEveryRefusal) {
  REQUIRE_ROOT();
  const AgreementCase& c = std::get<0>(GetParam());
  std::vector<std::pair<std::string, std::string>> start = {{"control.fle", kControl}};
  if (c.with_scratch_file) start.emplace_back("control.tmp", kScratch);
  const OwnFileSystem files(std::get<1>(GetParam()), start);
  std::string reason;
  if (c.flag != nullptr && !SetFlag(c.flag, files.Path(c.flagged), reason)) GTEST_SKIP() << reason;
  c.prepare(files);
  const std::vector<std::string> before = Contents(files.path());
  const std::vector<std::string> copied_up = files.CopiedUp();
  const User runner{c.runner, {c.runner}};

  const Outcome check = RunProgram(files.path(), {.arguments = {"--check"},
                                                  .capture_standard_error = true,
                                                  .in_child = [runner] { Become(runner); }});
  EXPECT_TRUE(check.ExitedWith(c.status == 0 ? kCheckWouldChange : c.status)) << Describe(check) << "\n"
                                                                              << Visible(check.error);
  EXPECT_EQ(Contents(files.path()), before) << "after the check";
  EXPECT_EQ(files.CopiedUp(), copied_up) << "the check copied files up";

  const Outcome run =
      RunProgram(files.path(), {.capture_standard_error = true, .in_child = [runner] { Become(runner); }});
  EXPECT_TRUE(run.ExitedWith(c.status)) << Describe(run) << "\n" << Visible(run.output);
  if (c.status == 0) return;
  ASSERT_TRUE(run.output.starts_with(kStartLines)) << Visible(run.output);
  EXPECT_EQ(Visible(check.error), Visible(run.output.substr(kStartLines.size()) + run.error));
  EXPECT_EQ(ReadFileOrMissing(files.Path("control.fle")), kControl);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckAndRun,
                         testing::Combine(testing::ValuesIn(kAgreementCases),
                                          testing::Values(Layers::kNone, Layers::kOverlay)),
                         [](const testing::TestParamInfo<std::tuple<AgreementCase, Layers>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  LayersName(std::get<1>(info.param));
                         });

// An overlay mount, as a container's layer is: the check reads the files of
// the lower layer and copies nothing up into the upper one, whose files a
// run makes.
TEST(CheckOnAnOverlayMount, CopiesNothingUpIntoTheUpperLayer) {
  REQUIRE_ROOT();
  TempDir dir;
  for (const char* layer : {"lower", "upper", "work", "merged"}) ASSERT_EQ(mkdir(dir.Path(layer).c_str(), 0755), 0);
  WriteWholeFile(dir.Path("lower/control.fle"), kControl);
  WriteWholeFile(dir.Path("lower/control.tmp"), kScratch);
  const std::string options =
      "lowerdir=" + dir.Path("lower") + ",upperdir=" + dir.Path("upper") + ",workdir=" + dir.Path("work");
  const std::string merged = dir.Path("merged");
  ASSERT_EQ(mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0); }
  } unmount{merged};

  const Outcome check = RunProgram(merged, {.arguments = {"--check"}});
  EXPECT_TRUE(check.ExitedWith(kCheckWouldChange)) << Describe(check) << "\n" << Visible(check.output);
  EXPECT_EQ(DirectoryEntries(dir.Path("upper")), std::vector<std::string>{}) << "the check copied files up";

  const Outcome run = RunProgram(merged, {});
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  EXPECT_EQ(DirectoryEntries(dir.Path("upper")), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_EQ(ReadFileOrMissing(dir.Path("lower/control.fle")), kControl);
}

// ---- A directory whose entries cannot be removed -----------------------------

// In an append-only directory (chattr +a) entries can be made but neither
// removed nor renamed away: a file made beside a target would stay there
// for good. It is treated as a directory that takes no new entry: each
// file is written in place, and a control.tmp not there yet is made in its
// own place. Nothing is ever left beside, run after run, by root or by the
// directory's owner, and the check agrees with the run.
struct AppendOnlyCase {
  const char* name;
  uid_t runner;
  bool with_scratch_file;
};

void PrintTo(const AppendOnlyCase& c, std::ostream* out) { *out << c.name; }

const AppendOnlyCase kAppendOnlyCases[] = {
    {"by_root", kRoot, true},
    {"by_root_without_a_scratch_file", kRoot, false},
    {"by_the_owner", kOwner, true},
    {"by_the_owner_without_a_scratch_file", kOwner, false},
};

class AppendOnlyDirectory : public testing::TestWithParam<AppendOnlyCase> {};

TEST_P(AppendOnlyDirectory, LeavesNothingBesideAndEveryRunGoesThrough) {
  REQUIRE_ROOT();
  const AppendOnlyCase& c = GetParam();
  const OwnFileSystem files;
  const std::string directory = files.Path("shared");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_EQ(chown(directory.c_str(), kOwner, kOwner), 0);
  files.Write("shared/control.fle", kControl);
  if (c.with_scratch_file) files.Write("shared/control.tmp", kScratch);
  std::string reason;
  if (!SetFlag("+a", directory, reason)) GTEST_SKIP() << reason;
  const User runner{c.runner, {c.runner}};
  const std::vector<std::string> before = Contents(directory);

  const Outcome check = RunProgram(directory, {.arguments = {"--check"}, .in_child = [runner] { Become(runner); }});
  EXPECT_TRUE(check.ExitedWith(kCheckWouldChange)) << Describe(check) << "\n" << Visible(check.output);
  EXPECT_EQ(Contents(directory), before) << "after the check";

  const std::string new_control = Lines({"A APPLICATION APPUNO"}) + Table({"F QDETIN     D:QDETSINP"});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    const Outcome run = RunAs(directory, runner);
    EXPECT_TRUE(run.ExitedWith(0)) << Describe(run) << "\n" << Visible(run.output);
    EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
    EXPECT_EQ(ReadFileOrMissing(directory + "/control.fle"), new_control);
    // What the first pass carried over from control.fle as it was.
    EXPECT_EQ(ReadFileOrMissing(directory + "/control.tmp"),
              round == 1 ? Lines({"A APPLICATION APPUNO", "x comment"}) : Lines({"A APPLICATION APPUNO"}));
  }
  if (!c.with_scratch_file) {
    // Made anew, control.tmp takes control.fle's permission bits.
    EXPECT_EQ(ModeOf(directory + "/control.tmp"), 0644u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendOnlyDirectory, testing::ValuesIn(kAppendOnlyCases),
                         [](const testing::TestParamInfo<AppendOnlyCase>& info) { return info.param.name; });

// ---- One file is one device and one inode ------------------------------------

// Two files on two devices may have one inode number: the first file of
// two fresh tmpfs mounts, which number their inodes each on its own. A
// control.tmp that leads to such a file on the other device is another file
// than control.fle, not a second name of it, for the run and the check.
TEST(FileIdentity, IsTheDeviceAndTheInodeNotTheInodeAlone) {
  REQUIRE_ROOT();
  const OwnFileSystem first;
  const OwnFileSystem second;
  first.Write("control.fle", kControl);
  struct stat control {};
  ASSERT_EQ(stat(first.Path("control.fle").c_str(), &control), 0);
  // The file of the other device with control.fle's inode number.
  std::string other;
  for (int i = 0; i < 16 && other.empty(); ++i) {
    const std::string name = second.Path("file" + std::to_string(i));
    second.Write("file" + std::to_string(i), kScratch);
    struct stat status {};
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    if (status.st_ino == control.st_ino) other = name;
  }
  if (other.empty()) GTEST_SKIP() << "this kernel's tmpfs numbers its inodes across mounts";
  ASSERT_NE(StatusOf(other).st_dev, control.st_dev);
  ASSERT_EQ(symlink(other.c_str(), first.Path("control.tmp").c_str()), 0);

  const Outcome check = RunProgram(first.path(), {.arguments = {"--check"}});
  EXPECT_TRUE(check.ExitedWith(kCheckWouldChange)) << Describe(check);
  const Outcome run = RunProgram(first.path(), {});
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run) << "\n" << Visible(run.output);
  EXPECT_EQ(ReadFileOrMissing(other), Lines({"A APPLICATION APPUNO", "x comment"}));
  EXPECT_EQ(ReadFileOrMissing(first.Path("control.fle")),
            Lines({"A APPLICATION APPUNO"}) + Table({"F QDETIN     D:QDETSINP"}));
}

// ---- The name checked after the lock's wait ----------------------------------

// Whether the process `pid` waits for an flock of the file of inode
// `inode`, as /proc/locks shows its waiters ("-> FLOCK ... PID MAJ:MIN:INODE").
bool WaitsForTheLockOf(pid_t pid, ino_t inode) {
  std::istringstream locks(ReadFileOrMissing("/proc/locks"));
  // Built in steps: GCC 12 at -O3 takes a sum of strings here for an
  // overlapping copy.
  std::string process(1, ' ');
  process += std::to_string(pid);
  process += ' ';
  std::string file(1, ':');
  file += std::to_string(inode);
  file += ' ';
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(process) != std::string::npos &&
        line.find(file) != std::string::npos)
      return true;
  return false;
}

bool HasEnded(pid_t pid) {
  siginfo_t ended{};
  return waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0;
}

// Until the run waits for the lock of the file of `inode`, or has ended;
// whether it waits.
bool UntilItWaitsOrEnds(pid_t run, ino_t inode) {
  for (;;) {
    if (WaitsForTheLockOf(run, inode)) return true;
    if (HasEnded(run)) return false;
    usleep(1000);
  }
}

// A run that waits for the lock of control.fle while the run before it
// renames a new control.fle over the name holds, once the old file is let
// go, the new one, the file the name gives now, and not the old one that no
// name gives any more: it waits for whoever holds the new one, and then
// rewrites the new one.
TEST(LockWait, AFileRenamedOverTheNameMeanwhileIsTheOneHeld) {
  REQUIRE_ROOT();
  TempDir dir;
  dir.Write("control.fle", kControl);
  const int old_file = open(dir.Path("control.fle").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  ASSERT_EQ(flock(old_file, LOCK_EX), 0);
  const ino_t old_inode = StatusOf(dir.Path("control.fle")).st_ino;
  const int output = open(dir.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  const pid_t run = StartProgram(dir.path(), {.standard_output = output});
  close(output);
  const bool waited_for_the_old = UntilItWaitsOrEnds(run, old_inode);

  // The run before renames its new file over the name, holding it too, and
  // lets the old one go.
  const std::string new_control = Lines({"A RENAMED OVER IT", "F QSAVEO     E:QSAVEOUT"});
  dir.Write("new.fle", new_control);
  const int new_file = open(dir.Path("new.fle").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(new_file, 0);
  ASSERT_EQ(flock(new_file, LOCK_EX), 0);
  const ino_t new_inode = StatusOf(dir.Path("new.fle")).st_ino;
  ASSERT_EQ(rename(dir.Path("new.fle").c_str(), dir.Path("control.fle").c_str()), 0);
  close(old_file);
  const bool waited_for_the_new = UntilItWaitsOrEnds(run, new_inode);
  close(new_file);

  const Outcome outcome = WaitForEnd(run);
  EXPECT_TRUE(waited_for_the_old) << "the run never waited for the lock";
  EXPECT_TRUE(waited_for_the_new) << "the run went on holding the old file, which no name gives";
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(dir.Read("control.fle"), Lines({"A RENAMED OVER IT"}) + Table({"F QSAVEO     E:QSAVEOUT"}));
}

}  // namespace
}  // namespace ctlsync::program
