// Overlapping runs in one directory, as the launchers start them on a shared
// machine: ten at once, round after round, with the files replaced beside
// themselves, written in place (a directory that takes no new entry, or one
// that may be entered but not read), and copied over a bind-mounted control
// file. The runs take turns, so every run succeeds and the files end exactly
// as the same number of runs one after the other leave them. Then root and
// another user at once, runs in two directories that share one control
// file, runs of one process id in separate PID namespaces, and a failed run
// waiting at its key prompt, which holds up no other run. Mounting,
// changing users and new PID namespaces need root, as CI has.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

namespace ctlsync::program {
namespace {

constexpr int kRunsAtOnce = 10;
constexpr int kRounds = 10;
const std::string kOldScratch = Lines({"OLD SCRATCH", "OLD SECOND LINE"});

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (mounts, other users), as CI has"

// A control file of about a megabyte, so that runs started together overlap,
// with records of every kind. One run changes both files and a second run
// changes the scratch file again, so the files show which run last read
// which.
std::string OverlapControlFile() {
  std::string control = Lines({"C          B0000 0000 0000", "  A APPLICATION APPUNO  ",
                               "F QDETIN     D:QDETSINP", "F SORTNT     E:SORTNOTE.FLE",
                               "F OLDNAM     OLD.DAT", "x lower case line"});
  for (int i = 0; control.size() < (1u << 20); ++i)
    control += "  K RECORD " + std::to_string(100000 + i) + " with blanks around it   \r\n";
  return control;
}

// How the files of the run's directory are written.
enum class Mode {
  kBeside,     // a new file beside each, renamed over it
  kInPlace,    // a directory that takes no new entry, for user 65534, who owns the files
  kBindMount,  // control.fle is another file mounted over the name: copied over it
  kEnterOnly,  // in place too: root's directory, which user 65534 may enter but not
               // read (0711), with root's files that everyone may write (0666)
};

// A directory set up for one mode with the old files; the bind mount goes
// with it.
class RunDirectory {
 public:
  RunDirectory(Mode mode, const std::string& control) : mode_(mode) {
    directory_.Write("control.tmp", kOldScratch);
    if (mode == Mode::kBindMount) {
      store_ = std::make_unique<TempDir>();
      store_->Write("real.fle", control);
      directory_.Write("control.fle", "");
      mounted_ = mount(store_->Path("real.fle").c_str(), directory_.Path("control.fle").c_str(),
                       nullptr, MS_BIND, nullptr) == 0;
      EXPECT_TRUE(mounted_) << std::strerror(errno);
    } else {
      directory_.Write("control.fle", control);
    }
    if (mode == Mode::kInPlace) {
      for (const char* name : {"control.fle", "control.tmp"})
        EXPECT_EQ(chown(directory_.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      EXPECT_EQ(chmod(directory_.path().c_str(), 0555), 0);
    }
    if (mode == Mode::kEnterOnly) {
      for (const char* name : {"control.fle", "control.tmp"})
        EXPECT_EQ(chmod(directory_.Path(name).c_str(), 0666), 0);
      EXPECT_EQ(chmod(directory_.path().c_str(), 0711), 0);
    }
  }
  ~RunDirectory() {
    if (mounted_) {
      EXPECT_EQ(umount2(directory_.Path("control.fle").c_str(), MNT_DETACH), 0);
    }
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  const std::string& path() const { return directory_.path(); }
  bool Unprivileged() const { return mode_ == Mode::kInPlace || mode_ == Mode::kEnterOnly; }

  // control.fle, control.tmp and the names in the directory, as a run left them.
  std::map<std::string, std::string> Files() const {
    return {{"control.fle", ReadFileOrMissing(directory_.Path("control.fle"))},
            {"control.tmp", ReadFileOrMissing(directory_.Path("control.tmp"))},
            {"entries", Joined(directory_.Entries())},
            {"mounted file", store_ ? ReadFileOrMissing(store_->Path("real.fle")) : ""}};
  }

 private:
  static std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += name + " ";
    return joined;
  }

  TempDir directory_;
  std::unique_ptr<TempDir> store_;
  Mode mode_;
  bool mounted_ = false;
};

// In a forked child: waits until the gate's write end is closed everywhere.
void WaitAtGate(int gate_read, int gate_write) {
  close(gate_write);
  char byte;
  while (read(gate_read, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Starts a run in each of `directories` held at a gate, opens the gate so
// that they start together, or each `stagger` after the one before, and
// gives their outcomes with their output. `in_child` gets the run's index.
std::vector<Outcome> RunAtOnce(const std::vector<std::string>& directories,
                               const std::function<void(int run)>& in_child,
                               std::chrono::milliseconds stagger = {}) {
  const int count = static_cast<int>(directories.size());
  int gate[2];
  EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
  TempDir outputs;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const std::string& directory = directories[static_cast<std::size_t>(i)];
    const int output = open(outputs.Path(std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(output, 0);
    children.push_back(StartProgram(directory, {.standard_output = output, .in_child = [=] {
                                                  WaitAtGate(gate[0], gate[1]);
                                                  std::this_thread::sleep_for(i * stagger);
                                                  if (in_child) in_child(i);
                                                }}));
    close(output);
  }
  close(gate[1]);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < count; ++i) {
    outcomes.push_back(WaitForEnd(children[static_cast<std::size_t>(i)]));
    outcomes.back().output = ReadWholeFile(outputs.Path(std::to_string(i)));
  }
  close(gate[0]);
  return outcomes;
}

// `count` runs in one directory.
std::vector<Outcome> RunAtOnce(const std::string& directory, int count,
                               const std::function<void()>& in_child = {}) {
  return RunAtOnce(std::vector<std::string>(static_cast<std::size_t>(count), directory),
                   [&](int) { if (in_child) in_child(); });
}

void ExpectEverySucceeded(const std::vector<Outcome>& outcomes) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].ExitedWith(0)) << "run " << i << ": " << Describe(outcomes[i]) << "\n"
                                           << Visible(outcomes[i].output);
    EXPECT_EQ(outcomes[i].output, kStartLines) << "run " << i;
  }
}

// What `count` runs one after the other leave.
std::map<std::string, std::string> AfterRunsInTurn(Mode mode, const std::string& control, int count) {
  RunDirectory directory(mode, control);
  const Invocation invocation =
      directory.Unprivileged() ? Invocation{.in_child = BecomeUnprivilegedUser} : Invocation{};
  for (int i = 0; i < count; ++i) {
    const Outcome outcome = RunProgram(directory.path(), invocation);
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << Visible(outcome.output);
  }
  return directory.Files();
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kBeside: return "Beside";
    case Mode::kInPlace: return "InPlace";
    case Mode::kBindMount: return "BindMount";
    case Mode::kEnterOnly: return "EnterOnly";
  }
  return "";
}

// By name in ctest's list and in a failure, not as the bytes of an enum.
void PrintTo(Mode mode, std::ostream* out) { *out << ModeName(mode); }

class OverlappingRuns : public testing::TestWithParam<Mode> {};

TEST_P(OverlappingRuns, TenAtOnceAllSucceedAndLeaveWhatTenInTurnLeave) {
  if (GetParam() != Mode::kBeside) REQUIRE_ROOT();
  const std::string control = OverlapControlFile();
  const auto expected = AfterRunsInTurn(GetParam(), control, kRunsAtOnce);
  ASSERT_NE(expected.at("control.tmp"), AfterRunsInTurn(GetParam(), control, 1).at("control.tmp"))
      << "the files do not show which run read last";
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RunDirectory directory(GetParam(), control);
    ExpectEverySucceeded(RunAtOnce(directory.path(), kRunsAtOnce,
                                   directory.Unprivileged() ? BecomeUnprivilegedUser : nullptr));
    const auto files = directory.Files();
    for (const auto& [name, bytes] : expected)
      EXPECT_TRUE(files.at(name) == bytes) << name << " is not as ten runs in turn leave it ("
                                          << files.at(name).size() << " bytes, not " << bytes.size() << ")";
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OverlappingRuns,
                         testing::Values(Mode::kBeside, Mode::kInPlace, Mode::kBindMount,
                                         Mode::kEnterOnly),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(ModeName(info.param)); });

// Root and another user at once, in root's directory, on files of that
// user's that everyone may write: root's runs rename new files over the
// names, the other user's runs, who may not make an entry there, write the
// files in place. A run that waited on the file a rename has since replaced
// takes the new one in turn, so the files end as ten runs in turn leave
// them.
TEST(OverlappingRunsOfTwoUsers, TakeTurnsOnTheFileTheNameHoldsNow) {
  REQUIRE_ROOT();
  const std::string control = OverlapControlFile();
  const auto expected = AfterRunsInTurn(Mode::kBeside, control, kRunsAtOnce);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir directory;
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    directory.Write("control.fle", control);
    directory.Write("control.tmp", kOldScratch);
    for (const char* name : {"control.fle", "control.tmp"}) {
      ASSERT_EQ(chown(directory.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      ASSERT_EQ(chmod(directory.Path(name).c_str(), 0666), 0);
    }
    // Started a little apart, so that some runs find the first file and
    // some the file renamed over it.
    const auto become_the_other_user_every_second_run = [](int run) {
      if (run % 2 == 1) BecomeUnprivilegedUser();
    };
    ExpectEverySucceeded(RunAtOnce(std::vector<std::string>(kRunsAtOnce, directory.path()),
                                   become_the_other_user_every_second_run, std::chrono::milliseconds(3)));
    EXPECT_TRUE(directory.Read("control.fle") == expected.at("control.fle")) << "control.fle";
    EXPECT_TRUE(directory.Read("control.tmp") == expected.at("control.tmp")) << "control.tmp";
    EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
    if (HasFailure()) break;
  }
}

// One control file under the names of two directories, as installations
// that share it have it: hard links, or symbolic links to a file of two
// names, which is therefore written in place. Runs in both directories at
// once take turns on the one file, whichever name they reach it by, so each
// succeeds and no record is lost: the file ends as one run leaves it, and
// each directory's control.tmp as one or as two runs in turn leave it.
enum class SharedBy { kHardLinks, kSymbolicLinks };

const char* SharedByName(SharedBy shared_by) {
  return shared_by == SharedBy::kHardLinks ? "HardLinks" : "SymbolicLinks";
}

void PrintTo(SharedBy shared_by, std::ostream* out) { *out << SharedByName(shared_by); }

class OneControlFileInTwoDirectories : public testing::TestWithParam<SharedBy> {};

TEST_P(OneControlFileInTwoDirectories, RunsInBothTakeTurnsAndKeepEveryRecord) {
  const std::string control = OverlapControlFile();
  const auto once = AfterRunsInTurn(Mode::kBeside, control, 1);
  const auto twice = AfterRunsInTurn(Mode::kBeside, control, 2);
  constexpr int kRunsInEach = 4;
  constexpr int kRoundsOfEight = 5;
  for (int round = 1; round <= kRoundsOfEight; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir installations;
    const std::string a = installations.Path("a");
    const std::string b = installations.Path("b");
    for (const std::string& directory : {a, b}) ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    if (GetParam() == SharedBy::kHardLinks) {
      WriteWholeFile(a + "/control.fle", control);
      ASSERT_EQ(link((a + "/control.fle").c_str(), (b + "/control.fle").c_str()), 0);
    } else {
      const std::string store = installations.Path("store");
      ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
      WriteWholeFile(store + "/control.fle", control);
      ASSERT_EQ(link((store + "/control.fle").c_str(), (store + "/second.fle").c_str()), 0);
      for (const std::string& directory : {a, b})
        ASSERT_EQ(symlink("../store/control.fle", (directory + "/control.fle").c_str()), 0);
    }
    std::vector<std::string> directories;
    for (int i = 0; i < kRunsInEach; ++i) directories.insert(directories.end(), {a, b});
    for (const std::string& directory : {a, b}) WriteWholeFile(directory + "/control.tmp", kOldScratch);
    // Started a little apart, so that one run reads the file while another
    // writes it.
    ExpectEverySucceeded(RunAtOnce(directories, {}, std::chrono::milliseconds(3)));
    const std::string file = ReadFileOrMissing(a + "/control.fle");
    EXPECT_TRUE(file == once.at("control.fle"))
        << "control.fle is not as a run leaves it (" << file.size() << " bytes, not "
        << once.at("control.fle").size() << ")";
    EXPECT_TRUE(ReadFileOrMissing(b + "/control.fle") == file) << "no longer one file";
    for (const std::string& directory : {a, b}) {
      const std::string scratch = ReadFileOrMissing(directory + "/control.tmp");
      EXPECT_TRUE(scratch == once.at("control.tmp") || scratch == twice.at("control.tmp"))
          << directory << "/control.tmp is not as runs in turn leave it (" << scratch.size() << " bytes)";
      EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, OneControlFileInTwoDirectories,
                         testing::Values(SharedBy::kHardLinks, SharedBy::kSymbolicLinks),
                         [](const testing::TestParamInfo<SharedBy>& info) {
                           return std::string(SharedByName(info.param));
                         });

// A directory copied with hard links (cp -al, rsync --link-dest), whose
// control file then became a file of its own (edited by a tool that writes a
// new file, as sed -i does): both directories' control.tmp are still one
// file, of two names, which each run copies over in place. Runs in both at
// once take turns on it, so each directory's control file ends as a run on
// its own records leaves it, never with the other directory's.
TEST(ScratchFileOfTwoDirectories, RunsInBothKeepEachDirectorysOwnRecords) {
  const std::string control_a = OverlapControlFile();
  const std::string control_b = Lines({"B OTHER DIRECTORY'S RECORD", "F QDETIN     E:QDETSINP"}) + control_a;
  const auto once_a = AfterRunsInTurn(Mode::kBeside, control_a, 1);
  const auto once_b = AfterRunsInTurn(Mode::kBeside, control_b, 1);
  constexpr int kRunsInEach = 4;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir installations;
    const std::string a = installations.Path("a");
    const std::string b = installations.Path("b");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    WriteWholeFile(a + "/control.fle", control_a);
    WriteWholeFile(a + "/control.tmp", kOldScratch);
    ASSERT_EQ(std::system(("cp -al '" + a + "' '" + b + "'").c_str()), 0);
    WriteWholeFile(b + "/control.fle.new", control_b);
    ASSERT_EQ(rename((b + "/control.fle.new").c_str(), (b + "/control.fle").c_str()), 0);
    std::vector<std::string> directories;
    for (int i = 0; i < kRunsInEach; ++i) directories.insert(directories.end(), {a, b});
    const std::vector<Outcome> outcomes = RunAtOnce(directories, {}, std::chrono::milliseconds(2));
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      EXPECT_TRUE(outcomes[i].ExitedWith(0)) << "run " << i << ": " << Describe(outcomes[i]);
    EXPECT_TRUE(ReadFileOrMissing(a + "/control.fle") == once_a.at("control.fle"))
        << "a/control.fle is not as a run on a's records leaves it";
    EXPECT_TRUE(ReadFileOrMissing(b + "/control.fle") == once_b.at("control.fle"))
        << "b/control.fle is not as a run on b's records leaves it";
    for (const std::string& directory : {a, b})
      EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
    if (HasFailure()) break;
  }
}

// A run whose control file another process holds locked (a run stopped
// with Ctrl-Z, in a debugger, in a paused container) says so on standard
// error, naming that process, before it waits; once the lock goes it runs.
TEST(LockHeldElsewhere, TheRunSaysWhoItWaitsForThenRuns) {
  TempDir directory;
  directory.Write("control.fle", Lines({"A RECORD"}));
  const int held = open(directory.Path("control.fle").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int error_pipe[2];
  ASSERT_EQ(pipe2(error_pipe, O_CLOEXEC), 0);
  const int output = open(directory.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = StartProgram(directory.path(), {.standard_output = output, .standard_error = error_pipe[1]});
  close(output);
  close(error_pipe[1]);
  std::string said;
  char byte = 0;
  // A run that waits without a word would hold this test up for good: after
  // a minute without the line, the lock goes and the test fails.
  pollfd readable = {.fd = error_pipe[0], .events = POLLIN, .revents = 0};
  while (said.find('\n') == std::string::npos && poll(&readable, 1, 60000) == 1 && read(error_pipe[0], &byte, 1) == 1)
    said += byte;
  EXPECT_EQ(said, "ctlsync: control.fle: waiting for process " + std::to_string(getpid()) +
                      ", which holds it locked\n");
  EXPECT_EQ(directory.Read("control.fle"), Lines({"A RECORD"})) << "changed while another held it";
  close(held);
  const Outcome outcome = WaitForEnd(child);
  while (read(error_pipe[0], &byte, 1) == 1) said += byte;
  close(error_pipe[0]);
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome) << "\n" << said;
  EXPECT_EQ(ReadWholeFile(directory.Path(".output")), kStartLines);
  EXPECT_NE(directory.Read("control.fle"), Lines({"A RECORD"}));
}

// Whether /proc/locks shows a whole-file lock of process `holder`.
bool HoldsAFileLock(pid_t holder) {
  const std::string locks = ReadFileOrMissing("/proc/locks");
  const std::string mark = " FLOCK  ADVISORY  WRITE " + std::to_string(holder) + " ";
  return locks.find(mark) != std::string::npos;
}

// A run stopped while it holds the control file (Ctrl-Z, a debugger, a
// paused container): a second run at a terminal says on it which process it
// waits for, then waits, and runs once the first goes on; both succeed and
// the file is as two runs in turn leave it.
TEST(LockHeldElsewhere, ByAStoppedRunTheRunAtATerminalSaysWhoItWaitsFor) {
  std::string control = OverlapControlFile();
  while (control.size() < (8u << 20)) control += control;
  const auto twice = AfterRunsInTurn(Mode::kBeside, control, 2);
  TempDir directory;
  directory.Write("control.fle", control);
  const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(output, 0);
  // Stopped once it holds its lock; a run that ended before it was seen
  // holding it is started again.
  pid_t first = -1;
  for (int attempt = 0; attempt < 20 && first < 0; ++attempt) {
    directory.Write("control.fle", control);
    const pid_t started = StartProgram(directory.path(), {.standard_output = output});
    int status = 0;
    while (!HoldsAFileLock(started) && waitpid(started, &status, WNOHANG) == 0) {
    }
    if (kill(started, SIGSTOP) == 0 && HoldsAFileLock(started)) {
      first = started;
    } else {
      kill(started, SIGCONT);
      WaitForEnd(started);
    }
  }
  close(output);
  ASSERT_GE(first, 0) << "no run was seen holding its lock";
  Terminal second(directory.path(), {});
  EXPECT_TRUE(second.WaitForText("ctlsync: control.fle: waiting for process " + std::to_string(first) +
                                 ", which holds it locked"))
      << Visible(second.output());
  EXPECT_TRUE(second.Running()) << "the second run did not wait";
  kill(first, SIGCONT);
  EXPECT_TRUE(WaitForEnd(first).ExitedWith(0));
  EXPECT_TRUE(second.Finish().ExitedWith(0)) << Visible(second.output());
  EXPECT_TRUE(directory.Read("control.fle") == twice.at("control.fle")) << "not as two runs in turn leave it";
}

// In a forked child, as `unshare --pid --fork` does: the process goes on as
// process 1 of a new PID namespace, while the one outside waits for it and
// ends as it ends.
void BecomeProcessOneOfANewNamespace() {
  if (unshare(CLONE_NEWPID) != 0) _exit(125);
  const pid_t inner = fork();
  if (inner < 0) _exit(125);
  if (inner == 0) {
    if (getpid() != 1) _exit(125);
    return;
  }
  int status = 0;
  while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  _exit(WEXITSTATUS(status));
}

// Containers that share a volume each run the updater as process 1. Two such
// runs at once in one directory both succeed, and the hidden files that
// earlier runs of process 1 left behind (ended by SIGKILL, say) stay as they
// are: no run removes a name it did not make.
TEST(SameProcessId, RunsInSeparatePidNamespacesBothSucceedAndLeaveOthersNamesAlone) {
  REQUIRE_ROOT();
  const std::string control = OverlapControlFile();
  const auto expected = AfterRunsInTurn(Mode::kBeside, control, 2);
  const std::vector<std::string> left_behind = {
      ".control.fle.ctlsync-1-0", ".control.fle.ctlsync-1-1", ".control.tmp.ctlsync-1-0",
      ".control.tmp.ctlsync-1-1"};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir directory;
    directory.Write("control.fle", control);
    directory.Write("control.tmp", kOldScratch);
    for (const std::string& name : left_behind) directory.Write(name, "left behind by " + name + "\r\n");
    ExpectEverySucceeded(RunAtOnce(directory.path(), 2, BecomeProcessOneOfANewNamespace));
    EXPECT_TRUE(directory.Read("control.fle") == expected.at("control.fle")) << "control.fle";
    EXPECT_TRUE(directory.Read("control.tmp") == expected.at("control.tmp")) << "control.tmp";
    std::vector<std::string> entries = left_behind;
    entries.insert(entries.end(), {"control.fle", "control.tmp"});
    EXPECT_EQ(directory.Entries(), entries);
    for (const std::string& name : left_behind)
      EXPECT_EQ(ReadFileOrMissing(directory.Path(name)), "left behind by " + name + "\r\n");
    if (HasFailure()) break;
  }
}

// A run that failed waits at its key prompt, on the console, for as long as
// nobody is there; it has let the directory go by then, so the next run in
// the same directory goes ahead at once.
TEST(FailedRunAtItsKeyPrompt, HoldsUpNoOtherRun) {
  TempDir directory;
  Terminal failed(directory.path(), {.environment = {"TERM=dumb"}});
  ASSERT_TRUE(failed.WaitForText("Hit any key to return to system")) << Visible(failed.output());
  ASSERT_TRUE(failed.WaitForKeyWait());
  directory.Write("control.fle", Lines({"A APPLICATION APPUNO"}));
  int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(output, 0);
  const pid_t next = StartProgram(directory.path(), {.standard_output = output});
  close(output);
  // Far longer than a run takes; the guard only keeps a run that never ends
  // from holding up the tests.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(next, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    kill(next, SIGKILL);
    waitpid(next, &status, 0);
  }
  EXPECT_EQ(ended, next) << "the next run waited for the failed run's key";
  EXPECT_TRUE(failed.Running()) << "the failed run ended without a key";
  failed.Type("k");
  const Outcome outcome = failed.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next run: status " << status;
  EXPECT_EQ(directory.Read("control.fle"), Lines({"A APPLICATION APPUNO"}) + Table());
}

}  // namespace
}  // namespace ctlsync::program
