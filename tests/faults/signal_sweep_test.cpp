// Whole-process sweeps: ctlsync is killed or interrupted at random moments of
// runs on a control file of some tens of megabytes. Whatever the moment,
// "control.fle" is exactly the old or exactly the new file; after SIGTERM and
// SIGINT no temporary file is left either. So too where the files are
// written in place (a directory that takes no new entry): an interrupt is
// held back from a file's cut to its close. Under a pseudo-terminal, a
// signal during the key wait of a failed run leaves the terminal mode
// restored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

INSTANTIATE_TEST_SUITE_P(Signals, KeyWaitSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace ctlsync::faults
