// Whole runs in this process with real files, failing each allocation of the
// run in turn: only that one, or that one and every one after it. Every run
// either succeeds or reports, with the number of the operation that ran out
// (7 "Out of memory" for an open or a close, 14 "Out of string space" for a
// line) and the location of that operation's own call site, and leaves the
// files whole. This program replaces the global operator new to do so.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/failure.h"
#include "services/platform.h"
#include "tests/expected_text.h"
#include "tests/support/doubles.h"
#include "tests/support/failing_file_system.h"
#include "tests/temp_dir.h"
#include "updater/check.h"
#include "updater/updater.h"

namespace {

// The allocations counted from the arming; 0 when nothing is armed.
long countdown = 0;
bool failing_from_then_on = false;
bool failed = false;

bool FailThisAllocation() {
  if (countdown == 0) return false;
  if (--countdown > 0) return false;
  failed = true;
  if (failing_from_then_on) countdown = 1;
  return true;
}

void* Allocate(std::size_t size) {
  if (FailThisAllocation()) {
    // As the library's operator new does: the new-handler first.
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace ctlsync {
namespace {

using program::Lines;
using program::TempDir;
using test_support::CapturedConsole;
using test_support::FileCall;
using test_support::ListedEnvironment;

// The file system of the run, failing the n-th open or the n-th commit with
// 57, so that a run shows the location of that operation's call site; and
// from its first call on, when armed so, counting the allocations to the
// failing one.
class ArmedFileSystem final : public test_support::FailingFileSystem {
 public:
  ArmedFileSystem(FileSystem& next, int failing_open, int failing_commit)
      : test_support::FailingFileSystem(next, {{FileCall::kOpen, "", failing_open, kDeviceIoError},
                                               {FileCall::kCommit, "", failing_commit, kDeviceIoError}}) {}
  void ArmAtTheFirstCall(long allocation) { armed_at_the_first_call_ = allocation; }
  int ResolveName(std::string_view name, std::string& path) override {
    if (armed_at_the_first_call_ != 0) countdown = std::exchange(armed_at_the_first_call_, 0);
    return next_.ResolveName(name, path);
  }

 private:
  long armed_at_the_first_call_ = 0;
};

// A control file with a line that needs memory of its own (one that crosses
// a 512-byte block is gathered from both), and one whose first pass or
// rewrite pass meets a line too long.
const std::string kControl =
    Lines({"A APPLICATION SUITE OF THE COMPANY", "F QDETIN     D:QDETSINP", "  B A RECORD WITH BLANKS AROUND IT  ",
           "F OLDNAM     OLD.DAT", "x a comment line that the rewrite pass leaves out",
           "L " + std::string(600, 'L')});
const std::string kTooLongInTheFirstPass = "A" + std::string(40000, 'x') + "\r\n";
// Copied as two lines, read back as one: LF, NUL, CR ends the first.
const std::string kTooLongInTheRewritePass =
    "A" + std::string(20000, 'x') + "\n" + std::string(1, '\0') + "\r" + "B" + std::string(20000, 'y') + "\r\n";

struct RunResult {
  int status = 0;
  std::string output;
  std::string error;  // the detail lines; the check's report, too
  std::string control;
  std::string scratch;
  std::vector<std::string> entries;
  bool allocation_failed = false;
};

struct Arming {
  long allocation = 0;  // 0: none fails
  bool from_then_on = false;
  bool from_the_first_file_call = false;  // counted from there, not from the start
};

using Start = int (*)(const Platform& platform);

RunResult RunIn(const std::string& control, Arming arming = {}, int failing_open = 0, int failing_commit = 0,
                Start start = RunUpdater) {
  TempDir dir;
  dir.Write("control.fle", control);
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  const Platform system = SystemPlatform();
  CapturedConsole console;
  ListedEnvironment environment;
  ArmedFileSystem files(system.files, failing_open, failing_commit);
  RunResult run;
  failed = false;
  failing_from_then_on = arming.from_then_on;
  if (arming.from_the_first_file_call)
    files.ArmAtTheFirstCall(arming.allocation);
  else
    countdown = arming.allocation;
  run.status = start({files, console, environment});
  countdown = 0;
  run.allocation_failed = failed;
  EXPECT_EQ(chdir(here), 0);
  run.output = console.Output();
  run.error = console.StandardError();
  run.control = program::ReadFileOrMissing(dir.Path("control.fle"));
  run.scratch = program::ReadFileOrMissing(dir.Path("control.tmp"));
  run.entries = dir.Entries();
  return run;
}

// The location of the report line of `message` in `output`, or "".
std::string LocationOf(const std::string& output, const std::string& message) {
  const std::string line = "\r\n" + message + " in module CTLSYNC  at address ";
  const auto at = output.find(line);
  return at == std::string::npos ? "" : output.substr(at + line.size(), 9);
}

struct CallSites {
  std::set<std::string> opens;     // the four opens of a run
  std::set<std::string> closes;    // the close all of each pass
  std::set<std::string> reads;     // the read line of each pass
};

const CallSites& Sites() {
  static const CallSites sites = [] {
    CallSites found;
    for (int open = 1; open <= 4; ++open)
      found.opens.insert(LocationOf(RunIn(kControl, {}, open).output, "Device I/O error"));
    for (int commit = 1; commit <= 2; ++commit)
      found.closes.insert(LocationOf(RunIn(kControl, {}, 0, commit).output, "Device I/O error"));
    for (const std::string& control : {kTooLongInTheFirstPass, kTooLongInTheRewritePass})
      found.reads.insert(LocationOf(RunIn(control).output, "Illegal function call"));
    return found;
  }();
  return sites;
}

class EachAllocationFailing : public testing::TestWithParam<bool> {};

TEST_P(EachAllocationFailing, RunSucceedsOrReportsAtTheSiteThatRanOut) {
  const CallSites& sites = Sites();
  ASSERT_EQ(sites.opens.size(), 4u);
  ASSERT_EQ(sites.closes.size(), 2u);
  ASSERT_EQ(sites.reads.size(), 2u);
  const RunResult reference = RunIn(kControl);
  ASSERT_EQ(reference.status, 0) << reference.output;
  std::set<int> numbers_seen;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + (GetParam() ? " and all after it" : "") + " failing");
    const RunResult run = RunIn(kControl, {n, GetParam()});
    if (!run.allocation_failed) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.control, reference.control);
      break;
    }
    ASSERT_TRUE(run.status == 7 || run.status == 14) << "status " << run.status << ": " << run.output;
    numbers_seen.insert(run.status);
    const std::string location = LocationOf(run.output, run.status == 7 ? "Out of memory" : "Out of string space");
    ASSERT_NE(location, "") << program::Visible(run.output);
    const std::set<std::string>& expected = run.status == 14 ? sites.reads : sites.opens;
    EXPECT_TRUE(expected.count(location) != 0 || (run.status == 7 && sites.closes.count(location) != 0))
        << "reported at " << location << ", not at a call site of an operation that allocates";
    EXPECT_TRUE(run.control == kControl || run.control == reference.control);
    EXPECT_TRUE(run.scratch == program::kMissing || run.scratch == reference.scratch);
    EXPECT_EQ(run.entries.size(), run.scratch == program::kMissing ? 1u : 2u) << "a hidden file was left";
  }
  EXPECT_EQ(numbers_seen, (std::set<int>{7, 14}));
}

// A DD_DIR whose value needs memory of its own, so that a check can run out
// before it first turns to the files.
const std::string kLongDdDir = "DD_DIR=" + std::string(40, 'd');

RunResult CheckIn(const std::string& control, Arming arming = {}) {
  TempDir dir;
  dir.Write("control.fle", control);
  const program::InDirectory in_directory(dir.path());
  const Platform system = SystemPlatform();
  CapturedConsole console;
  ListedEnvironment environment({kLongDdDir});
  RunResult run;
  failed = false;
  failing_from_then_on = arming.from_then_on;
  countdown = arming.allocation;
  run.status = CheckControlFile({system.files, console, environment});
  countdown = 0;
  run.allocation_failed = failed;
  run.output = console.Output();
  run.error = console.StandardError();
  run.control = program::ReadFileOrMissing(dir.Path("control.fle"));
  run.entries = dir.Entries();
  return run;
}

// A control file that is up to date, so that the check never gets to the
// diff: the next test sweeps the allocations from the first file call on.
TEST_P(EachAllocationFailing, CheckReportsWhatItRanOutOfAndChangesNothing) {
  ListedEnvironment environment({kLongDdDir});
  const std::string up_to_date = [&] {
    TempDir dir;
    dir.Write("control.fle", kControl);
    const program::InDirectory in_directory(dir.path());
    const Platform system = SystemPlatform();
    CapturedConsole console;
    EXPECT_EQ(RunUpdater({system.files, console, environment}), 0);
    return dir.Read("control.fle");
  }();
  const RunResult reference = CheckIn(up_to_date);
  ASSERT_EQ(reference.status, kCheckUpToDate) << program::Visible(reference.output);
  ASSERT_EQ(reference.output, "");
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + (GetParam() ? " and all after it" : "") + " failing");
    const RunResult run = CheckIn(up_to_date, {n, GetParam()});
    EXPECT_EQ(run.control, up_to_date);
    EXPECT_EQ(run.entries, std::vector<std::string>{"control.fle"});
    // Some allocations have a way round them (a copy shrunk to fit stays as
    // it was): the check goes on as if nothing had failed.
    if (run.status == kCheckUpToDate) {
      EXPECT_EQ(run.output, "");
      if (!run.allocation_failed) break;
      continue;
    }
    ASSERT_TRUE(run.status == 7 || run.status == 14) << "status " << run.status << ": " << run.error;
    EXPECT_EQ(run.output, "") << "the check's standard output is the diff's alone";
    EXPECT_NE(LocationOf(run.error, run.status == 7 ? "Out of memory" : "Out of string space"), "")
        << "no failure report: " << program::Visible(run.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Failing, EachAllocationFailing, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromThenOn" : "OnlyThatOne");
                         });

// The check keeps what it reads and reads on past the end-of-file mark,
// where the run stops, to show the whole file: each allocation of that
// extra reading fails too. The allocations are counted from the check's
// first file call, where its own work begins; the test before sweeps
// those before it.
const std::string kCheckedControl = Lines({"A KEPT", "F QDETIN     D:QDETSINP", "  B PADDED  "}) + "\x1a" +
                                    std::string(2000, 'z') + "\r\n";

TEST_P(EachAllocationFailing, CheckShowsTheWholeDiffOrReportsOnce) {
  const RunResult reference = RunIn(kCheckedControl, {}, 0, 0, CheckControlFile);
  ASSERT_EQ(reference.status, kCheckWouldChange) << reference.output;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + (GetParam() ? " and all after it" : "") + " failing");
    const RunResult check = RunIn(kCheckedControl, {n, GetParam(), true}, 0, 0, CheckControlFile);
    EXPECT_TRUE(check.control == kCheckedControl);
    EXPECT_EQ(check.entries, std::vector<std::string>{"control.fle"});
    // Some allocations may fail without harm (shrinking a string to fit).
    if (check.status == kCheckWouldChange) {
      EXPECT_EQ(check.output, reference.output);
      if (!check.allocation_failed) break;
      continue;
    }
    ASSERT_TRUE(check.allocation_failed);
    ASSERT_TRUE(check.status == 7 || check.status == 14) << "status " << check.status;
    const std::string message = check.status == 7 ? "Out of memory" : "Out of string space";
    EXPECT_NE(program::ReportedLocation(program::LastDetailLine(check.error).before, "", message), "")
        << program::Visible(check.error);
  }
}

}  // namespace
}  // namespace ctlsync
