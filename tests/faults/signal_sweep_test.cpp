// Whole-process sweeps: ctlsync is killed or interrupted at random moments of
// runs on a control file of some tens of megabytes. Whatever the moment,
// "control.fle" is exactly the old or exactly the new file; after SIGTERM and
// SIGINT no temporary file is left either. So too where the files are
// written in place (a directory that takes no new entry): an interrupt is
// held back from a file's cut to its close. Every other signal whose default
// ends the process, sent while a temporary file exists, ends the run by that
// signal and leaves no temporary file; a file-size limit is a full disk.
// An interrupt during a copy over a target the rename cannot replace waits
// for the end of the copy (the whole updater in a process of its own over
// the fault sweep's doubles). Under a pseudo-terminal, each of these signals
// during the key wait of a failed run leaves the terminal mode restored.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/system_files.h"
#include "services/system_files.h"
#include "tests/support/doubles.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"
#include "updater/updater.h"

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
// The search path every child gets beside its own entries.
const std::string kSearchPath = "PATH=/usr/bin:/bin";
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

// The signal arrives while `written`, the new file of one of the two
// passes, is being written beside its target: it must not stay behind.
void SignalWhileWrittenBeside(const LargeRun& large, int signal_number, const std::string& written) {
  SCOPED_TRACE(signal_number >= SIGRTMIN ? "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN)
                                         : std::string("SIG") + sigabbrev_np(signal_number));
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

// Each terminating signal, half of them while the first pass writes
// control.tmp, the other half while the rewrite pass writes control.fle;
// one run on the large file each, which it must end.
class TerminatingSignal : public testing::TestWithParam<const char*> {};

TEST_P(TerminatingSignal, WhileATemporaryFileIsWrittenEachEndsTheRunByItAndLeavesNoTemporaryFile) {
  const std::string written = GetParam();
  const LargeRun& large = Large();
  for (const int signal_number : TerminatingSignals())
    if ((signal_number % 2 == 0) == (written == "control.tmp")) SignalWhileWrittenBeside(large, signal_number, written);
}

INSTANTIATE_TEST_SUITE_P(Passes, TerminatingSignal, testing::Values("control.tmp", "control.fle"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "control.tmp" ? "FirstPass" : "RewritePass";
                         });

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

// Under a file-size limit below the new file's length, a file written in
// place (user 65534's files in a directory that takes no new entry) is
// refused before it changes: "Disk full", both files as they were, and the
// next run without the limit keeps the drive of the old records.
TEST(FileSizeLimit, BelowTheNewLengthOfAFileWrittenInPlaceChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (another user), as CI has";
  // A small scratch file and a control file whose table makes it grow.
  const std::string control = "F QDETIN     E:QDETSINP\r\nF SORTNT     E:SORTNOTE.FLE\r\nA RECORD\r\n";
  TempDir directory;
  directory.Write("control.fle", control);
  directory.Write("control.tmp", kOldScratch);
  for (const char* name : {"control.fle", "control.tmp"})
    ASSERT_EQ(chown(directory.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(chmod(directory.path().c_str(), 0555), 0);
  const std::string program = program::ProgramForUnprivilegedUser(kProgram);
  const Outcome limited = RunProgram(directory.path(), {.program = program,
                                                        .environment = {kSearchPath},
                                                        .in_child = [] {
                                                          const rlimit limit{1000, 1000};
                                                          setrlimit(RLIMIT_FSIZE, &limit);
                                                          BecomeUnprivilegedUser();
                                                        }});
  EXPECT_TRUE(limited.ExitedWith(61)) << program::Describe(limited) << "\n" << limited.output;
  EXPECT_EQ(ReadFileOrMissing(directory.Path("control.fle")), control);
  const Outcome next = RunProgram(directory.path(), {.program = program,
                                                     .environment = {kSearchPath},
                                                     .in_child = BecomeUnprivilegedUser});
  EXPECT_TRUE(next.ExitedWith(0)) << program::Describe(next) << "\n" << next.output;
  const std::string rewritten = ReadFileOrMissing(directory.Path("control.fle"));
  EXPECT_NE(rewritten.find("F QDETIN     E:QDETSINP\r\n"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("F SORTNT     E:SORTNOTE.FLE\r\n"), std::string::npos) << rewritten;
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A run killed (SIGKILL: the OOM killer, a stop timeout) while it copies
// the new control file over one of two names, at any moment: the next run
// finds either file whole, or the complete copy the killed run left beside
// it, which it puts in place first; it never builds on a half-written file.
// So after the next run the file is what a run makes of the old one.
TEST(SignalSweep, KillNineDuringACopyOverIsFinishedByTheNextRun) {
  const LargeRun& large = Large();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(large.length).count() * 2);
  int finished = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const long long microseconds = delay(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(microseconds) + " us");
    TempDir directory;
    directory.Write("control.fle", large.old_control);
    ASSERT_EQ(link(directory.Path("control.fle").c_str(), directory.Path("second.fle").c_str()), 0);
    const int output = open(directory.Path(".output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(output, 0);
    const pid_t child = StartProgram(directory.path(), {.program = kProgram, .environment = {kSearchPath},
                                                        .standard_output = output});
    close(output);
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    kill(child, SIGKILL);
    WaitForEnd(child);
    const Outcome next = RunProgram(directory.path(), {.program = kProgram,
                                                       .environment = {kSearchPath},
                                                       .capture_standard_error = true});
    EXPECT_TRUE(next.ExitedWith(0)) << program::Describe(next) << "\n" << next.output << next.error;
    if (next.error.find("are now in place") != std::string::npos) ++finished;
    const std::string control = ReadFileOrMissing(directory.Path("control.fle"));
    EXPECT_TRUE(control == large.new_control)
        << "control.fle is not what a run makes of the old file (" << control.size() << " bytes)";
    EXPECT_TRUE(ReadFileOrMissing(directory.Path("second.fle")) == control) << "no longer one file";
    const std::vector<std::string> entries = directory.Entries();
    for (const std::string& entry : entries)
      EXPECT_TRUE(entry == "control.fle" || entry == "second.fle" || entry == "control.tmp" ||
                  entry == ".output" || IsTemporaryOf(entry, "control.fle") || IsTemporaryOf(entry, "control.tmp"))
          << "left behind: " << entry;
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                             [](const std::string& entry) { return entry.ends_with(".ctlsync-complete"); }))
        << "a complete copy left after the next run";
    if (HasFailure()) break;
  }
  std::printf("%d of %d killed runs left a complete copy that the next run put in place\n", finished, kRounds);
}

// A rename that cannot replace its target falls back to copying the finished
// file over it. An interrupt half-way through that copy must neither leave the
// target cut nor take away the temporary file, the one whole copy, before the
// copy is done; the process then ends by it and leaves no temporary file.
// The run is the whole updater in a process of its own over the system's
// primitives, with every rename refused and SIGTERM sent at the copy's
// second write.
class SignalAtTheCopysSecondWrite final : public ForwardingSystemFiles {
 public:
  SignalAtTheCopysSecondWrite(SystemFiles& next, int copy) : ForwardingSystemFiles(next), copy_(copy) {}

  int Replace(const std::string&, const std::string&) override {
    ++replaces_;
    return kNotReplaceable;
  }
  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    const int failure = next_.OpenTarget(path, target, file);
    if (file && replaces_ == copy_) file = std::make_unique<SignalAtSecondWrite>(std::move(file));
    return failure;
  }

 private:
  class SignalAtSecondWrite final : public SystemFile {
   public:
    explicit SignalAtSecondWrite(std::unique_ptr<SystemFile> next) : next_(std::move(next)) {}
    int Read(std::span<char> buffer, std::size_t& count) override { return next_->Read(buffer, count); }
    int Close() override { return next_->Close(); }
    int Write(std::span<const char> bytes) override {
      if (++writes_ == 2) kill(getpid(), SIGTERM);  // held back, as any signal from outside
      return next_->Write(bytes);
    }
    std::uint64_t BytesWritten() const override { return next_->BytesWritten(); }
    bool EndMovedByReserve() const override { return next_->EndMovedByReserve(); }
    int Status(FileStatus& status) override { return next_->Status(status); }
    int Reserve(std::uint64_t length) override { return next_->Reserve(length); }
    int Cut() override { return next_->Cut(); }
    int Sync() override { return next_->Sync(); }
    int TakeProtectionOf(const std::string& file, bool replacing_it) override {
      return next_->TakeProtectionOf(file, replacing_it);
    }

   private:
    std::unique_ptr<SystemFile> next_;
    int writes_ = 0;
  };

  const int copy_;  // 1: the first pass's copy over control.tmp, 2: the rewrite pass's
  int replaces_ = 0;
};

TEST(SignalDuringCopy, LeavesTheTargetWholeAndNoTemporaryFile) {
  std::string control;
  for (int i = 0; i < 200; ++i) control += "K RECORD " + std::to_string(i) + "\r\n";
  const std::string old_scratch = "old scratch\r\n";
  const auto run_in = [&](const TempDir& directory, SystemFiles& primitives) {
    directory.Write("control.fle", control);
    directory.Write("control.tmp", old_scratch);
    const program::InDirectory in_directory(directory.path());
    ReplacingFileSystem files(primitives);
    test_support::CapturedConsole console;
    test_support::ListedEnvironment environment;
    return RunUpdater({files, console, environment});
  };
  std::string new_control;
  std::string new_scratch;
  {
    const TempDir reference;
    ASSERT_EQ(run_in(reference, TheSystemFiles()), 0);
    new_control = reference.Read("control.fle");
    new_scratch = reference.Read("control.tmp");
  }
  for (const int copy : {1, 2}) {
    SCOPED_TRACE(copy == 1 ? "copy over control.tmp" : "copy over control.fle");
    const TempDir directory;
    EXPECT_EXIT(
        {
          SignalAtTheCopysSecondWrite primitives(TheSystemFiles(), copy);
          run_in(directory, primitives);
        },
        testing::KilledBySignal(SIGTERM), "");
    const std::string after = directory.Read("control.fle");
    EXPECT_TRUE(after == (copy == 1 ? control : new_control))
        << "control.fle is not what it was when the signal came (" << after.size() << " bytes)";
    EXPECT_EQ(directory.Read("control.tmp"), new_scratch);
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
