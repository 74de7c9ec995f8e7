// The whole-program cases that only Windows has: a control file or scratch
// file held open by another program, the read-only attribute, names in upper
// and mixed case, a directory that takes no new entry, a control file and a
// scratch file of two names, a full disk (also under a file written in
// place), a folder whose files' temporary names pass 260 characters, the
// console's key prompt, Ctrl-C (also during a write in place), ten runs at
// once in one directory, and one folder by two drive letters.
//
// Each case runs ctlsync.exe (CTLSYNC_PROGRAM, under CTLSYNC_RUNNER: see
// tests/program_run.h) in a fresh directory and compares what it leaves and
// prints, byte for byte, with what the Linux build of this tree does on the
// same input. hold_open.exe and in_place_interrupted.exe lie beside
// ctlsync.exe. Without a Windows build chosen, every case is skipped; the
// cases that need root (a small tmpfs, user 65534) are skipped for any
// other user.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

namespace ctlsync::program {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

#define CTLSYNC_REQUIRE_WINDOWS_BUILD()  \
  if (!::ctlsync::program::ProgramIsForWindows()) \
  GTEST_SKIP() << "runs against ctlsync.exe (CTLSYNC_PROGRAM, tests/program_run.h)"

// A control file with records of every kind: the record that is left out,
// blanks to trim, drive prefixes of drive-kept files, old assignments, a line
// that is not a record.
const std::string kControl =
    "C          B0000 0000 0000\r\n  ALPHA record  \r\nF QDETIN       D:QDETIN.DAT\r\n"
    "F SORTNT       E:SORTNT.TMP\r\nF OLDONE       OLDONE.DAT\r\nlower case line\r\nZULU\r\n";
const std::string kOldScratch = "old scratch\r\n";
const std::string kPrompt = "Hit any key to return to system";

std::string Repeated(const std::string& line, int times) {
  std::string bytes;
  for (int i = 0; i < times; ++i) bytes += line;
  return bytes;
}

// A control file large enough for runs started together to overlap.
const std::string& LargeControl() {
  static const std::string large = kControl + Repeated("  K RECORD long enough for the runs to overlap   \r\n", 20000);
  return large;
}

void WriteFiles(const std::string& directory, const Files& files) {
  for (const auto& [name, bytes] : files) WriteWholeFile(directory + "/" + name, bytes);
}

Files FilesIn(const std::string& directory) {
  Files files;
  for (const std::string& name : DirectoryEntries(directory)) files[name] = ReadFileOrMissing(directory + "/" + name);
  return files;
}

std::vector<std::string> Names(const Files& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// What the Linux build does in `directory`, as `as_unprivileged` user 65534.
Outcome RunLinux(const std::string& directory, const std::vector<std::string>& arguments = {},
                 bool as_unprivileged = false) {
  Invocation invocation{.program = CTLSYNC_DEFAULT_PROGRAM, .arguments = arguments};
  if (as_unprivileged) {
    invocation.program = ProgramForUnprivilegedUser(CTLSYNC_DEFAULT_PROGRAM);
    invocation.in_child = BecomeUnprivilegedUser;
  }
  return RunProgram(directory, invocation);
}

// The Linux build's run on `before` in a fresh directory: what it printed and
// left.
struct LinuxRun {
  Outcome outcome;
  Files files;
};

LinuxRun LinuxRunOn(const Files& before, const std::vector<std::string>& arguments = {}) {
  const TempDir dir;
  WriteFiles(dir.path(), before);
  LinuxRun run{RunLinux(dir.path(), arguments), {}};
  run.files = FilesIn(dir.path());
  return run;
}

// The location of the report of a failure at the first open of the first
// pass, as the Linux build reports a missing control file.
const std::string& FirstOpenLocation() {
  static const std::string location =
      ReportedLocation(LinuxRunOn({}).outcome.output, kStartLines, "File not found");
  return location;
}

std::string HoldOpen() { return fs::path(ChosenProgram()).replace_filename("hold_open.exe").string(); }
std::string InPlaceInterrupted() {
  return fs::path(ChosenProgram()).replace_filename("in_place_interrupted.exe").string();
}

bool ReadOnly(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
}

// The read-only attribute as wine gives it: the file loses its write
// permissions, as `attrib +r` makes it.
void MakeReadOnly(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), status.st_mode & 07555), 0) << path;
}

// ---- The cases of one run ---------------------------------------------------

enum class Hold { kNothing, kWithoutSharing, kWithRunTimeSharing };

// What a case expects of a file: these bytes, or what the Linux build leaves
// in that file (under its own name in lower case) on the same control file.
const std::string kLinuxControl = "<the Linux build's control.fle>";
const std::string kLinuxScratch = "<the Linux build's control.tmp>";

struct WindowsCase {
  const char* name;
  Files before;
  // Another program holds this file open while the run lasts: "none" shares
  // it with nobody; "read-write" shares it as the C run time does (others may
  // read and write it, but not replace or delete it).
  Hold hold = Hold::kNothing;
  std::string held = {};
  std::vector<std::string> read_only = {};  // given the read-only attribute
  std::vector<std::string> arguments = {};
  int status = 0;
  // The one failure report after the start lines, with its detail line on
  // standard error (the check's standard output holds nothing, its standard
  // error the report and the detail line); none: what the Linux build
  // prints for the control file kControl.
  std::string report = {};
  std::string detail = {};  // the detail line's operation, after a report
  bool at_first_open = false;  // the report at the first pass's first open
  Files after = {};            // every entry the directory holds afterwards
};

void PrintTo(const WindowsCase& c, std::ostream* out) { *out << c.name; }

const WindowsCase kCases[] = {
    {.name = "control_file_held_without_sharing",
     .before = {{"control.fle", kControl}, {"control.tmp", kOldScratch}},
     .hold = Hold::kWithoutSharing, .held = "control.fle",
     .status = 70, .report = "Permission denied", .detail = "cannot open", .at_first_open = true,
     .after = {{"control.fle", kControl}, {"control.tmp", kOldScratch}}},
    {.name = "scratch_file_held_without_sharing",
     .before = {{"control.fle", kControl}, {"control.tmp", kOldScratch}},
     .hold = Hold::kWithoutSharing, .held = "control.tmp",
     .status = 70, .report = "Permission denied", .detail = "cannot create",
     .after = {{"control.fle", kControl}, {"control.tmp", kOldScratch}}},
    // Held as the C run time holds files: the file cannot be replaced, but it
    // can be written in place, and so it is: the run gives what the Linux
    // build gives.
    {.name = "control_file_held_with_run_time_sharing",
     .before = {{"control.fle", kControl}},
     .hold = Hold::kWithRunTimeSharing, .held = "control.fle",
     .after = {{"control.fle", kLinuxControl}, {"control.tmp", kLinuxScratch}}},
    {.name = "scratch_file_held_with_run_time_sharing",
     .before = {{"control.fle", kControl}, {"control.tmp", kOldScratch}},
     .hold = Hold::kWithRunTimeSharing, .held = "control.tmp",
     .after = {{"control.fle", kLinuxControl}, {"control.tmp", kLinuxScratch}}},
    {.name = "control_file_read_only",
     .before = {{"control.fle", kControl}},
     .read_only = {"control.fle"},
     .status = 75, .report = "Path/File access error", .detail = "cannot create",
     .after = {{"control.fle", kControl}, {"control.tmp", kLinuxScratch}}},
    {.name = "scratch_file_read_only",
     .before = {{"control.fle", kControl}, {"control.tmp", kOldScratch}},
     .read_only = {"control.tmp"},
     .status = 75, .report = "Path/File access error", .detail = "cannot create",
     .after = {{"control.fle", kControl}, {"control.tmp", kOldScratch}}},
    // The check meets the refusals of a run where the run meets them, and
    // makes nothing to find them out. A run writes a file held so in place,
    // so the check foresees a change.
    {.name = "check_control_file_held_with_run_time_sharing",
     .before = {{"control.fle", kControl}},
     .hold = Hold::kWithRunTimeSharing, .held = "control.fle",
     .arguments = {"--check"}, .status = 1,
     .after = {{"control.fle", kControl}}},
    {.name = "check_control_file_read_only",
     .before = {{"control.fle", kControl}},
     .read_only = {"control.fle"},
     .arguments = {"--check"}, .status = 75, .report = "Path/File access error", .detail = "cannot create",
     .after = {{"control.fle", kControl}}},
    {.name = "upper_case_names",
     .before = {{"CONTROL.FLE", kControl}, {"CONTROL.TMP", kOldScratch}},
     .after = {{"CONTROL.FLE", kLinuxControl}, {"CONTROL.TMP", kLinuxScratch}}},
    {.name = "mixed_case_control_file_and_new_scratch_file",
     .before = {{"Control.Fle", kControl}},
     .after = {{"Control.Fle", kLinuxControl}, {"control.tmp", kLinuxScratch}}},
};

class WindowsRun : public testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsRun, LeavesAndPrintsWhatItShould) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const WindowsCase& c = GetParam();
  const LinuxRun linux = LinuxRunOn({{"control.fle", kControl}}, c.arguments);
  const TempDir dir;
  WriteFiles(dir.path(), c.before);
  for (const std::string& name : c.read_only) MakeReadOnly(dir.Path(name));
  for (const std::string& name : c.read_only) ASSERT_TRUE(ReadOnly(dir.Path(name))) << name << ": attribute not set";
  Invocation invocation{.arguments = c.arguments, .capture_standard_error = true};
  if (c.hold != Hold::kNothing)
    invocation.under_runner = {HoldOpen(), c.hold == Hold::kWithoutSharing ? "none" : "read-write", c.held,
                               ChosenProgram()};
  const Outcome outcome = RunProgram(dir.path(), invocation);
  EXPECT_TRUE(outcome.ExitedWith(c.status)) << Describe(outcome);
  if (c.report.empty()) {
    EXPECT_EQ(Visible(outcome.output), Visible(linux.outcome.output)) << "standard output differs from Linux";
  } else {
    const bool check = !c.arguments.empty();
    const Detail detail = LastDetailLine(outcome.error);
    EXPECT_TRUE(detail.found) << "no detail line: " << Visible(outcome.error);
    EXPECT_EQ(detail.file, c.held.empty() ? c.read_only.front() : c.held);
    EXPECT_EQ(detail.operation, c.detail);
    EXPECT_FALSE(detail.reason.empty() || detail.reason.ends_with('.')) << detail.reason;
    if (check) {
      EXPECT_EQ(Visible(outcome.output), "") << "the check's standard output";
    }
    // Wine may put lines of its own on standard error before the check's.
    const std::size_t report = detail.before.rfind("\r\n" + c.report + " in module CTLSYNC  at address ");
    const std::string location =
        check ? ReportedLocation(report == std::string::npos ? detail.before : detail.before.substr(report), "",
                                 c.report)
              : ReportedLocation(outcome.output, kStartLines, c.report);
    EXPECT_NE(location, "") << "not one report of " << c.report << ": " << Visible(outcome.output)
                            << Visible(outcome.error);
    if (c.at_first_open) {
      EXPECT_EQ(location, FirstOpenLocation()) << "not at the first pass's first open";
    }
  }
  const Files left = FilesIn(dir.path());
  EXPECT_EQ(Names(left), Names(c.after)) << "entries";
  for (const auto& [name, expected] : c.after) {
    const std::string& bytes = expected == kLinuxControl   ? linux.files.at("control.fle")
                               : expected == kLinuxScratch ? linux.files.at("control.tmp")
                                                           : expected;
    EXPECT_EQ(Visible(left.count(name) ? left.at(name) : ""), Visible(bytes))
        << name << (expected == bytes ? "" : " differs from Linux");
  }
  for (const std::string& name : c.read_only) EXPECT_TRUE(ReadOnly(dir.Path(name))) << name << " no longer read-only";
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WindowsCase>& info) { return info.param.name; });

// ---- Cases of their own -------------------------------------------------------

// A directory that takes no new entry from the user who runs the updater,
// holding files that user may write: both files are written in place, with
// the same bytes as the Linux build gives in the same directory.
TEST(WindowsCase, DirectoryTakesNoNewEntry) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  CTLSYNC_REQUIRE_ROOT("run ctlsync.exe as user 65534");
  const TempDir windows;
  const TempDir linux;
  for (const TempDir* dir : {&windows, &linux}) {
    ASSERT_EQ(chmod(dir->path().c_str(), 0755), 0);
    WriteFiles(dir->path(), {{"control.fle", kControl}, {"control.tmp", kOldScratch}});
    for (const char* name : {"control.fle", "control.tmp"})
      ASSERT_EQ(chown(dir->Path(name).c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  const Outcome linux_outcome = RunLinux(linux.path(), {}, true);
  const Outcome outcome = RunProgram(windows.path(), {.in_child = BecomeUnprivilegedUser});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(linux_outcome.output)) << "standard output differs from Linux";
  EXPECT_EQ(Visible(windows.Read("control.fle")), Visible(linux.Read("control.fle")));
  EXPECT_EQ(Visible(windows.Read("control.tmp")), Visible(linux.Read("control.tmp")));
  EXPECT_EQ(windows.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A control file of two names, the other in another directory (installations
// that share one control file through a hard link): it is written in place,
// so that both names see the new records and it stays one file.
TEST(WindowsCase, ControlFileWithASecondName) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const LinuxRun linux = LinuxRunOn({{"control.fle", kControl}});
  const TempDir dir;
  const TempDir elsewhere;
  dir.Write("control.fle", kControl);
  ASSERT_EQ(link(dir.Path("control.fle").c_str(), elsewhere.Path("shared.fle").c_str()), 0);
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(dir.Read("control.fle")), Visible(linux.files.at("control.fle")));
  EXPECT_EQ(Visible(elsewhere.Read("shared.fle")), Visible(linux.files.at("control.fle"))) << "the second name";
  struct stat status {};
  ASSERT_EQ(stat(dir.Path("control.fle").c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 2u) << "no longer one file of two names";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A scratch file of two names, as another user may plant it in a shared
// folder: control.tmp made a second name of a file of the user's elsewhere.
// control.tmp is the run's own, so it is replaced beside, as the Linux build
// replaces it: the other name keeps its bytes, and the files end as Linux's.
TEST(WindowsCase, ScratchFileWithASecondName) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const LinuxRun linux = LinuxRunOn({{"control.fle", kControl}, {"control.tmp", kOldScratch}});
  const TempDir dir;
  const TempDir elsewhere;
  const std::string letter = "A LETTER OF THE USER'S\r\n";
  dir.Write("control.fle", kControl);
  elsewhere.Write("letter.doc", letter);
  ASSERT_EQ(link(elsewhere.Path("letter.doc").c_str(), dir.Path("control.tmp").c_str()), 0);
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(dir.Read("control.fle")), Visible(linux.files.at("control.fle")));
  EXPECT_EQ(Visible(dir.Read("control.tmp")), Visible(linux.files.at("control.tmp")));
  EXPECT_EQ(Visible(elsewhere.Read("letter.doc")), Visible(letter)) << "the other name";
  struct stat status {};
  ASSERT_EQ(stat(elsewhere.Path("letter.doc").c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 1u) << "control.tmp is still a name of the letter";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A folder of 245 characters as Windows names it (Z: and the Unix path):
// control.fle and control.tmp stay below 260 characters, their temporary
// names do not. Both are made and replaced as in any folder, the first
// control.tmp new. (Wine starts a program only in a folder of up to about
// 260 characters; the unit tests name deeper ones by full paths.)
TEST(WindowsCase, FolderWhoseTemporaryNamesPass260Characters) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const LinuxRun linux = LinuxRunOn({{"control.fle", kControl}});
  const TempDir dir;
  std::string deep = dir.path();
  const std::string part = "a-folder-of-a-long-path-a-folder-of-a-long-path";
  while (2 + deep.size() + 1 + part.size() <= 240) deep += "/" + part;
  deep += "/" + std::string(245 - 2 - deep.size() - 1, 'x');
  ASSERT_EQ(2 + deep.size(), 245u);
  fs::create_directories(deep);
  WriteWholeFile(deep + "/control.fle", kControl);
  const Outcome outcome = RunProgram(deep, {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(linux.outcome.output)) << "standard output differs from Linux";
  EXPECT_EQ(FilesIn(deep), linux.files);
}

// A tmpfs of `size` mounted on a fresh directory while it lives.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    EXPECT_TRUE(mounted_) << "cannot mount a tmpfs on " << dir_.path() << ": " << std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount(dir_.path().c_str());
  }
  const std::string& path() const { return dir_.path(); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  bool mounted() const { return mounted_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Fills the disk that `path` lies on with a file of zeros.
void Fill(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string zeros(4096, '\0');
  while (write(fd, zeros.data(), zeros.size()) > 0) {
  }
  close(fd);
}

// A disk that fills during the first pass (a small tmpfs each): the same
// report as on Linux, the control file as it was, nothing else left.
TEST(WindowsCase, DiskFull) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  CTLSYNC_REQUIRE_ROOT("mount a small tmpfs");
  const SmallDisk windows("16k");
  const SmallDisk linux("16k");
  ASSERT_TRUE(windows.mounted() && linux.mounted());
  const std::string control = Repeated("ALPHA record that fills the disk\r\n", 400);
  for (const SmallDisk* disk : {&windows, &linux}) WriteWholeFile(disk->Path("control.fle"), control);
  const Outcome linux_outcome = RunLinux(linux.path());
  const Outcome outcome = RunProgram(windows.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(61)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(linux_outcome.output)) << "standard output differs from Linux";
  EXPECT_EQ(ReadFileOrMissing(windows.Path("control.fle")), ReadFileOrMissing(linux.Path("control.fle")));
  EXPECT_EQ(DirectoryEntries(windows.path()), std::vector<std::string>{"control.fle"});
}

// A disk that is full when the rewrite pass writes the control file in
// place (a small tmpfs each; both files have a second name, and the disk
// has room for just the new control.tmp the first pass makes beside the old
// one): the room for the longer new control file is reserved before its old
// bytes give way, so the run ends with the same report as on Linux and the
// control file whole; once there is room, the next run writes what the
// Linux build writes.
TEST(WindowsCase, DiskFullInPlace) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  CTLSYNC_REQUIRE_ROOT("mount a small tmpfs");
  const SmallDisk windows("64k");
  const SmallDisk linux("64k");
  ASSERT_TRUE(windows.mounted() && linux.mounted());
  const std::string records = Repeated("P PARAMETER RECORD OF THE SUITE\r\n", 120);
  const std::string control = records + "F SORTNT     E:SORTNOTE.FLE\r\n";
  const std::string old_scratch = Repeated("OLD SCRATCH RECORD OF AN EARLIER RUN\r\n", 100);
  for (const SmallDisk* disk : {&windows, &linux}) {
    WriteWholeFile(disk->Path("control.tmp"), old_scratch);
    WriteWholeFile(disk->Path("control.fle"), control);
    ASSERT_EQ(link(disk->Path("control.fle").c_str(), disk->Path("second.fle").c_str()), 0);
    ASSERT_EQ(link(disk->Path("control.tmp").c_str(), disk->Path("second.tmp").c_str()), 0);
    WriteWholeFile(disk->Path("room"), std::string(4096, 'R'));  // one page, for the new control.tmp
    Fill(disk->Path("filler"));
    ASSERT_EQ(unlink(disk->Path("room").c_str()), 0);
  }
  const Outcome linux_full = RunLinux(linux.path());
  const Outcome full = RunProgram(windows.path(), {});
  EXPECT_TRUE(full.ExitedWith(61)) << Describe(full);
  EXPECT_EQ(Visible(full.output), Visible(linux_full.output)) << "standard output differs from Linux";
  EXPECT_EQ(ReadFileOrMissing(windows.Path("control.fle")), control) << "control.fle is not the old one";
  EXPECT_EQ(ReadFileOrMissing(linux.Path("control.fle")), control) << "the Linux build's is not the old one";
  for (const SmallDisk* disk : {&windows, &linux}) {
    EXPECT_EQ(ReadFileOrMissing(disk->Path("control.tmp")), records) << disk->path() << ": the first pass did not end";
    EXPECT_EQ(ReadFileOrMissing(disk->Path("second.tmp")), old_scratch) << disk->path() << ": control.tmp's other name";
  }
  for (const SmallDisk* disk : {&windows, &linux}) ASSERT_EQ(unlink(disk->Path("filler").c_str()), 0);
  EXPECT_TRUE(RunLinux(linux.path()).ExitedWith(0));
  const Outcome next = RunProgram(windows.path(), {});
  EXPECT_TRUE(next.ExitedWith(0)) << "next run: " << Describe(next);
  EXPECT_EQ(ReadFileOrMissing(windows.Path("control.fle")), ReadFileOrMissing(linux.Path("control.fle")))
      << "next run: control.fle differs from Linux";
  EXPECT_EQ(ReadFileOrMissing(windows.Path("second.fle")), ReadFileOrMissing(windows.Path("control.fle")))
      << "next run: the second name differs";
  EXPECT_EQ(DirectoryEntries(windows.path()),
            (std::vector<std::string>{"control.fle", "control.tmp", "second.fle", "second.tmp"}));
}

// The text on a terminal's screen without wine's control sequences, NULs and
// runs of blanks and line ends, which become one blank.
std::string ScreenText(const std::string& screen) {
  std::string text = std::regex_replace(screen, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  std::erase(text, '\0');
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return std::regex_replace(text, std::regex(" +"), " ");
}

bool Yellow(const std::string& screen) { return std::regex_search(screen, std::regex("\x1b\\[([0-9]*;)*93[;m]")); }

// The console: a pseudo-terminal as standard input and output, where wine
// gives ctlsync.exe a console. A key typed before the program starts is
// discarded; the report and its detail line are followed by the key prompt;
// the run waits for one more key, which is not echoed, and then ends with
// 53. The start lines are shown in yellow.
TEST(WindowsCase, ConsoleKeyPrompt) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const TempDir dir;
  Terminal terminal(dir.path(), {.held = true});
  terminal.Type("a");  // typed ahead
  terminal.Release();
  EXPECT_TRUE(terminal.WaitForText(kPrompt)) << "no key prompt: " << Visible(terminal.output());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(terminal.Running()) << "did not wait for a key";
  terminal.Type("x");
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_TRUE(Yellow(terminal.output())) << "yellow not set";
  const std::string text = ScreenText(terminal.output());
  const std::string report = "Updating file names in control file ...... File not found in module CTLSYNC at address " +
                             FirstOpenLocation() + " ctlsync: control.fle: cannot open: ";
  const std::size_t at = text.find(report);
  EXPECT_NE(at, std::string::npos) << "screen text: " << Visible(text);
  EXPECT_NE(text.find(" " + kPrompt + " ", at == std::string::npos ? 0 : at), std::string::npos)
      << "screen text: " << Visible(text);
  const std::size_t prompt = text.rfind(kPrompt);
  const std::string after = prompt == std::string::npos ? "" : text.substr(prompt + kPrompt.size());
  EXPECT_EQ(after.find_first_of("ax"), std::string::npos) << "a key echoed after the prompt: " << Visible(after);
}

// The check on the console: no colours, no start lines, the same report and
// detail line (on standard error), and no key prompt: it ends at once.
TEST(WindowsCase, CheckOnTheConsole) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const TempDir dir;
  Terminal terminal(dir.path(), {.arguments = {"--check"}});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_FALSE(Yellow(terminal.output())) << "yellow set";
  const std::string text = ScreenText(terminal.output());
  EXPECT_NE(text.find("File not found in module CTLSYNC at address " + FirstOpenLocation() +
                      " ctlsync: control.fle: cannot open: "),
            std::string::npos)
      << "screen text: " << Visible(text);
  EXPECT_EQ(text.find("Updating file names"), std::string::npos) << "start lines shown";
  EXPECT_EQ(text.find("Hit any key"), std::string::npos) << "a key prompt";
}

// Ctrl-C while the first pass writes: the temporary file beside control.tmp
// goes, and the process ends as Ctrl-C ends it (STATUS_CONTROL_C_EXIT, whose
// low byte is 58). The control file is long enough for the pass to be caught
// at work; the case waits for the temporary file to appear, then interrupts.
TEST(WindowsCase, InterruptedWhileWriting) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const TempDir dir;
  const std::string control = Repeated("  ALPHA record long enough to take a while to copy  \r\n", 1000000);
  dir.Write("control.fle", control);
  const TempDir capture;
  const int output = open(capture.Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  const pid_t run = StartProgram(dir.path(), {.standard_output = output});
  close(output);
  // Wine may take a while to start the program on a busy machine.
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const std::string& entry : dir.Entries()) seen = seen || entry.find(".control.tmp.") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  kill(run, SIGINT);
  const Outcome outcome = WaitForEnd(run);
  EXPECT_TRUE(seen) << "no temporary file was seen";
  EXPECT_TRUE(outcome.ExitedWith(58)) << Describe(outcome);
  EXPECT_TRUE(dir.Read("control.fle") == control) << "control.fle changed";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"control.fle"});
}

// Ctrl-C while a file is written in place, in a folder that takes no new
// entry (in_place_interrupted.exe runs the updater so, its first write in
// place held until the event has come, and slowed after it): the control
// handler waits for the write to end, so control.tmp is whole, control.fle
// as it was, and the process ends as Ctrl-C ends it. Had the handler not
// waited, control.tmp would be left part written.
TEST(WindowsCase, InterruptedWhileWritingInPlace) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const TempDir dir;
  const std::string control = Repeated("A RECORD OF THE SUITE, KEPT BY THE RUN AS IT STANDS, SIXTY-TWO\r\n", 600);
  ASSERT_EQ(control.size(), 600u * 64u);
  dir.Write("control.fle", control);
  dir.Write("control.tmp", kOldScratch);
  const TempDir marks;
  std::string marker = "Z:" + marks.Path("writing");
  std::replace(marker.begin(), marker.end(), '/', '\\');
  const TempDir capture;
  const int output = open(capture.Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  const pid_t run =
      StartProgram(dir.path(), {.under_runner = {InPlaceInterrupted(), marker}, .standard_output = output});
  close(output);
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {
    seen = !marks.Entries().empty();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  kill(run, SIGINT);
  const Outcome outcome = WaitForEnd(run);
  EXPECT_TRUE(seen) << "the write in place was not seen to begin";
  EXPECT_TRUE(outcome.ExitedWith(58)) << Describe(outcome);
  EXPECT_TRUE(dir.Read("control.tmp") == control) << "control.tmp was not written to its end";
  EXPECT_TRUE(dir.Read("control.fle") == control) << "control.fle changed";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// Runs started all at once in `directory`, one for each invocation; their
// outcomes, with what each printed.
std::vector<Outcome> RunAtOnce(const std::string& directory, std::vector<Invocation> invocations) {
  const TempDir capture;
  std::vector<pid_t> started;
  for (std::size_t i = 0; i < invocations.size(); ++i) {
    Invocation& one = invocations[i];
    one.standard_output =
        open(capture.Path("stdout-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(one.standard_output, 0);
    started.push_back(StartProgram(directory, one));
    close(one.standard_output);
  }
  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i < started.size(); ++i) {
    outcomes.push_back(WaitForEnd(started[i]));
    outcomes.back().output = ReadWholeFile(capture.Path("stdout-" + std::to_string(i)));
  }
  return outcomes;
}

// What ten runs of the Linux build one after the other leave of the large
// control file.
const Files& TenRunsInTurn() {
  static const Files files = [] {
    const TempDir dir;
    dir.Write("control.fle", LargeControl());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(RunLinux(dir.path()).ExitedWith(0));
    return FilesIn(dir.path());
  }();
  return files;
}

void ExpectTenRunsInTurn(const std::vector<Outcome>& outcomes, const std::string& directory, int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].ExitedWith(0)) << "run " << i + 1 << ": " << Describe(outcomes[i]);
    EXPECT_EQ(Visible(outcomes[i].output), Visible(kStartLines)) << "run " << i + 1;
  }
  EXPECT_TRUE(FilesIn(directory) == TenRunsInTurn()) << "the files differ from ten runs in turn";
  EXPECT_EQ(DirectoryEntries(directory), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// Ten runs at once in one directory, round after round, as the launchers
// start them: they take turns, so each succeeds, and the files end as ten
// runs one after the other leave them (the Linux build's, run ten times).
// The scratch file changes from the first run to the second, so the files
// show which run read last.
TEST(WindowsCase, OverlappingRuns) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  for (int round = 1; round <= 5; ++round) {
    const TempDir dir;
    dir.Write("control.fle", LargeControl());
    ExpectTenRunsInTurn(RunAtOnce(dir.path(), std::vector<Invocation>(10)), dir.path(), round);
  }
}

// The prefix of wine's that the runs this test starts are given: the copy
// that tests/windows/run_under_wine.sh takes for them where there are copies
// (that of the wineserver ctest gave the test, else that of this process).
fs::path PrefixOfThisTest() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) return {};
  const char* copies = std::getenv("CTLSYNC_RUNNER_PREFIXES");
  if (copies != nullptr && std::atoi(copies) > 0) {
    std::string slot = std::to_string(getpid() % std::atoi(copies));
    if (const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_WINESERVERS"); given != nullptr) {
      const std::string_view id = std::string_view(given).substr(std::string_view(given).find(':') + 1);
      slot = std::string(id.substr(0, id.find(',')));
    }
    const fs::path copy = std::string(prefix) + "-slot-" + slot;
    if (fs::is_directory(copy)) return copy;
  }
  return prefix;
}

// One folder reached by two drive letters, as SUBST or a mapped drive gives
// it: here two drive letters of wine's, one for the folder itself and one for
// the folder above it. Runs through either, five of each at once, take turns
// on the one control file, so each succeeds and the files end as ten runs in
// turn leave them.
TEST(WindowsCase, FolderByTwoDriveLetters) {
  CTLSYNC_REQUIRE_WINDOWS_BUILD();
  const fs::path letters = PrefixOfThisTest() / "dosdevices";
  ASSERT_TRUE(fs::is_directory(letters)) << letters;
  const auto free_letter = [&](char after) {
    for (char letter = static_cast<char>(after + 1); letter <= 'y'; ++letter) {
      std::error_code error;
      if (!fs::exists(fs::symlink_status(letters / (std::string(1, letter) + ":"), error))) return letter;
    }
    return '\0';
  };
  const char first = free_letter('l');
  const char second = free_letter(first);
  ASSERT_NE(second, '\0') << "no two free drive letters";
  std::string windows_exe = "Z:" + ChosenProgram();
  std::replace(windows_exe.begin(), windows_exe.end(), '/', '\\');
  for (int round = 1; round <= 3; ++round) {
    const TempDir dir;
    const std::string folder = dir.Path("folder");
    fs::create_directory(folder);
    WriteWholeFile(folder + "/control.fle", LargeControl());
    const fs::path first_letter = letters / (std::string(1, first) + ":");
    const fs::path second_letter = letters / (std::string(1, second) + ":");
    fs::create_directory_symlink(folder, first_letter);
    fs::create_directory_symlink(dir.path(), second_letter);
    std::vector<Invocation> runs;
    for (int i = 1; i <= 10; ++i) {
      const std::string through = i % 2 == 0 ? std::string(1, static_cast<char>(second - 'a' + 'A')) + ":\\folder"
                                             : std::string(1, static_cast<char>(first - 'a' + 'A')) + ":\\";
      runs.push_back({.under_runner = {"cmd", "/c", "cd /d " + through + " && " + windows_exe}});
    }
    const std::vector<Outcome> outcomes = RunAtOnce(dir.path(), runs);
    fs::remove(first_letter);
    fs::remove(second_letter);
    ExpectTenRunsInTurn(outcomes, folder, round);
  }
}

}  // namespace
}  // namespace ctlsync::program
