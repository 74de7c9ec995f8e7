// The fault sweep: every file call of a whole run is made to fail, one after
// the other, with every failure the system can give it, for several control
// files. After each run nothing may be lost: "control.fle" holds exactly its
// old or exactly its new bytes, "control.tmp" its old bytes or exactly the
// first pass's copy, no temporary file is left, nothing is left open, and the
// report and the exit status name the failure.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
const std::string kOldScratch = "old scratch line\r\nsecond old line\r\n";

struct ControlCase {
  const char* name;
  std::string control_name;
  std::string scratch_name;
  std::string control;
  bool dd_dir;
};

// gtest shows a case by its name.
void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

std::string ManyLines() {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "P PARAMETER " + std::to_string(1000 + i) + " value of some length\r\n";
  return "F QDETIN     A:QDETIN.DAT\r\n" + lines + "F OLDONE     OLD.DAT\r\n" + lines;
}

const ControlCase kCases[] = {
    {"empty", "control.fle", "control.tmp", "", false},
    {"ordinary", "control.fle", "control.tmp",
     "C          B0000 0000 0000\r\nF QDETIN     C:QDETIN.DAT\r\nF OLDNAM     OLD.DAT\r\n"
     "  M MENU      1  \r\nlower case line\r\n\r\nF SORTNT     D:SORT.TMP\r\nZ LAST",
     false},
    {"several_blocks", "control.fle", "control.tmp", ManyLines(), false},
    {"upper_case_names", "CONTROL.FLE", "CONTROL.TMP",
     "A FIRST\r\nF QUOOUT     E:QUO.OUT\r\nB SECOND\r\n", false},
    {"dd_dir", "control.fle", "control.tmp", "A FIRST\r\nF D00102     D00102.DAT\r\n", true},
};

const std::map<int, std::string> kMessages = {
    {7, "Out of memory"},      {53, "File not found"},    {57, "Device I/O error"},
    {61, "Disk full"},         {67, "Too many files"},    {68, "Device unavailable"},
    {70, "Permission denied"}, {75, "Path/File access error"}, {76, "Path not found"},
};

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

// A report line with "#" standing for each hexadecimal digit of the location.
std::string ReportPattern(int number) {
  return "\r\n" + kMessages.at(number) + " in module CTLSYNC  at address ####:####\r\n";
}

bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hex_digit = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
    if (pattern[i] == '#' ? !hex_digit : text[i] != pattern[i]) return false;
  }
  return true;
}

bool IsPrefix(const std::string& text, const std::string& of) { return of.compare(0, text.size(), text) == 0; }

// Checks one run with the faults `kinds`, in the order they come: each gives
// its failure report, the first its exit status. Beside its target, a file is
// after a failure exactly as before the run or exactly as written; in place,
// it may also hold the part of the new bytes written before the failure.
void CheckRun(const ControlCase& c, const Reference& reference, const FaultRun& run,
              const std::string& plan, const std::vector<const FaultKind*>& kinds, Where where) {
  SCOPED_TRACE(std::string(c.name) + (where == Where::kInPlace ? " in place" : "") +
               " with faults " + plan);
  std::vector<int> numbers;
  for (const FaultKind* kind : kinds) {
    numbers.push_back(kind->expected);
    if (kind->leaves_part) where = Where::kInPlace;
  }
  // A copy over the target after a refused rename that has nothing to write
  // never meets its write fault: it recovers from the rename alone.
  if (run.report.count("unmet_second_steps") != 0 && run.report.at("unmet_second_steps") == "1")
    numbers = {0};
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
  EXPECT_EQ(run.report.at("unknown_handles"), "0") << "a handle was used after it was freed";
  EXPECT_EQ(run.report.at("open_handles"), "0");
  EXPECT_EQ(run.report.at("open_file_numbers"), "0");
  EXPECT_EQ(run.report.at("leaked_descriptors"), "0");
  const std::string& output = run.outcome.output;
  ASSERT_EQ(output.substr(0, reference.output.size()), reference.output);
  EXPECT_TRUE(Matches(output.substr(reference.output.size()), pattern))
      << "standard output after the start lines: " << output.substr(reference.output.size());
  if (first == 0) {
    EXPECT_EQ(run.control, reference.control);
    EXPECT_EQ(run.scratch, reference.scratch);
  } else if (where == Where::kBeside) {
    EXPECT_TRUE(run.control == c.control || run.control == reference.control)
        << "control file: " << run.control;
    EXPECT_TRUE(run.scratch == kOldScratch || run.scratch == reference.scratch)
        << "scratch file: " << run.scratch;
  } else {
    EXPECT_TRUE(run.control == c.control || IsPrefix(run.control, reference.control))
        << "control file: " << run.control;
    EXPECT_TRUE(run.scratch == kOldScratch || IsPrefix(run.scratch, reference.scratch))
        << "scratch file: " << run.scratch;
  }
  const std::vector<std::string> expected_entries =
      c.control_name < c.scratch_name ? std::vector{c.control_name, c.scratch_name}
                                      : std::vector{c.scratch_name, c.control_name};
  EXPECT_EQ(run.entries, expected_entries);
}

// The faults a call can meet. Written in place, a file is not renamed, and
// its owner, mode and directory are left alone.
std::vector<const FaultKind*> KindsOf(const std::string& call_name, Where where = Where::kBeside) {
  std::vector<const FaultKind*> kinds;
  for (const FaultKind& kind : AllFaultKinds()) {
    if (CallName(kind.call) != call_name || kind.then_signal != 0) continue;
    const SystemCall s = kind.system_call;
    if (where == Where::kInPlace && (s == SystemCall::kFchown || s == SystemCall::kFchmod ||
                                     s == SystemCall::kRename || s == SystemCall::kOpenDirectory ||
                                     s == SystemCall::kFsyncDirectory))
      continue;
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
  const ControlCase& c = kCases[1];
  const Reference reference = ReferenceOf(c);
  const std::string prompt = "\r\nHit any key to return to system";
  struct Row {
    const char* first_call;
    int occurrence;  // the first call of that name in the run, or the second
    const char* first_kind;
  };
  for (const Row row : {Row{"OpenForWriting", 1, "write-open-eacces"}, Row{"Read", 1, "read-eio"},
                        Row{"Write", 2, "write-enospc"}, Row{"Cut", 2, "cut-eio"}}) {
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
    const std::size_t first_report = seen.find(kMessages.at(first.expected) + " in module CTLSYNC  at address ");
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

INSTANTIATE_TEST_SUITE_P(ControlFiles, FaultSweep, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ControlCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ctlsync::faults
