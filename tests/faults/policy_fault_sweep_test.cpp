// The write policy's fault sweep, in process and on either system: the whole
// updater runs in a fresh directory over the shared policy, which stands on
// the system's real primitives through a faulty double. Every call of those
// primitives is made to fail, one after the other, with every failure it can
// give, for each control file, and in three directories: one where files are
// written beside their targets and renamed over them, one that takes no new
// entry (files written in place), and one whose targets the rename cannot
// replace (files copied over them). After each run nothing may be lost:
// "control.fle" and "control.tmp" hold exactly their old or exactly their new
// bytes (written in place or copied: the old bytes or a prefix of the new),
// no temporary file is left, nothing is left open or held, and the exit
// status and the report lines name the failure; and the next run, without
// faults, makes of a control file left whole what a run without faults
// makes. The second sweep adds a failure while the failure report closes
// the files. What each primitive gives for its own system calls' errors is
// in primitive_calls_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "services/failure.h"
#include "services/platform.h"
#include "services/system_files.h"
#include "tests/faults/control_cases.h"
#include "tests/faults/faulty_system_files.h"
#include "tests/faults/primitive_faults.h"
#include "tests/support/doubles.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"
#include "updater/updater.h"

namespace ctlsync::faults {
namespace {

using test_support::CapturedConsole;
using test_support::ListedEnvironment;

// Where the files of a run are written.
enum class Where {
  kBeside,      // beside their targets, renamed over them
  kInPlace,     // in place: the directory takes no new entry
  kCopiedOver,  // beside, then copied over targets the rename cannot replace
};

const char* WhereName(Where where) {
  switch (where) {
    case Where::kBeside: return "beside";
    case Where::kInPlace: return "in_place";
    case Where::kCopiedOver: return "copied_over";
  }
  return "";
}

// gtest shows a directory by its name.
void PrintTo(Where where, std::ostream* out) { *out << WhereName(where); }

// Where the sweep's runs lie: the directory CTLSYNC_SWEEP_DIRECTORY names
// when there is one (the build gives a memory file system, where the
// thousands of runs' syncs cost nothing, since the faults are put in above
// the primitives), otherwise the system's temporary directory.
std::filesystem::path SweepDirectory() {
  const char* named = std::getenv("CTLSYNC_SWEEP_DIRECTORY");
  std::error_code not_there;
  if (named != nullptr && std::filesystem::is_directory(named, not_there)) return named;
  return std::filesystem::temp_directory_path();
}

// What one run left and met.
struct PolicyRun {
  int status = 0;
  std::string output;
  std::vector<std::size_t> calls_before_write;
  int key_waits = 0;
  std::vector<Primitive> calls;
  std::string control;
  std::string scratch;
  std::vector<std::string> entries;
  std::map<std::string, std::string> hidden;  // hidden entries left behind, with their bytes
  int unmet_faults = 0;
  int live_objects = 0;
  int interrupts_held = 0;
  int open_file_numbers = 0;
  // The fault-free run that followed, when one was asked for.
  int next_status = -1;
  std::string next_control;
  std::string next_scratch;
};

struct RunOptions {
  bool faulty = true;       // through the faulty double
  bool lockable = true;     // false: on a file system without locks
  bool next_run = false;    // then once more without faults on what it left
  bool on_console = false;  // standard input and output both the console, not redirected
};

// Standard error holds one detail line beside each report and nothing else.
void ExpectOneDetailLinePerReport(std::string_view output, std::string_view error) {
  std::size_t reports = 0;
  for (auto at = output.find(" in module CTLSYNC  at address "); at != std::string_view::npos;
       at = output.find(" in module CTLSYNC  at address ", at + 1))
    ++reports;
  std::size_t details = 0;
  for (std::size_t start = 0; start < error.size(); ++details) {
    const std::size_t end = error.find('\n', start);
    ASSERT_NE(end, std::string_view::npos) << error;
    const std::string_view line = error.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("ctlsync: ")) << error;
    // A run that waits for a lock says so first: no detail of a failure.
    if (line.find(": waiting for ") != std::string_view::npos) --details;
    start = end + 1;
  }
  EXPECT_EQ(details, reports) << error;
}

// The whole updater in a fresh directory holding the case's files, over the
// policy and the system's primitives, as `options` say.
PolicyRun Run(const ControlCase& c, Where where, std::vector<PlannedPrimitiveFault> plan, RunOptions options = {}) {
  const program::TempDir directory(SweepDirectory());
  const program::InDirectory in_directory(directory.path());
  const auto read = [&](const std::string& name) { return program::ReadFileOrMissing(directory.Path(name)); };
  directory.Write(c.control_name, c.control);
  directory.Write(c.scratch_name, kOldScratch);
  SystemFiles& system = TheSystemFiles();
  NoNewEntrySystemFiles no_new_entry(system);
  NotReplaceableSystemFiles not_replaceable(system);
  SystemFiles& chosen = where == Where::kInPlace      ? no_new_entry
                        : where == Where::kCopiedOver ? not_replaceable
                                                      : system;
  NoLockSystemFiles no_lock(chosen);
  SystemFiles& primitives = options.lockable ? chosen : static_cast<SystemFiles&>(no_lock);
  FaultySystemFiles faults(primitives, std::move(plan));
  ReplacingFileSystem files(options.faulty ? static_cast<SystemFiles&>(faults) : primitives);
  PolicyRun run;
  CapturedConsole console([&] { run.calls_before_write.push_back(faults.Calls().size()); }, options.on_console);
  ListedEnvironment environment(c.dd_dir ? std::vector<std::string>{"DD_DIR=/data"}
                                         : std::vector<std::string>{});
  RunServices services({files, console, environment});
  run.status = RunUpdater(services, StartLines::kShown);
  run.open_file_numbers = services.files.OpenCount();
  run.output = console.Output();
  run.key_waits = console.KeyWaits();
  ExpectOneDetailLinePerReport(run.output, console.StandardError());
  run.calls = faults.Calls();
  run.unmet_faults = faults.UnmetFaults();
  run.live_objects = faults.LiveObjects();
  run.interrupts_held = faults.UnreleasedInterruptHolds();
  run.control = read(c.control_name);
  run.scratch = read(c.scratch_name);
  run.entries = directory.Entries();
  for (const std::string& entry : run.entries)
    if (entry.front() == '.') run.hidden[entry] = read(entry);
  if (options.next_run) {
    ReplacingFileSystem fault_free(primitives);
    CapturedConsole next_console;
    RunServices next_services({fault_free, next_console, environment});
    run.next_status = RunUpdater(next_services, StartLines::kShown);
    run.next_control = read(c.control_name);
    run.next_scratch = read(c.scratch_name);
  }
  return run;
}

// The fault-free run, straight over the primitives and through the double.
struct Reference {
  std::string output;
  std::string control;
  std::string scratch;
  std::vector<Primitive> calls;
};

Reference ReferenceOf(const ControlCase& c, Where where) {
  const PolicyRun plain = Run(c, where, {}, {.faulty = false});
  const PolicyRun counted = Run(c, where, {});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(counted.status, 0) << counted.output;
  EXPECT_EQ(counted.output, plain.output);
  EXPECT_EQ(counted.control, plain.control);
  EXPECT_EQ(counted.scratch, plain.scratch);
  EXPECT_NE(plain.control, c.control);
  if (where != Where::kBeside) {
    // Wherever the files are written, they get the same bytes.
    const PolicyRun beside = Run(c, Where::kBeside, {}, {.faulty = false});
    EXPECT_EQ(plain.control, beside.control);
    EXPECT_EQ(plain.scratch, beside.scratch);
  }
  return {plain.output, plain.control, plain.scratch, counted.calls};
}

// The locations of the report lines in `text`, in order.
std::vector<std::string> ReportedLocations(const std::string& text) {
  const std::string marker = " at address ";
  std::vector<std::string> locations;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    locations.push_back(text.substr(at + marker.size(), 9));
  return locations;
}

std::string Planned(const std::vector<PlannedPrimitiveFault>& plan) {
  std::string text;
  for (const PlannedPrimitiveFault& planned : plan)
    text += (text.empty() ? "" : ", ") + std::to_string(planned.call_number) + ": " +
            Describe(*planned.fault);
  return text;
}


// Checks one run with the planned faults, in the order they come: each gives
// its failure report, the first its exit status. Beside its target, a file is
// after a failure exactly as before the run or exactly as written; in place,
// or copied over its target, it may also hold the part of the new bytes
// written before the failure.
void CheckRun(const ControlCase& c, Where where, const Reference& reference, const PolicyRun& run,
              const std::vector<PlannedPrimitiveFault>& plan) {
  SCOPED_TRACE(std::string(c.name) + " " + WhereName(where) + " with faults " + Planned(plan));
  std::string pattern;
  int first = 0;
  for (const PlannedPrimitiveFault& planned : plan) {
    const int number = planned.fault->expected;
    if (number == 0) continue;
    if (first == 0) first = number;
    pattern += ReportPattern(number);
  }
  EXPECT_EQ(run.status, first);
  EXPECT_EQ(run.unmet_faults, 0) << "a planned fault was never met";
  EXPECT_EQ(run.live_objects, 0) << "a file or lock was left open";
  EXPECT_EQ(run.interrupts_held, 0) << "interrupts were left held back";
  EXPECT_EQ(run.open_file_numbers, 0);
  ASSERT_EQ(run.output.substr(0, reference.output.size()), reference.output);
  const std::string reports = run.output.substr(reference.output.size());
  EXPECT_TRUE(Matches(reports, pattern)) << "standard output after the start lines: " << reports;
  // A failure while the report closes the files arises in the report, not
  // where the first one did: the two lines can be told apart.
  const std::vector<std::string> locations = ReportedLocations(reports);
  if (locations.size() == 2) {
    EXPECT_NE(locations[0], locations[1]) << "both failures at one location";
  }
  // A reserve that fails comes before the cut: nothing is left in part. A
  // cut behind the new bytes that fails leaves the rest of the old ones.
  const auto planned = [&plan](Primitive primitive) {
    return std::any_of(plan.begin(), plan.end(),
                       [primitive](const PlannedPrimitiveFault& p) { return p.fault->primitive == primitive; });
  };
  const Leftover leftover = planned(Primitive::kCut)     ? Leftover::kPartOfNewOverOld
                            : planned(Primitive::kReserve) ? Leftover::kOldOrNew
                            : where == Where::kBeside      ? Leftover::kOldOrNew
                                                           : Leftover::kPartOfNew;
  CheckFilesAfter(c, reference.control, reference.scratch, run.control, run.scratch, first, leftover);
  // A control file left whole, old or new, gives the next run what a run
  // without faults gives (a run on the new one writes it again as it is):
  // no run builds on a cut file.
  if (run.next_status >= 0 && (run.control == c.control || run.control == reference.control)) {
    EXPECT_EQ(run.next_status, 0) << "the next run";
    EXPECT_EQ(run.next_control, reference.control) << "control file after the next run";
    if (run.control == c.control) {
      EXPECT_EQ(run.next_scratch, reference.scratch) << "scratch file after the next run";
    }
  }
  // A copy over its target that fails once it has changed the target keeps
  // the whole new file beside it, and only then.
  std::vector<std::string> entries;
  for (const std::string& entry : run.entries) {
    if (entry.front() != '.') {
      entries.push_back(entry);
      continue;
    }
    const bool of_control = entry.starts_with("." + c.control_name + ".ctlsync-");
    EXPECT_TRUE(where == Where::kCopiedOver && first != 0 &&
                (of_control || entry.starts_with("." + c.scratch_name + ".ctlsync-")))
        << "a temporary file is left: " << entry;
    EXPECT_EQ(run.hidden.at(entry), of_control ? reference.control : reference.scratch)
        << "the kept copy " << entry << " is not the whole new file";
    const std::string& old_bytes = of_control ? c.control : kOldScratch;
    if (!old_bytes.empty()) {
      EXPECT_NE(of_control ? run.control : run.scratch, old_bytes)
          << "a copy is kept of a file left as it was: " << entry;
    }
  }
  const std::vector<std::string> expected_entries =
      c.control_name < c.scratch_name ? std::vector{c.control_name, c.scratch_name}
                                      : std::vector{c.scratch_name, c.control_name};
  EXPECT_EQ(entries, expected_entries);
}

// The faults a call can meet, but for the refusal the directory gives anyway.
std::vector<const PrimitiveFault*> FaultsOf(Primitive primitive, Where where) {
  std::vector<const PrimitiveFault*> faults;
  for (const PrimitiveFault& fault : AllPrimitiveFaults()) {
    if (fault.primitive != primitive) continue;
    if (where == Where::kInPlace && fault.failure == kNoNewEntry) continue;
    if (where == Where::kCopiedOver && fault.failure == kNotReplaceable) continue;
    faults.push_back(&fault);
  }
  return faults;
}

// A sweep is dealt out in parts by the call its first fault is put at: part
// k of kSweepParts takes calls k, k + kSweepParts, k + 2 * kSweepParts and
// so on, so that the parts together take every call once, whatever the
// run's number of calls, and each is a test of its own that the shards of
// a slower system (the fault tests under wine) can spread.
constexpr int kSweepParts = 4;

// Every failure of every call of the part; then, for each failure, every
// failure of every call that the failure report makes while it closes the
// files: the second report stands below the first and the exit status is
// the first failure's.
int Sweep(const ControlCase& c, Where where, int part, bool second_failures) {
  const Reference reference = ReferenceOf(c, where);
  if (reference.calls.size() < static_cast<std::size_t>(part))
    ADD_FAILURE() << "the run made no primitive call in part " << part;
  int runs = 0;
  for (std::size_t n = static_cast<std::size_t>(part); n <= reference.calls.size(); n += kSweepParts) {
    for (const PrimitiveFault* first : FaultsOf(reference.calls[n - 1], where)) {
      const std::vector<PlannedPrimitiveFault> first_plan = {{n, first}};
      const PolicyRun run = Run(c, where, first_plan, {.next_run = !second_failures});
      ++runs;
      if (!second_failures) {
        CheckRun(c, where, reference, run, first_plan);
        continue;
      }
      if (first->expected == 0 || run.status == 0) continue;  // checked by the single sweep
      // The report is the first thing printed after the failure; the calls
      // after it are those of closing the files.
      const auto report = std::find_if(run.calls_before_write.begin(), run.calls_before_write.end(),
                                       [n](std::size_t calls) { return calls >= n; });
      if (report == run.calls_before_write.end()) {
        ADD_FAILURE() << "no report after the fault " << Planned(first_plan);
        continue;
      }
      for (std::size_t m = *report + 1; m <= run.calls.size(); ++m) {
        for (const PrimitiveFault* second : FaultsOf(run.calls[m - 1], where)) {
          const std::vector<PlannedPrimitiveFault> plan = {{n, first}, {m, second}};
          CheckRun(c, where, reference, Run(c, where, plan), plan);
          ++runs;
        }
      }
    }
  }
  return runs;
}

class PolicyFaultSweep : public testing::TestWithParam<std::tuple<ControlCase, Where, int>> {};

TEST_P(PolicyFaultSweep, EveryFailureOfEveryPrimitiveLosesNothing) {
  const auto& [c, where, part] = GetParam();
  RecordProperty("runs", Sweep(c, where, part, false));
}

TEST_P(PolicyFaultSweep, SecondFailureWhileClosingIsReportedBelowTheFirst) {
  const auto& [c, where, part] = GetParam();
  RecordProperty("runs", Sweep(c, where, part, true));
}

INSTANTIATE_TEST_SUITE_P(
    ControlFiles, PolicyFaultSweep,
    testing::Combine(testing::ValuesIn(ControlCases()),
                     testing::Values(Where::kBeside, Where::kInPlace, Where::kCopiedOver),
                     testing::Range(1, kSweepParts + 1)),
    [](const testing::TestParamInfo<std::tuple<ControlCase, Where, int>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + WhereName(std::get<1>(info.param)) +
             "_part_" + std::to_string(std::get<2>(info.param)) + "_of_" + std::to_string(kSweepParts);
    });

// Where no lock can be had, a file is only ever replaced: one that would be
// cut and rewritten (in place, or copied over its target) is refused with
// "Path/File access error" before anything is cut, and both files stay as
// they were.
class WithoutALock : public testing::TestWithParam<Where> {};

TEST_P(WithoutALock, AFileIsReplacedOrRefusedBeforeItIsCut) {
  for (const ControlCase& c : ControlCases()) {
    SCOPED_TRACE(c.name);
    const Reference reference = ReferenceOf(c, Where::kBeside);
    const PolicyRun run = faults::Run(c, GetParam(), {}, {.lockable = false});
    const bool replaced = GetParam() == Where::kBeside;
    EXPECT_EQ(run.status, replaced ? 0 : kPathFileAccessError);
    ASSERT_EQ(run.output.substr(0, reference.output.size()), reference.output);
    EXPECT_TRUE(Matches(run.output.substr(reference.output.size()),
                        replaced ? "" : ReportPattern(kPathFileAccessError)))
        << "standard output after the start lines: " << run.output.substr(reference.output.size());
    EXPECT_EQ(run.control, replaced ? reference.control : c.control);
    EXPECT_EQ(run.scratch, replaced ? reference.scratch : kOldScratch);
    EXPECT_EQ(run.hidden.size(), 0u) << "a temporary file is left";
    EXPECT_EQ(run.live_objects, 0) << "a file was left open";
    EXPECT_EQ(run.interrupts_held, 0) << "interrupts were left held back";
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, WithoutALock,
                         testing::Values(Where::kBeside, Where::kInPlace, Where::kCopiedOver),
                         [](const testing::TestParamInfo<Where>& info) { return WhereName(info.param); });

// On the console, a second failure while closing still gives one key prompt
// only, after both reports.
TEST(SecondFailureOnTheConsole, BothReportsThenOneKeyPrompt) {
  const ControlCase& c = ControlCases()[1];
  const Reference reference = ReferenceOf(c, Where::kBeside);
  const std::string prompt = "\r\nHit any key to return to system";
  struct Row {
    Primitive first_call;
    int occurrence;  // the first call of that primitive in the run, or the second
    int failure;
  };
  for (const Row row : {Row{Primitive::kOpenTarget, 1, kPathFileAccessError}, Row{Primitive::kRead, 1, kDeviceIoError},
                        Row{Primitive::kWrite, 2, kDiskFull}, Row{Primitive::kRead, 2, kDeviceIoError}}) {
    std::size_t n = 0;
    for (int seen = 0; seen < row.occurrence; ++seen)
      n = std::find(reference.calls.begin() + static_cast<std::ptrdiff_t>(n), reference.calls.end(),
                    row.first_call) - reference.calls.begin() + 1;
    ASSERT_LE(n, reference.calls.size()) << PrimitiveName(row.first_call);
    const PrimitiveFault first{row.first_call, row.failure, row.failure};
    const PolicyRun alone = faults::Run(c, Where::kBeside, {{n, &first}});
    // The first close after the failure: the report closing the file read.
    const auto close = std::find(alone.calls.begin() + static_cast<std::ptrdiff_t>(n), alone.calls.end(),
                                 Primitive::kClose);
    ASSERT_NE(close, alone.calls.end()) << PrimitiveName(row.first_call) << ": nothing left to close";
    const PrimitiveFault second{Primitive::kClose, kDeviceIoError, kDeviceIoError};
    const std::vector<PlannedPrimitiveFault> plan = {
        {n, &first}, {static_cast<std::size_t>(close - alone.calls.begin()) + 1, &second}};
    SCOPED_TRACE("faults " + Planned(plan));
    const PolicyRun run = faults::Run(c, Where::kBeside, plan, {.on_console = true});
    EXPECT_EQ(run.status, row.failure);
    const std::string& seen = run.output;
    const std::size_t first_report = seen.find(Message(row.failure) + " in module CTLSYNC  at address ");
    const std::size_t second_report = seen.find("Device I/O error in module CTLSYNC  at address ",
                                                first_report == std::string::npos ? 0 : first_report + 1);
    EXPECT_NE(first_report, std::string::npos) << seen;
    EXPECT_NE(second_report, std::string::npos) << "no second report below the first: " << seen;
    const std::size_t prompt_at = seen.find(prompt);
    EXPECT_GT(prompt_at, second_report);
    EXPECT_EQ(seen.find(prompt, prompt_at + 1), std::string::npos) << "a second key prompt: " << seen;
    EXPECT_TRUE(seen.ends_with(prompt + "\r\n")) << "the output goes on after the prompt: " << seen;
    EXPECT_EQ(run.key_waits, 1) << "not one key wait";
    EXPECT_TRUE(run.control == c.control || run.control == reference.control);
  }
}

// A failed flush of the directory comes after the rename: the file renamed
// already holds its new contents, as the report's table says; the run stops
// there all the same.
TEST(DirectorySyncFailure, LeavesTheRenamedFileWithItsNewContents) {
  const ControlCase& c = ControlCases()[1];
  const Reference reference = ReferenceOf(c, Where::kBeside);
  std::vector<std::size_t> syncs;
  for (std::size_t n = 1; n <= reference.calls.size(); ++n)
    if (reference.calls[n - 1] == Primitive::kSyncDirectoryOf) syncs.push_back(n);
  ASSERT_EQ(syncs.size(), 2u);  // control.tmp in the first pass, control.fle in the rewrite pass
  const PrimitiveFault fault{Primitive::kSyncDirectoryOf, kDeviceIoError, kDeviceIoError};
  for (const bool rewrite_pass : {false, true}) {
    const std::vector<PlannedPrimitiveFault> plan = {{syncs[rewrite_pass ? 1 : 0], &fault}};
    SCOPED_TRACE(Planned(plan));
    const PolicyRun run = faults::Run(c, Where::kBeside, plan);
    EXPECT_EQ(run.status, 57);
    EXPECT_EQ(run.scratch, reference.scratch);
    EXPECT_EQ(run.control, rewrite_pass ? reference.control : c.control);
  }
}

}  // namespace
}  // namespace ctlsync::faults

namespace ctlsync::faults {
namespace {

// A file written in place is cut only once the room for its new bytes is
// made sure of: a write by number, which counts nothing, is refused at its
// first write-out, the file as it was; the one entry of a pass writes it.
TEST(InPlaceFile, RefusesACutThatNoReserveWentBefore) {
  const program::TempDir directory(SweepDirectory());
  const program::InDirectory in_directory(directory.path());
  directory.Write("in.txt", "A\r\n");
  directory.Write("out.txt", "OLD\r\n");
  NoNewEntrySystemFiles no_new_entry(TheSystemFiles());
  ReplacingFileSystem files(no_new_entry);
  {
    TextFiles text(files);
    OpenForReading(text, "in.txt", 1);
    OpenForWriting(text, "out.txt", 2);
    WriteLine(text, 2, {"NEW"});
    EXPECT_EQ(test_support::FailureNumberOf([&] { CloseAll(text); }), kPathFileAccessError);
  }
  EXPECT_EQ(directory.Read("out.txt"), "OLD\r\n");
  {
    TextFiles text(files);
    OpenForReading(text, "in.txt", 1);
    OpenForWriting(text, "out.txt", 2);
    RunPass(text, 1, 2, [](LineReader& in, LineWriter& out) {
      while (!AtEnd(in)) WriteLine(out, {ReadLine(in)});
    });
    CloseAll(text);
  }
  EXPECT_EQ(directory.Read("out.txt"), "A\r\n");
}

}  // namespace
}  // namespace ctlsync::faults
