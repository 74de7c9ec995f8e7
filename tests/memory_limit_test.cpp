// The built program under an address-space limit (setrlimit RLIMIT_AS), at
// every level from the lowest at which it starts at all to well past the one
// at which a run succeeds: each run either succeeds or shows the failure
// report with "Out of memory" or "Out of string space" and its status; none
// aborts, and nothing is lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

// An AddressSanitizer build reserves terabytes of address space for its
// shadow memory as it starts: it cannot run under such a limit at all.
constexpr bool kSanitized = CTLSYNC_SANITIZED;

// A long line among short ones, so that reading it needs memory of its own.
const std::string kControl = Lines({"A KEPT LINE OF SOME LENGTH", "B" + std::string(30000, 'x'),
                                    "F QDETIN     D:QDETSINP", "C LAST RECORD OF THE FILE"});

struct LimitedRun {
  Outcome outcome;
  std::string control;
  std::string scratch;
  std::vector<std::string> entries;
  // Below a level the system cannot even load the program: the loader gives
  // up with 127, or is killed by SIGSEGV when it cannot map the C library,
  // before any of the program's code runs.
  bool Started() const {
    if (!outcome.output.empty() || outcome.error.find(" in module CTLSYNC  at address ") != std::string::npos)
      return true;
    return !outcome.ExitedWith(127) && outcome.signal != SIGSEGV;
  }
};

// One run under `limit` bytes of address space, with `options`.
// Everything the child needs is made before the fork, so that nothing is
// allocated under the limit before the program replaces the child.
LimitedRun RunUnder(rlim_t limit, const std::string& control = kControl,
                    const std::vector<std::string>& options = {}) {
  TempDir dir;
  dir.Write("control.fle", control);
  TempDir capture_dir;
  const std::string capture = capture_dir.Path("stdout");
  std::vector<std::string> words = {CommandLine().back()};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<std::string> environment = ChildEnvironment({"PATH=/usr/bin:/bin"});
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  std::vector<char*> entries;
  for (std::string& entry : environment) entries.push_back(entry.data());
  entries.push_back(nullptr);
  const std::string error_capture = capture_dir.Path("stderr");
  const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int error = open(error_capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit address_space{limit, limit};
    if (chdir(dir.path().c_str()) != 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(error, STDERR_FILENO) < 0 ||
        setrlimit(RLIMIT_AS, &address_space) != 0)
      _exit(126);
    execve(arguments[0], arguments.data(), entries.data());
    _exit(126);
  }
  close(output);
  close(error);
  close(input);
  LimitedRun run;
  run.outcome = WaitForEnd(child);
  run.outcome.output = ReadWholeFile(capture);
  run.outcome.error = ReadWholeFile(error_capture);
  run.control = ReadFileOrMissing(dir.Path("control.fle"));
  run.scratch = ReadFileOrMissing(dir.Path("control.tmp"));
  run.entries = dir.Entries();
  return run;
}

// The lowest level, to 4 KiB, at which the program starts at all: below it
// the system cannot even load it.
rlim_t LowestStart() {
  rlim_t low = 64 << 10;
  rlim_t high = 256 << 20;
  EXPECT_TRUE(RunUnder(high).Started());
  EXPECT_FALSE(RunUnder(low).Started());
  while (high - low > 4096) {
    const rlim_t middle = low + (high - low) / 2;
    (RunUnder(middle).Started() ? high : low) = middle;
  }
  return high;
}

TEST(MemoryLimit, EveryLevelSucceedsOrReportsAndNothingIsLost) {
  if (kSanitized) GTEST_SKIP() << "an AddressSanitizer build cannot start under an address-space limit";
  const LimitedRun unlimited = RunUnder(RLIM_INFINITY);
  ASSERT_TRUE(unlimited.outcome.ExitedWith(0)) << Describe(unlimited.outcome);
  const rlim_t high = LowestStart();
  constexpr rlim_t kStep = 4096;
  int successes_in_a_row = 0;
  bool reported = false;
  for (rlim_t limit = high; successes_in_a_row < 8 && limit < high + (4 << 20); limit += kStep) {
    const LimitedRun run = RunUnder(limit);
    SCOPED_TRACE("address space limited to " + std::to_string(limit) + " bytes");
    const Outcome& outcome = run.outcome;
    ASSERT_EQ(outcome.signal, 0) << "ended by a signal: " << Visible(outcome.output);
    if (outcome.ExitedWith(0)) {
      ++successes_in_a_row;
      EXPECT_EQ(outcome.output, unlimited.outcome.output);
      EXPECT_TRUE(run.control == unlimited.control);
      EXPECT_TRUE(run.scratch == unlimited.scratch);
      continue;
    }
    successes_in_a_row = 0;
    reported = true;
    ASSERT_TRUE(outcome.ExitedWith(7) || outcome.ExitedWith(14)) << Describe(outcome);
    const std::string message = outcome.exit_status == 7 ? "Out of memory" : "Out of string space";
    EXPECT_NE(outcome.output.find("\r\n" + message + " in module CTLSYNC  at address "), std::string::npos)
        << Visible(outcome.output);
    EXPECT_TRUE(run.control == kControl || run.control == unlimited.control);
    EXPECT_TRUE(run.scratch == kMissing || run.scratch == unlimited.scratch);
    EXPECT_EQ(run.entries.size(), run.scratch == kMissing ? 1u : 2u) << "a hidden file was left";
  }
  EXPECT_EQ(successes_in_a_row, 8) << "no run succeeded within 4 MiB of the lowest start";
  EXPECT_TRUE(reported) << "no level ran out of memory";
}

// The check keeps the control file, the scratch file and the new control
// file in memory, so that it runs out of memory on a control file of some
// megabytes where a run does not: at every level from the lowest start to
// past the one at which it succeeds, it prints exactly the diff it prints
// without a limit, or one failure report, as a failed run does, and
// changes nothing. Both while the run reads the file and while the check
// reads on past the end-of-file mark, where the run stops.
struct CheckedFile {
  const char* name;
  std::string control;
};

void PrintTo(const CheckedFile& c, std::ostream* out) { *out << c.name; }

std::string KeptRecords(int count) {
  std::string records;
  for (int i = 0; i < count; ++i) records += "K KEPT RECORD NUMBER " + std::to_string(i) + "\r\n";
  return records;
}

const CheckedFile kCheckedFiles[] = {
    {"read_by_the_run", KeptRecords(150000)},
    {"after_an_end_of_file_mark", KeptRecords(10) + "\x1a" + KeptRecords(150000)},
};

class CheckUnderMemoryLimit : public testing::TestWithParam<CheckedFile> {};

TEST_P(CheckUnderMemoryLimit, EveryLevelShowsTheWholeDiffOrOneReport) {
  if (kSanitized) GTEST_SKIP() << "an AddressSanitizer build cannot start under an address-space limit";
  const std::string& control = GetParam().control;
  const LimitedRun unlimited = RunUnder(RLIM_INFINITY, control, {"--check"});
  ASSERT_TRUE(unlimited.outcome.ExitedWith(1)) << Describe(unlimited.outcome);
  constexpr rlim_t kStep = 1 << 20;
  int successes_in_a_row = 0;
  bool reported = false;
  for (rlim_t limit = LowestStart(); successes_in_a_row < 4 && limit < (rlim_t{512} << 20); limit += kStep) {
    const LimitedRun run = RunUnder(limit, control, {"--check"});
    SCOPED_TRACE("address space limited to " + std::to_string(limit) + " bytes");
    const Outcome& outcome = run.outcome;
    ASSERT_EQ(outcome.signal, 0) << "ended by a signal";
    EXPECT_TRUE(run.control == control);
    EXPECT_EQ(run.entries, std::vector<std::string>{"control.fle"});
    if (outcome.ExitedWith(1)) {
      ++successes_in_a_row;
      EXPECT_TRUE(outcome.output == unlimited.outcome.output) << "a diff of " << outcome.output.size()
                                                              << " bytes, not " << unlimited.outcome.output.size();
      continue;
    }
    successes_in_a_row = 0;
    reported = true;
    ASSERT_TRUE(outcome.ExitedWith(7) || outcome.ExitedWith(14)) << Describe(outcome);
    const std::string message = outcome.exit_status == 7 ? "Out of memory" : "Out of string space";
    EXPECT_EQ(outcome.output, "") << "the check's standard output is the diff's alone";
    EXPECT_NE(ReportedLocation(LastDetailLine(outcome.error).before, "", message), "") << Visible(outcome.error);
  }
  EXPECT_EQ(successes_in_a_row, 4) << "no check succeeded below 512 MiB";
  EXPECT_TRUE(reported) << "no level ran out of memory";
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckUnderMemoryLimit, testing::ValuesIn(kCheckedFiles),
                         [](const testing::TestParamInfo<CheckedFile>& info) { return info.param.name; });

}  // namespace
}  // namespace ctlsync::program
