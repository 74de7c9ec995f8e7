// Whole-process sweeps: ctlsync is killed or interrupted at random moments of
// runs on a control file of some tens of megabytes. Whatever the moment,
// "control.fle" is exactly the old or exactly the new file; after SIGTERM and
// SIGINT no temporary file is left either. So too where the files are
// written in place (a directory that takes no new entry): an interrupt is
// held back from a file's cut to its close. Every other signal whose default
// ends the process, sent while a temporary file exists, ends the run by that
// signal and leaves no temporary file; a file-size limit is a full disk.
// Under a pseudo-terminal, each of these signals during the key wait of a
// failed run leaves the terminal mode restored.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/test_support.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

namespace ctlsync::faults {
namespace {

using program::BecomeUnprivilegedUser;
using program::Invocation;
using program::kMissing;
using program::kUnprivilegedId;
using program::Outcome;
using program::ReadFileOrMissing;
using program::RunProgram;
using program::StartProgram;
using program::TempDir;
using program::Terminal;
using program::WaitForEnd;

const std::string kProgram = CTLSYNC_DEFAULT_PROGRAM;
const std::string kFaultRun = CTLSYNC_FAULT_RUN;
const std::string kOldScratch = "old scratch line\r\n";
constexpr int kRounds = 20;

std::string LargeControlFile() {
  std::string control;
  control.reserve(24u << 20);
  control += "F QDETIN     D:QDETSINP\r\n";
  for (int i = 0; control.size() < (24u << 20); ++i) {
    control += "K RECORD " + std::to_string(100000 + i) + "   with some text to fill it up  \r\n";
    if (i % 1000 == 0) control += "F OLD" + std::to_string(i % 10) + "     OLD.DAT\r\n";
  }
  return control;
}

struct LargeRun {
  std::string old_control;
  std::string new_control;
  std::string copy;  // what the first pass leaves in "control.tmp"
  std::chrono::steady_clock::duration length;
};

const LargeRun& Large() {
  static const LargeRun run = [] {
    LargeRun large;
    large.old_control = LargeControlFile();
    TempDir directory;
    directory.Write("control.fle", large.old_control);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RunProgram(directory.path(), {.program = kProgram, .environment = {kSearchPath}});
    large.length = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.exit_status, 0);
    large.new_control = ReadFileOrMissing(directory.Path("control.fle"));
    large.copy = ReadFileOrMissing(directory.Path("control.tmp"));
    return large;
  }();
  return run;
}

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  return entry.rfind("." + name + ".ctlsync-", 0) == 0;
}

// Where the files are written: beside themselves and renamed over them, or,
// for user 65534, who owns them, in a directory that takes no new entry, in
// place.
enum class Where { kBeside, kInPlace };

// Starts a run on the large file, signals it after a random part of a whole
// run's length, and checks what is left.
void SignalRuns(int signal_number, bool temporary_files_may_stay, Where where = Where::kBeside) {
  const LargeRun& large = Large();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(large.length).count() * 11 / 10);
  for (int round = 1; round <= kRounds; ++round) {
    const long long microseconds = delay(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal_number) +
                 " after " + std::to_string(microseconds) + " us");
    TempDir directory;
    directory.Write("control.fle", large.old_control);
    const int output = open(directory.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(output, 0);
    Invocation invocation = {.program = kProgram, .environment = {kSearchPath}, .standard_output = output};
    if (where == Where::kInPlace) {
      directory.Write("control.tmp", kOldScratch);
      for (const char* name : {"control.fle", "control.tmp"})
        ASSERT_EQ(chown(directory.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      ASSERT_EQ(chmod(directory.path().c_str(), 0555), 0);
      invocation.in_child = BecomeUnprivilegedUser;
    }
    const pid_t child = StartProgram(directory.path(), invocation);
    close(output);
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    kill(child, signal_number);
    const Outcome outcome = WaitForEnd(child);
    EXPECT_TRUE(outcome.signal == signal_number || outcome.exit_status == 0)
        << "exit " << outcome.exit_status << ", signal " << outcome.signal;
    const std::string control = ReadFileOrMissing(directory.Path("control.fle"));
    EXPECT_TRUE(control == large.old_control || control == large.new_control)
        << "control.fle is neither the old nor the new file (" << control.size() << " bytes)";
    const std::string scratch = ReadFileOrMissing(directory.Path("control.tmp"));
    EXPECT_TRUE(scratch == (where == Where::kInPlace ? kOldScratch : kMissing) || scratch == large.copy)
        << "control.tmp is neither the old file nor the first pass's copy (" << scratch.size() << " bytes)";
    for (const std::string& entry : directory.Entries()) {
      if (entry == "control.fle" || entry == "control.tmp" || entry == ".output") continue;
      const bool temporary = IsTemporaryOf(entry, "control.fle") || IsTemporaryOf(entry, "control.tmp");
      EXPECT_TRUE(temporary && temporary_files_may_stay) << "left behind: " << entry;
    }
  }
}

TEST(SignalSweep, KillNineLeavesTheOldOrTheNewControlFile) { SignalRuns(SIGKILL, true); }

TEST(SignalSweep, SigtermLeavesTheOldOrTheNewControlFileAndNoTemporaryFile) {
  SignalRuns(SIGTERM, false);
}

TEST(SignalSweep, SigintLeavesTheOldOrTheNewControlFileAndNoTemporaryFile) {
  SignalRuns(SIGINT, false);
}

TEST(SignalSweep, SigtermDuringAnInPlaceRewriteLeavesTheOldOrTheNewControlFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (another user), as CI has";
  SignalRuns(SIGTERM, false, Where::kInPlace);
}

TEST(SignalSweep, SigintDuringAnInPlaceRewriteLeavesTheOldOrTheNewControlFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (another user), as CI has";
  SignalRuns(SIGINT, false, Where::kInPlace);
}

// Every signal whose default action ends the process: the fault signals
// too, as another process sends them with kill, and the real-time ones.
std::vector<int> TerminatingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP,   SIGABRT,   SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM,   SIGTERM,   SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
  for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) signals.push_back(real_time);
  return signals;
}

std::string SignalName(const testing::TestParamInfo<int>& info) {
  if (info.param >= SIGRTMIN) return "RTMIN_plus_" + std::to_string(info.param - SIGRTMIN);
  return sigabbrev_np(info.param);
}

// The hidden temporary file of `name` in the directory, or "".
std::string TemporaryFileOf(const TempDir& directory, const std::string& name) {
  for (const std::string& entry : directory.Entries())
    if (IsTemporaryOf(entry, name)) return entry;
  return "";
}

// The signal arrives while the new file of one of the two passes is being
// written beside its target: it must not stay behind.
class TerminatingSignal : public testing::TestWithParam<int> {};

TEST_P(TerminatingSignal, WhileATemporaryFileIsWrittenEndsTheRunByItAndLeavesNoTemporaryFile) {
  const int signal_number = GetParam();
  const LargeRun& large = Large();
  // Half of the signals come in the first pass, the other half in the rewrite pass.
  const std::string written = signal_number % 2 == 0 ? "control.tmp" : "control.fle";
  TempDir directory;
  directory.Write("control.fle", large.old_control);
  const int output = open(directory.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(output, 0);
  const pid_t child = StartProgram(
      directory.path(), {.program = kProgram, .environment = {kSearchPath}, .standard_output = output});
  close(output);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  const auto running = [child] {
    siginfo_t ended{};
    return waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == 0;
  };
  while (seen.empty() && std::chrono::steady_clock::now() < patience && running())
    seen = TemporaryFileOf(directory, written);
  kill(child, signal_number);
  const Outcome outcome = WaitForEnd(child);
  ASSERT_NE(seen, "") << "the run never wrote " << written << " beside it";
  EXPECT_EQ(outcome.signal, signal_number) << "exit " << outcome.exit_status;
  EXPECT_EQ(TemporaryFileOf(directory, "control.fle"), "");
  EXPECT_EQ(TemporaryFileOf(directory, "control.tmp"), "");
  const std::string control = ReadFileOrMissing(directory.Path("control.fle"));
  EXPECT_TRUE(control == large.old_control || control == large.new_control)
      << "control.fle is neither the old nor the new file (" << control.size() << " bytes)";
  const std::string scratch = ReadFileOrMissing(directory.Path("control.tmp"));
  EXPECT_TRUE(scratch == kMissing || scratch == large.copy)
      << "control.tmp is not the first pass's copy (" << scratch.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminatingSignal, testing::ValuesIn(TerminatingSignals()), SignalName);

// A signal the process was started with ignored (as nohup starts it with
// SIGHUP) stays ignored: the run goes on to its end.
TEST(IgnoredSignal, StaysIgnoredAndTheRunCompletes) {
  const LargeRun& large = Large();
  for (const int signal_number : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    TempDir directory;
    directory.Write("control.fle", large.old_control);
    const int output = open(directory.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(output, 0);
    const pid_t child = StartProgram(directory.path(), {.program = kProgram,
                                                        .environment = {kSearchPath},
                                                        .standard_output = output,
                                                        .in_child = [signal_number] { signal(signal_number, SIG_IGN); }});
    close(output);
    while (TemporaryFileOf(directory, "control.tmp").empty() && TemporaryFileOf(directory, "control.fle").empty()) {
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
        break;
    }
    kill(child, signal_number);
    const Outcome outcome = WaitForEnd(child);
    EXPECT_TRUE(outcome.ExitedWith(0)) << program::Describe(outcome);
    EXPECT_TRUE(ReadFileOrMissing(directory.Path("control.fle")) == large.new_control);
  }
}

// A write past the process's file-size limit fails as on a full disk: the
// run reports "Disk full" and every file is as it was.
TEST(FileSizeLimit, IsReportedAsDiskFullWithNothingLost) {
  const LargeRun& large = Large();
  TempDir directory;
  directory.Write("control.fle", large.old_control);
  const Outcome outcome = RunProgram(directory.path(), {.program = kProgram,
                                                        .environment = {kSearchPath},
                                                        .in_child = [] {
                                                          const rlimit one_megabyte{1 << 20, 1 << 20};
                                                          setrlimit(RLIMIT_FSIZE, &one_megabyte);
                                                        }});
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 61);
  EXPECT_NE(outcome.output.find("\r\nDisk full in module CTLSYNC  at address "), std::string::npos)
      << outcome.output;
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{"control.fle"});
  EXPECT_TRUE(ReadFileOrMissing(directory.Path("control.fle")) == large.old_control);
}

// A rename that cannot replace its target falls back to copying the finished
// file over it. An interrupt half-way through that copy must neither leave the
// target cut nor take away the temporary file, the one whole copy.
TEST(SignalDuringCopy, LeavesTheTargetWholeAndNoTemporaryFile) {
  std::string control;
  for (int i = 0; i < 200; ++i) control += "K RECORD " + std::to_string(i) + "\r\n";
  TempDir reference;
  reference.Write("control.fle", control);
  ASSERT_EQ(RunProgram(reference.path(), {.program = kProgram, .environment = {kSearchPath}}).exit_status, 0);
  TempDir counted;
  counted.Write("control.fle", control);
  ASSERT_EQ(RunProgram(counted.path(), {.program = kFaultRun,
                                        .environment = {kSearchPath, "CTLSYNC_FAULT_REPORT=" + counted.Path(".report")}})
                .exit_status,
            0);
  const std::string calls = ReadReport(counted.Path(".report")).at("calls");
  std::vector<std::string> names;
  std::istringstream words(calls);
  for (std::string word; words >> word;) names.push_back(word);
  for (std::size_t n = 1; n <= names.size(); ++n) {
    if (names[n - 1] != "CommitWriting") continue;
    const std::string plan = std::to_string(n) + ":commit-exdev-then-sigterm-in-copy";
    SCOPED_TRACE(plan);
    TempDir directory;
    directory.Write("control.fle", control);
    directory.Write("control.tmp", "old scratch\r\n");
    const Outcome outcome =
        RunProgram(directory.path(), {.program = kFaultRun, .environment = {kSearchPath, "CTLSYNC_FAULTS=" + plan}});
    EXPECT_EQ(outcome.signal, SIGTERM);
    const std::string after = ReadFileOrMissing(directory.Path("control.fle"));
    EXPECT_TRUE(after == control || after == ReadFileOrMissing(reference.Path("control.fle")))
        << "control.fle is neither the old nor the new file (" << after.size() << " bytes)";
    const std::string scratch = ReadFileOrMissing(directory.Path("control.tmp"));
    EXPECT_TRUE(scratch == "old scratch\r\n" || scratch == ReadFileOrMissing(reference.Path("control.tmp")))
        << "control.tmp is not the first pass's copy (" << scratch.size() << " bytes)";
    EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  }
}

// A failed run (no control file) under a pseudo-terminal, stopped by a signal
// while it waits for the key with echo and line mode off.
class KeyWaitSignal : public testing::TestWithParam<int> {};

TEST_P(KeyWaitSignal, RestoresTheTerminalMode) {
  const int signal_number = GetParam();
  TempDir directory;
  Terminal terminal(directory.path(), {.program = kProgram, .environment = {kSearchPath, "TERM=dumb"}});
  const termios before = terminal.Mode();
  ASSERT_TRUE(terminal.WaitForText("Hit any key to return to system")) << terminal.output();
  ASSERT_TRUE(terminal.WaitForKeyWait()) << "the key wait never changed the terminal mode";
  if (signal_number == SIGINT)
    terminal.Type("\x03");  // Ctrl-C typed at the prompt
  else if (signal_number == SIGQUIT)
    terminal.Type("\x1c");  // Ctrl-\ typed at the prompt
  else
    terminal.Signal(signal_number);
  const Outcome outcome = terminal.Finish();
  EXPECT_EQ(outcome.signal, signal_number);
  const termios after = terminal.Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyWaitSignal, testing::ValuesIn(TerminatingSignals()), SignalName);

}  // namespace
}  // namespace ctlsync::faults
