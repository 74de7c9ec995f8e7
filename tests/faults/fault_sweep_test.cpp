// The fault sweep: every file call of a whole run is made to fail, one after
// the other, with every failure the system can give it, for several control
// files. After each run nothing may be lost: "control.fle" holds exactly its
// old or exactly its new bytes, "control.tmp" its old bytes or exactly the
// first pass's copy, no temporary file is left (but for the whole new file
// that a failed copy over its target keeps), nothing is left open, and the
// report and the exit status name the failure.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/control_cases.h"
#include "tests/faults/fault_kinds.h"
#include "tests/faults/test_support.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

namespace ctlsync::faults {
namespace {

using program::BecomeUnprivilegedUser;
using program::Invocation;
using program::kUnprivilegedId;
using program::Outcome;
using program::ReadFileOrMissing;
using program::RunProgram;
using program::TempDir;
using program::Terminal;

const std::string kFaultRun = CTLSYNC_FAULT_RUN;
const std::string kProgram = CTLSYNC_DEFAULT_PROGRAM;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One run of the fault runner in a fresh directory holding the case's files.
struct FaultRun {
  Outcome outcome;
  std::map<std::string, std::string> report;
  std::string control;
  std::string scratch;
  std::vector<std::string> entries;
  std::map<std::string, std::string> hidden;  // the bytes of each entry whose name begins with "."
};

// Where the files are written: beside their targets and renamed into place,
// or, for an unprivileged user in a directory that takes no new file, in
// place.
enum class Where { kBeside, kInPlace };

FaultRun RunWithFaults(const ControlCase& c, const std::string& plan, Where where = Where::kBeside,
                       const std::string& program = kFaultRun) {
  TempDir directory;
  directory.Write(c.control_name, c.control);
  directory.Write(c.scratch_name, kOldScratch);
  TempDir report_directory;
  Invocation invocation = {.program = program,
                           .environment = {kSearchPath, "CTLSYNC_FAULTS=" + plan,
                                           "CTLSYNC_FAULT_REPORT=" + report_directory.Path("report")}};
  if (c.dd_dir) invocation.environment.push_back("DD_DIR=/data");
  if (where == Where::kInPlace) {
    for (const std::string& name : {c.control_name, c.scratch_name})
      EXPECT_EQ(chown(directory.Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    EXPECT_EQ(chmod(directory.path().c_str(), 0555), 0);
    EXPECT_EQ(chmod(report_directory.path().c_str(), 0777), 0);
    invocation.program = program::ProgramForUnprivilegedUser(program);
    invocation.in_child = BecomeUnprivilegedUser;
  }
  FaultRun run;
  run.outcome = RunProgram(directory.path(), invocation);
  run.report = ReadReport(report_directory.Path("report"));
  run.control = ReadFileOrMissing(directory.Path(c.control_name));
  run.scratch = ReadFileOrMissing(directory.Path(c.scratch_name));
  run.entries = directory.Entries();
  for (const std::string& entry : run.entries)
    if (entry.front() == '.') run.hidden[entry] = ReadFileOrMissing(directory.Path(entry));
  return run;
}

// The fault-free run, by the production program and by the fault runner.
struct Reference {
  std::string output;
  std::string control;
  std::string scratch;
  std::vector<std::string> calls;
};

Reference ReferenceOf(const ControlCase& c, Where where = Where::kBeside) {
  const FaultRun plain = RunWithFaults(c, "", where, kProgram);
  const FaultRun counted = RunWithFaults(c, "", where);
  EXPECT_EQ(plain.outcome.exit_status, 0) << plain.outcome.output;
  EXPECT_EQ(counted.outcome.exit_status, 0) << counted.outcome.output;
  EXPECT_EQ(counted.outcome.output, plain.outcome.output);
  EXPECT_EQ(counted.control, plain.control);
  EXPECT_EQ(counted.scratch, plain.scratch);
  EXPECT_NE(plain.control, c.control);
  return {plain.outcome.output, plain.control, plain.scratch, Split(counted.report.at("calls"))};
}

// The locations of the report lines in `text`, in order.
std::vector<std::string> ReportedLocations(const std::string& text) {
  const std::string marker = " at address ";
  std::vector<std::string> locations;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    locations.push_back(text.substr(at + marker.size(), 9));
  return locations;
}

// Checks one run with the faults `kinds`, in the order they come: each gives
// its failure report, the first its exit status. Beside its target, a file is
// after a failure exactly as before the run or exactly as written; in place,
// it may also hold the part of the new bytes written before the failure.
void CheckRun(const ControlCase& c, const Reference& reference, const FaultRun& run,
              const std::string& plan, const std::vector<const FaultKind*>& kinds, Where where) {
  SCOPED_TRACE(std::string(c.name) + (where == Where::kInPlace ? " in place" : "") +
               " with faults " + plan);
  std::vector<int> numbers;
  bool keeps_copy = false;
  bool cut_fails = false;
  for (const FaultKind* kind : kinds) {
    numbers.push_back(kind->expected);
    if (kind->leaves_part) where = Where::kInPlace;
    if (kind->keeps_copy) keeps_copy = true;
    if (kind->system_call == SystemCall::kFtruncate || kind->then_system_call == SystemCall::kFtruncate)
      cut_fails = true;
  }
  // A copy over the target after a refused rename that has nothing to write
  // never meets its write fault: it recovers from the rename alone.
  if (run.report.count("unmet_second_steps") != 0 && run.report.at("unmet_second_steps") == "1") {
    numbers = {0};
    keeps_copy = false;
  }
  std::string pattern;
  int first = 0;
  for (const int number : numbers) {
    if (number == 0) continue;
    if (first == 0) first = number;
    pattern += ReportPattern(number);
  }
  EXPECT_EQ(run.outcome.signal, 0);
  EXPECT_EQ(run.outcome.exit_status, first);
  EXPECT_EQ(run.report.count("status"), 1u) << "the run never reached the end of the process";
  EXPECT_EQ(run.report.at("unmet_faults"), "0") << "a planned fault was never met";
  EXPECT_EQ(run.report.at("misplaced_faults"), "0");
  EXPECT_EQ(run.report.at("open_handles"), "0");
  EXPECT_EQ(run.report.at("open_file_numbers"), "0");
  EXPECT_EQ(run.report.at("leaked_descriptors"), "0");
  const std::string& output = run.outcome.output;
  ASSERT_EQ(output.substr(0, reference.output.size()), reference.output);
  EXPECT_TRUE(Matches(output.substr(reference.output.size()), pattern))
      << "standard output after the start lines: " << output.substr(reference.output.size());
  // A failure while the report closes the files arises in the report, not
  // where the first one did: the two lines can be told apart.
  const std::vector<std::string> locations = ReportedLocations(output.substr(reference.output.size()));
  if (locations.size() == 2) {
    EXPECT_NE(locations[0], locations[1]) << "both failures at one location";
  }
  CheckFilesAfter(c, reference.control, reference.scratch, run.control, run.scratch, first,
                  cut_fails                 ? Leftover::kPartOfNewOverOld
                  : where == Where::kBeside ? Leftover::kOldOrNew
                                            : Leftover::kPartOfNew);
  const std::vector<std::string> expected_entries =
      c.control_name < c.scratch_name ? std::vector{c.control_name, c.scratch_name}
                                      : std::vector{c.scratch_name, c.control_name};
  std::vector<std::string> entries = run.entries;
  const auto kept = std::find_if(entries.begin(), entries.end(),
                                 [](const std::string& entry) { return entry.front() == '.'; });
  // A copy that failed before it changed anything (a cut of a file with
  // nothing to write) keeps nothing.
  if (keeps_copy && kept == entries.end()) {
    EXPECT_TRUE(run.control == c.control && run.scratch == kOldScratch) << "the whole new file was not kept";
  } else if (keeps_copy) {
    // Beside the file the copy failed to fill: its whole new bytes, hidden.
    const bool of_control = kept->rfind("." + c.control_name + ".ctlsync-", 0) == 0;
    const bool of_scratch = kept->rfind("." + c.scratch_name + ".ctlsync-", 0) == 0;
    EXPECT_TRUE(of_control || of_scratch) << "kept as " << *kept;
    EXPECT_EQ(run.hidden.at(*kept), of_control ? reference.control : reference.scratch) << *kept;
    entries.erase(kept);
  }
  EXPECT_EQ(entries, expected_entries);
}

// The faults a call can meet. Written in place, a file is not renamed, and
// its owner, mode and directory are left alone; written beside its target, a
// new file is never cut.
std::vector<const FaultKind*> KindsOf(const std::string& call_name, Where where = Where::kBeside) {
  std::vector<const FaultKind*> kinds;
  for (const FaultKind& kind : AllFaultKinds()) {
    if (CallName(kind.call) != call_name || kind.then_signal != 0) continue;
    const SystemCall s = kind.system_call;
    if (where == Where::kInPlace && (s == SystemCall::kFchown || s == SystemCall::kFchmod ||
                                     s == SystemCall::kRename || s == SystemCall::kOpenDirectory ||
                                     s == SystemCall::kFsyncDirectory))
      continue;
    if (where == Where::kBeside && s == SystemCall::kFtruncate) continue;
    kinds.push_back(&kind);
  }
  return kinds;
}

std::string Planned(std::size_t call_number, const FaultKind& kind) {
  return std::to_string(call_number) + ":" + std::string(kind.name);
}

// Every failure of every call; then, for each failure, every failure of every
// call that the failure report makes while it closes the files: the second
// report stands below the first and the exit status is the first failure's.
void Sweep(const ControlCase& c, Where where, bool second_failures) {
  const Reference reference = ReferenceOf(c, where);
  ASSERT_FALSE(reference.calls.empty());
  for (std::size_t n = 1; n <= reference.calls.size(); ++n) {
    for (const FaultKind* first : KindsOf(reference.calls[n - 1], where)) {
      const std::string first_plan = Planned(n, *first);
      const FaultRun run = RunWithFaults(c, first_plan, where);
      if (!second_failures) {
        CheckRun(c, reference, run, first_plan, {first}, where);
        continue;
      }
      if (first->expected == 0 || run.outcome.exit_status == 0) continue;  // checked by the single sweep
      const std::vector<std::string> calls = Split(run.report.at("calls"));
      for (std::size_t m = n + 1; m <= calls.size(); ++m) {
        for (const FaultKind* second : KindsOf(calls[m - 1], where)) {
          const std::string plan = first_plan + "," + Planned(m, *second);
          CheckRun(c, reference, RunWithFaults(c, plan, where), plan, {first, second}, where);
        }
      }
    }
  }
}

class FaultSweep : public testing::TestWithParam<ControlCase> {};

TEST_P(FaultSweep, EveryFailureOfEveryCallLosesNothing) { Sweep(GetParam(), Where::kBeside, false); }

TEST_P(FaultSweep, SecondFailureWhileClosingIsReportedBelowTheFirst) {
  Sweep(GetParam(), Where::kBeside, true);
}

// A directory that takes no new file, for a user who may write the files in
// it: they are written in place, as they always were.
TEST_P(FaultSweep, WrittenInPlaceEveryFailureOfEveryCall) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  Sweep(GetParam(), Where::kInPlace, false);
}

TEST_P(FaultSweep, WrittenInPlaceSecondFailureWhileClosing) {
  CTLSYNC_REQUIRE_ROOT("run the program as user 65534");
  Sweep(GetParam(), Where::kInPlace, true);
}

// On the console, a second failure while closing still gives one key prompt
// only, after both reports.
TEST(SecondFailureOnTheConsole, BothReportsThenOneKeyPrompt) {
  const ControlCase& c = ControlCases()[1];
  const Reference reference = ReferenceOf(c);
  const std::string prompt = "\r\nHit any key to return to system";
  struct Row {
    const char* first_call;
    int occurrence;  // the first call of that name in the run, or the second
    const char* first_kind;
  };
  for (const Row row : {Row{"OpenForWriting", 1, "write-open-eacces"}, Row{"Read", 1, "read-eio"},
                        Row{"Write", 2, "write-enospc"}, Row{"Read", 2, "read-eio"}}) {
    std::size_t n = 0;
    for (int seen = 0; seen < row.occurrence; ++seen)
      n = std::find(reference.calls.begin() + static_cast<std::ptrdiff_t>(n), reference.calls.end(),
                    row.first_call) - reference.calls.begin() + 1;
    ASSERT_LE(n, reference.calls.size()) << row.first_kind;
    const FaultKind& first = *FaultKindNamed(row.first_kind);
    const std::vector<std::string> calls = Split(RunWithFaults(c, Planned(n, first)).report.at("calls"));
    const auto close = std::find(calls.begin() + static_cast<std::ptrdiff_t>(n), calls.end(), "CloseReading");
    ASSERT_NE(close, calls.end()) << row.first_kind << ": nothing left to close";
    const std::string plan = Planned(n, first) + "," +
                             Planned(close - calls.begin() + 1, *FaultKindNamed("close-reading-eio"));
    SCOPED_TRACE("faults " + plan);
    TempDir directory;
    directory.Write(c.control_name, c.control);
    directory.Write(c.scratch_name, kOldScratch);
    Terminal terminal(directory.path(),
                      {.program = kFaultRun, .environment = {kSearchPath, "CTLSYNC_FAULTS=" + plan, "TERM=dumb"}});
    ASSERT_TRUE(terminal.WaitForText(prompt)) << terminal.output();
    ASSERT_TRUE(terminal.WaitForKeyWait());
    terminal.Type("k");
    const Outcome outcome = terminal.Finish();
    const std::string& seen = outcome.output;
    EXPECT_EQ(outcome.exit_status, first.expected);
    const std::size_t first_report = seen.find(Message(first.expected) + " in module CTLSYNC  at address ");
    const std::size_t second_report = seen.find("Device I/O error in module CTLSYNC  at address ",
                                                first_report == std::string::npos ? 0 : first_report + 1);
    EXPECT_NE(first_report, std::string::npos) << seen;
    EXPECT_NE(second_report, std::string::npos) << "no second report below the first: " << seen;
    const std::size_t prompt_at = seen.find(prompt);
    EXPECT_GT(prompt_at, second_report);
    EXPECT_EQ(seen.find(prompt, prompt_at + 1), std::string::npos) << "a second key prompt: " << seen;
    EXPECT_TRUE(ReadFileOrMissing(directory.Path(c.control_name)) == c.control ||
                ReadFileOrMissing(directory.Path(c.control_name)) == reference.control);
  }
}

// A failed flush of the directory comes after the rename: the file renamed
// already holds its new contents, as the report's table says; the run stops
// there all the same.
TEST(DirectorySyncFailure, LeavesTheRenamedFileWithItsNewContents) {
  const ControlCase& c = ControlCases()[1];
  const Reference reference = ReferenceOf(c);
  std::vector<std::size_t> commits;
  for (std::size_t n = 1; n <= reference.calls.size(); ++n)
    if (reference.calls[n - 1] == "CommitWriting") commits.push_back(n);
  ASSERT_EQ(commits.size(), 2u);  // control.tmp in the first pass, control.fle in the rewrite pass
  for (const bool rewrite_pass : {false, true}) {
    const std::string plan = Planned(commits[rewrite_pass ? 1 : 0], *FaultKindNamed("commit-fsync-directory-eio"));
    SCOPED_TRACE(plan);
    const FaultRun run = RunWithFaults(c, plan);
    EXPECT_EQ(run.outcome.exit_status, 57);
    EXPECT_EQ(run.scratch, reference.scratch);
    EXPECT_EQ(run.control, rewrite_pass ? reference.control : c.control);
  }
}

INSTANTIATE_TEST_SUITE_P(ControlFiles, FaultSweep, testing::ValuesIn(ControlCases()),
                         [](const testing::TestParamInfo<ControlCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ctlsync::faults
