// The write policy under a power cut at every step, in process: the whole
// updater runs over the policy and the in-memory primitives of
// power_cut_system_files.h, which cut the power at one call of the run after
// the other, in each of the ways a cut can leave what was not yet made
// durable; then the next run starts on what the disk kept. Swept for each
// control file over three ways of writing: beside the targets and renamed
// over them, in place (a directory that takes no new entry), and copied over
// targets the rename cannot replace (a control file of two names, beside a
// scratch file of two names, which is replaced beside; or each one the rename
// refuses); beside also with control.tmp made anew, and in place and copied
// over also where the reserve shows as zeros after the old bytes. After the
// cut "control.fle" and "control.tmp" are each old or
// new, or a complete copy beside one of them holds the new bytes for the
// next run to finish with; the next run makes what a run on that old or new
// file makes, and leaves nothing beside but what a run that never ended may
// leave (its hidden new file). A cut after the run's end finds everything
// as the run left it: what it wrote was durable once it ended. In place
// there is no copy to finish from; what a cut leaves there is said below.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "services/failure.h"
#include "services/platform.h"
#include "services/system_files.h"
#include "tests/faults/control_cases.h"
#include "tests/faults/power_cut_system_files.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "updater/updater.h"

namespace ctlsync::faults {
namespace {

using test_support::CapturedConsole;
using test_support::ListedEnvironment;

// Where the files of a run are written.
struct Layout {
  const char* name;
  Volume volume;
  bool other_names;            // control.fle and control.tmp each have a second name
  bool scratch_exists = true;  // false: the run makes control.tmp anew
};

const Layout kBeside{"beside", {Directory::kTakesNewEntries}, false};
const Layout kBesideNoScratch{"beside_scratch_made_anew", {Directory::kTakesNewEntries}, false, false};
const Layout kInPlace{"in_place", {Directory::kTakesNoNewEntry}, false};
const Layout kOtherNames{"copied_over_other_names", {Directory::kTakesNewEntries}, true};
const Layout kRenameRefused{"copied_over_rename_refused", {Directory::kRenameRefused}, false};
const Layout kInPlaceReserveShows{"in_place_reserve_shows", {Directory::kTakesNoNewEntry, true}, false};
const Layout kCopiedOverReserveShows{
    "copied_over_reserve_shows", {Directory::kRenameRefused, true}, false};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

constexpr CutLeaves kEveryCut[] = {CutLeaves::kNothing, CutLeaves::kNames, CutLeaves::kBytes,
                                   CutLeaves::kEverything};

std::string OtherName(const std::string& name) { return "linked-" + name; }

// The case's files, durable, with `control` as the control file.
Disk StartingDisk(const ControlCase& c, const Layout& layout, const std::string& control) {
  Disk disk;
  disk.Put(c.control_name, control);
  if (layout.scratch_exists) disk.Put(c.scratch_name, kOldScratch);
  if (layout.other_names) {
    disk.Link(OtherName(c.control_name), c.control_name);
    disk.Link(OtherName(c.scratch_name), c.scratch_name);
  }
  return disk;
}

struct CutRun {
  int status = 0;
  std::string standard_error;
  std::vector<std::string> calls;
  int live_objects = 0;
  int interrupts_held = 0;
  Disk disk;  // with a cut, as the next start finds it; else as the run left it
};

// The whole updater on `disk`, the power cut at the call `cut_at` (after
// the run's end when it has fewer calls), never when 0.
CutRun RunOn(const ControlCase& c, Disk disk, const Volume& volume, std::size_t cut_at = 0,
             CutLeaves leaves = CutLeaves::kNothing) {
  PowerCutSystemFiles system(std::move(disk), volume, cut_at, leaves);
  CutRun run;
  {
    ReplacingFileSystem files(system);
    CapturedConsole console;
    ListedEnvironment environment(c.dd_dir ? std::vector<std::string>{"DD_DIR=/data"}
                                           : std::vector<std::string>{});
    RunServices services({files, console, environment});
    run.status = RunUpdater(services, StartLines::kShown);
    run.standard_error = console.StandardError();
  }
  if (cut_at != 0) system.CutPower();
  run.calls = system.Calls();
  run.live_objects = system.LiveObjects();
  run.interrupts_held = system.InterruptsHeld();
  run.disk = system.OnDisk();
  return run;
}

// What runs without a cut make: of the old control file, and of the new one.
struct Reference {
  std::string control;
  std::string scratch;
  std::vector<std::string> calls;
  std::vector<std::string> names;  // the names after a run
  std::string scratch_of_new;      // what a run on the new control file leaves in control.tmp
};

Reference ReferenceOf(const ControlCase& c, const Layout& layout) {
  const Disk old_disk = StartingDisk(c, layout, c.control);
  const CutRun run = RunOn(c, old_disk, layout.volume);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(run.live_objects, 0);
  Reference reference{run.disk.Bytes(c.control_name), run.disk.Bytes(c.scratch_name), run.calls,
                      run.disk.Names(), ""};
  EXPECT_NE(reference.control, c.control) << "the run changes nothing";
  std::vector<std::string> expected_names = old_disk.Names();
  if (!layout.scratch_exists) expected_names = {c.control_name, c.scratch_name};
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(reference.names, expected_names) << "a run without a cut leaves a file beside";
  const CutRun again = RunOn(c, StartingDisk(c, layout, reference.control), layout.volume);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.disk.Bytes(c.control_name), reference.control) << "a run on the new file changes it";
  reference.scratch_of_new = again.disk.Bytes(c.scratch_name);
  return reference;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A hidden new file of a run that never ended.
bool IsHiddenNewFile(const std::string& name, const ControlCase& c) {
  for (const std::string& file : {c.control_name, c.scratch_name})
    if (name.starts_with("." + file + ".ctlsync-") && name != CompleteCopyName(file)) return true;
  return false;
}

bool HasCompleteCopy(const Disk& disk, const ControlCase& c) {
  return disk.names.contains(CompleteCopyName(c.control_name)) ||
         disk.names.contains(CompleteCopyName(c.scratch_name));
}

// Whether `bytes` are the first part of `new_bytes` over the rest of
// `old_bytes`: a file overwritten from its start, not yet cut behind the new
// bytes; with `reserve_shows`, over the zeros after the old bytes too, up to
// the new length.
bool NewOverOld(const std::string& bytes, const std::string& new_bytes, const std::string& old_bytes,
                bool reserve_shows) {
  std::size_t written = 0;
  while (written < bytes.size() && written < new_bytes.size() && bytes[written] == new_bytes[written])
    ++written;
  const std::size_t length = std::max(written, old_bytes.size());
  const std::size_t reserved = std::max(new_bytes.size(), old_bytes.size());
  if (bytes.size() != length && !(reserve_shows && bytes.size() == reserved)) return false;
  for (std::size_t at = written; at < bytes.size(); ++at)
    if (bytes[at] != (at < old_bytes.size() ? old_bytes[at] : '\0')) return false;
  return true;
}

// What the two files hold: before a run, or after it.
struct Files {
  std::string control;
  std::string scratch;
};

// Each file as the next run reads it: the complete copy beside it, which it
// puts in place first, where there is one.
Files WholeFiles(const ControlCase& c, const Disk& disk) {
  const auto whole = [&](const std::string& name) {
    const std::string copy = CompleteCopyName(name);
    return disk.Bytes(disk.names.contains(copy) ? copy : name);
  };
  return {whole(c.control_name), whole(c.scratch_name)};
}

// Checks what a cut during a run that makes `after` of `before` left, and
// gives the control file the next run reads; nullopt where a cut in place
// left it neither old nor new.
std::optional<std::string> CheckLeft(const ControlCase& c, const Layout& layout,
                                     const Reference& reference, const Files& before, const Files& after,
                                     const Disk& left) {
  const std::string control = left.Bytes(c.control_name);
  const std::string scratch = left.Bytes(c.scratch_name);
  if (layout.other_names) {
    EXPECT_EQ(left.Bytes(OtherName(c.control_name)), control) << "the control file's names differ";
    // The scratch file is the run's own: replaced beside, its other name
    // keeps its bytes.
    EXPECT_EQ(left.Bytes(OtherName(c.scratch_name)), kOldScratch) << "the scratch file's other name";
    EXPECT_FALSE(left.names.contains(CompleteCopyName(c.scratch_name)))
        << "the scratch file copied over";
  }
  if (layout.volume.directory == Directory::kTakesNoNewEntry) {
    // In place nothing is ever beside, and there is no copy to finish from:
    // a cut while a file is overwritten may leave it holding the new bytes
    // written so far over the rest of the old ones (when the bytes not
    // synced stay on the disk), as docs/safety.md says under "After a kill
    // in place". What it promises holds even then: a control.tmp cut short
    // leaves control.fle untouched; a control.fle cut short leaves every
    // kept line whole in control.tmp, made durable before control.fle is
    // overwritten; and a file left whole, old or new, is one the next run
    // makes the right file of.
    EXPECT_EQ(left.Names(), reference.names) << "a file is left beside in a directory that takes none";
    EXPECT_TRUE(control == before.control || control == after.control ||
                NewOverOld(control, after.control, before.control, layout.volume.reserve_moves_end))
        << "control file: " << control;
    EXPECT_TRUE(scratch == before.scratch || scratch == after.scratch ||
                NewOverOld(scratch, after.scratch, before.scratch, layout.volume.reserve_moves_end))
        << "scratch file: " << scratch;
    if (scratch != before.scratch && scratch != after.scratch) {
      EXPECT_EQ(control, before.control) << "control.tmp is cut short and control.fle was touched";
    }
    if (control == before.control || control == after.control) return control;
    EXPECT_EQ(scratch, after.scratch) << "control.fle is cut short and control.tmp lacks kept lines";
    return std::nullopt;
  }
  // Old or new, each file, or its complete copy beside it; a copy only
  // where the file is copied over.
  const Files whole = WholeFiles(c, left);
  EXPECT_TRUE(whole.control == before.control || whole.control == after.control)
      << "control file or its complete copy: " << whole.control;
  EXPECT_TRUE(whole.scratch == before.scratch || whole.scratch == after.scratch)
      << "scratch file or its complete copy: " << whole.scratch;
  if (layout.volume.directory == Directory::kTakesNewEntries && !layout.other_names) {
    EXPECT_FALSE(HasCompleteCopy(left, c)) << "a complete copy beside a file renamed over";
  }
  for (const std::string& name : left.Names())
    EXPECT_TRUE(Listed(reference.names, name) || IsHiddenNewFile(name, c) ||
                name == CompleteCopyName(c.control_name) || name == CompleteCopyName(c.scratch_name))
        << "left beside: " << name;
  return whole.control;
}

// The next run, on what a cut left, with `whole_control` the control file
// it reads: it makes of it what a run on that file makes. It finishes a
// complete copy first, and says so, and leaves nothing beside but the
// hidden new files of runs that never ended, which the manual says may be
// removed.
void CheckNextRun(const ControlCase& c, const Layout& layout, const Reference& reference,
                  const Disk& left, const std::string& whole_control, const CutRun& next) {
  EXPECT_EQ(next.status, 0) << "the next run";
  EXPECT_EQ(next.disk.Bytes(c.control_name), reference.control) << "control file after the next run";
  EXPECT_EQ(next.disk.Bytes(c.scratch_name),
            whole_control == c.control ? reference.scratch : reference.scratch_of_new)
      << "scratch file after the next run";
  EXPECT_EQ(next.standard_error.empty(), !HasCompleteCopy(left, c))
      << "the next run's standard error: " << next.standard_error;
  for (const std::string& name : next.disk.Names())
    EXPECT_TRUE(Listed(reference.names, name) || (IsHiddenNewFile(name, c) && left.names.contains(name)))
        << "left beside after the next run: " << name;
  if (layout.other_names) {
    EXPECT_EQ(next.disk.Bytes(OtherName(c.control_name)), reference.control)
        << "the control file's other name";
    EXPECT_EQ(next.disk.Bytes(OtherName(c.scratch_name)), kOldScratch)
        << "the scratch file's other name";
  }
}

// A run from `start`, which holds `before`, cut at its call `n` in the way
// `leaves` says (after its end when n is past its last call, where `uncut`
// is what it leaves without a cut), and the next run. Gives what the cut
// left.
Disk CheckCutAt(const ControlCase& c, const Layout& layout, const Reference& reference,
                const Disk& start, const Files& before, const CutRun& uncut, std::size_t n,
                CutLeaves leaves) {
  const std::string at = n <= uncut.calls.size() ? uncut.calls[n - 1] : std::string("the run's end");
  SCOPED_TRACE(std::string(CutLeavesName(leaves)) + " cut at call " + std::to_string(n) + " (" + at +
               ")");
  const CutRun cut = RunOn(c, start, layout.volume, n, leaves);
  EXPECT_EQ(cut.live_objects, 0) << "a file or lock was left open";
  EXPECT_EQ(cut.interrupts_held, 0) << "interrupts were left held back";
  if (n > uncut.calls.size()) {
    // The run had ended: all it wrote was durable.
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.disk.Names(), uncut.disk.Names()) << "the names after a cut once the run had ended";
    for (const std::string& name : uncut.disk.Names())
      EXPECT_EQ(cut.disk.Bytes(name), uncut.disk.Bytes(name))
          << name << " after a cut once the run had ended";
    return cut.disk;
  }
  const Files after{uncut.disk.Bytes(c.control_name), uncut.disk.Bytes(c.scratch_name)};
  if (const std::optional<std::string> whole_control =
          CheckLeft(c, layout, reference, before, after, cut.disk))
    CheckNextRun(c, layout, reference, cut.disk, *whole_control, RunOn(c, cut.disk, layout.volume));
  return cut.disk;
}

// Every call of a run from `start`, and once after its end, each way; gives
// what the cuts during the run left.
std::vector<Disk> SweepCuts(const ControlCase& c, const Layout& layout, const Reference& reference,
                            const Disk& start) {
  const CutRun uncut = RunOn(c, start, layout.volume);
  EXPECT_EQ(uncut.status, 0);
  EXPECT_EQ(uncut.disk.Bytes(c.control_name), reference.control);
  const Files before = WholeFiles(c, start);
  std::vector<Disk> left;
  for (std::size_t n = 1; n <= uncut.calls.size() + 1; ++n)
    for (const CutLeaves leaves : kEveryCut) {
      if (testing::Test::HasFailure()) return left;  // the first cut that fails tells enough
      Disk cut = CheckCutAt(c, layout, reference, start, before, uncut, n, leaves);
      if (n <= uncut.calls.size()) left.push_back(std::move(cut));
    }
  return left;
}

// What a disk holds, for telling two apart.
std::string Contents(const Disk& disk) {
  std::string contents;
  for (const auto& [name, number] : disk.names)
    contents += name + '\0' + disk.files.at(number).now + '\0';
  return contents;
}

class PowerCutSweep : public testing::TestWithParam<std::tuple<ControlCase, Layout>> {};

TEST_P(PowerCutSweep, EveryCallLeavesTheOldOrTheNewFile) {
  const auto& [given, layout] = GetParam();
  ControlCase c = given;
  if (!layout.scratch_exists)
    c.scratch_name = "control.tmp";  // a file made anew gets the lower-case name
  const Reference reference = ReferenceOf(c, layout);
  ASSERT_FALSE(reference.calls.empty());
  const std::vector<Disk> left = SweepCuts(c, layout, reference, StartingDisk(c, layout, c.control));
  // A cut at every call of the run that finishes a complete copy, too, on
  // each different disk a first cut left one on.
  std::set<std::string> seen;
  for (const Disk& disk : left) {
    if (HasFailure()) break;
    if (!HasCompleteCopy(disk, c) || !seen.insert(Contents(disk)).second) continue;
    SCOPED_TRACE("the run after a cut that left a complete copy");
    SweepCuts(c, layout, reference, disk);
  }
  RecordProperty("disks_with_a_complete_copy", static_cast<int>(seen.size()));
}

INSTANTIATE_TEST_SUITE_P(
    ControlFiles, PowerCutSweep,
    testing::Combine(testing::ValuesIn(ControlCases()),
                     testing::Values(kBeside, kBesideNoScratch, kInPlace, kOtherNames, kRenameRefused,
                                     kInPlaceReserveShows, kCopiedOverReserveShows)),
    [](const testing::TestParamInfo<std::tuple<ControlCase, Layout>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Each promise of durability on its own: a cut just after each call of a
// primitive (or after the run's end) in the way that tells whether the
// promise was kept. Each fails when the promise is taken out of the policy.
struct Promise {
  const char* name;
  const Layout& layout;
  CutLeaves leaves;
  const char* after;  // each call of this primitive; nullptr: the run's end
  // Checks what the cut just after the `occurrence`th such call (from 1) left.
  void (*holds)(const ControlCase& c, const Reference& reference, const Disk& left, int occurrence);
};

void HoldsWholeFiles(const ControlCase& c, const Reference& reference, const Disk& left, int) {
  const std::string control = left.Bytes(c.control_name);
  const std::string scratch = left.Bytes(c.scratch_name);
  EXPECT_TRUE(control == c.control || control == reference.control) << "control file: " << control;
  EXPECT_TRUE(scratch == kOldScratch || scratch == reference.scratch) << "scratch file: " << scratch;
}

void HoldsWholeCompleteCopies(const ControlCase& c, const Reference& reference, const Disk& left,
                              int occurrence) {
  const std::string copy = CompleteCopyName(occurrence == 1 ? c.scratch_name : c.control_name);
  ASSERT_TRUE(left.names.contains(copy)) << copy;
  EXPECT_EQ(left.Bytes(copy), occurrence == 1 ? reference.scratch : reference.control) << copy;
}

void HoldsNewWhereTheCopyWent(const ControlCase& c, const Reference& reference, const Disk& left,
                              int occurrence) {
  EXPECT_EQ(left.Bytes(c.scratch_name), reference.scratch) << "scratch file";
  if (occurrence > 1) {
    EXPECT_EQ(left.Bytes(c.control_name), reference.control) << "control file";
  }
}

void HoldsTheRunsResult(const ControlCase& c, const Reference& reference, const Disk& left, int) {
  EXPECT_EQ(left.Bytes(c.control_name), reference.control) << "control file";
  EXPECT_EQ(left.Bytes(c.scratch_name), reference.scratch) << "scratch file";
  EXPECT_EQ(left.Names(), reference.names) << "what the directory holds";
}

const Promise kPromises[] = {
    {"a new file is synced before it is renamed over its target", kBeside, CutLeaves::kNames, "Replace",
     HoldsWholeFiles},
    {"a new file is synced before it is made a complete copy", kRenameRefused, CutLeaves::kNames,
     "MakeComplete", HoldsWholeCompleteCopies},
    {"a file copied over is synced before its complete copy goes", kRenameRefused, CutLeaves::kNames,
     "Remove", HoldsNewWhereTheCopyWent},
    {"the directory is synced after the rename", kBeside, CutLeaves::kNothing, nullptr,
     HoldsTheRunsResult},
    {"a file written in place is synced", kInPlace, CutLeaves::kNothing, nullptr, HoldsTheRunsResult},
    {"a file copied over is synced", kRenameRefused, CutLeaves::kNothing, nullptr, HoldsTheRunsResult},
    {"the directory is synced after the complete copy goes", kOtherNames, CutLeaves::kNothing, nullptr,
     HoldsTheRunsResult},
};

TEST(PowerCutPromises, EachIsKept) {
  for (const Promise& promise : kPromises) {
    for (const ControlCase& c : ControlCases()) {
      SCOPED_TRACE(std::string(promise.name) + ", " + c.name + " " + promise.layout.name + ", " +
                   CutLeavesName(promise.leaves));
      const Reference reference = ReferenceOf(c, promise.layout);
      std::vector<std::size_t> cuts;  // each just after a call of the promise's primitive
      for (std::size_t n = 1; n <= reference.calls.size(); ++n)
        if (promise.after != nullptr && reference.calls[n - 1] == promise.after) cuts.push_back(n + 1);
      if (promise.after == nullptr) cuts.push_back(reference.calls.size() + 1);
      ASSERT_EQ(cuts.size(), promise.after == nullptr ? 1u : 2u) << "one for each of the two files";
      for (std::size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE("cut at call " + std::to_string(cuts[i]));
        const CutRun cut = RunOn(c, StartingDisk(c, promise.layout, c.control), promise.layout.volume,
                                 cuts[i], promise.leaves);
        promise.holds(c, reference, cut.disk, static_cast<int>(i) + 1);
      }
    }
  }
}

// The double writes what the system writes: a run over it gives the bytes
// a run over the real primitives in a real directory gives.
TEST(PowerCutDouble, WritesWhatTheSystemWrites) {
  for (const ControlCase& c : ControlCases()) {
    SCOPED_TRACE(c.name);
    const program::TempDir directory;
    const program::InDirectory in_directory(directory.path());
    directory.Write(c.control_name, c.control);
    directory.Write(c.scratch_name, kOldScratch);
    ReplacingFileSystem files(TheSystemFiles());
    CapturedConsole console;
    ListedEnvironment environment(c.dd_dir ? std::vector<std::string>{"DD_DIR=/data"}
                                           : std::vector<std::string>{});
    RunServices services({files, console, environment});
    ASSERT_EQ(RunUpdater(services, StartLines::kShown), 0);
    const Reference reference = ReferenceOf(c, kBeside);
    EXPECT_EQ(reference.control, directory.Read(c.control_name));
    EXPECT_EQ(reference.scratch, directory.Read(c.scratch_name));
  }
}

}  // namespace
}  // namespace ctlsync::faults
