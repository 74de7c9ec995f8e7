// The options of the built updater: "--help" and "-h" (and "/?" in the
// Windows build), "--version" and "--check", each with its output and exit
// status, and the files each leaves: the first two open none, the check
// writes none. After a check, the run itself on the same files must do what
// the check said. Any other argument is refused: one line on standard
// error, exit status 2, nothing on standard output and no file touched.
// Portable: the same cases run against the Windows build (see
// tests/program_run.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/support/apply_unified_diff.h"
#include "tests/temp_dir.h"
#include "updater/command_line.h"

namespace ctlsync::program {
namespace {

using Files = std::map<std::string, std::string>;

// What --help prints: the text the updater holds (updater/command_line_test.cpp
// checks its form), its lines ending as the chosen program's system ends
// them: LF on Linux, CR LF on Windows, as all the project's own texts do.
std::string WithTextLineEnds(std::string_view text) {
  std::string lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines += TextLines({line});
    start = end + 1;
  }
  return lines;
}
const std::string kUsage = WithTextLineEnds(UsageText());
const std::string kVersion = TextLines({"ctlsync " CTLSYNC_VERSION});
constexpr std::string_view kDiffHeader = "--- control.fle\r\n+++ control.fle (updated)\r\n";

bool Root() { return geteuid() == 0; }

// ---- What a directory holds, modification times included --------------------

// Every file and the directory get this old modification time before a
// program runs, so that any write shows as a newer one.
constexpr std::time_t kLongAgo = 1000000000;

void MakeOld(const std::string& path) {
  const timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

struct Snapshot {
  Files files;
  std::map<std::string, std::pair<std::time_t, long>> modified;  // "." is the directory
  bool operator==(const Snapshot&) const = default;
};

Snapshot SnapshotOf(const TempDir& dir) {
  Snapshot snapshot{dir.Files(), {}};
  std::vector<std::string> names = dir.Entries();
  names.push_back(".");
  for (const std::string& name : names) {
    struct stat status {};
    if (lstat(dir.Path(name).c_str(), &status) != 0) throw std::runtime_error("cannot stat " + name);
    snapshot.modified[name] = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  }
  return snapshot;
}

void PrintTo(const Snapshot& snapshot, std::ostream* out) {
  for (const auto& [name, time] : snapshot.modified) {
    *out << "\n  " << name << " modified " << time.first << "." << time.second;
    if (snapshot.files.count(name)) *out << ": " << Visible(snapshot.files.at(name));
  }
}

// A directory with `files` in it, all of them and the directory long unchanged.
void PutOldFiles(const TempDir& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    dir.Write(name, bytes);
    MakeOld(dir.Path(name));
  }
  MakeOld(dir.path());
}

// ---- --help and --version -----------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string output;
  int exit_status = 0;
  std::string error = {};  // what standard error gets
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

// The one line on standard error that refuses `argument`.
std::string Refusal(const std::string& argument) {
  return TextLines({"ctlsync: unknown argument \"" + argument + "\"; ctlsync --help lists the options"});
}

// A command line refused for `named`, its first argument that is no option.
OptionCase Refused(const char* name, std::vector<std::string> arguments, const std::string& named) {
  return {name, std::move(arguments), "", 2, Refusal(named)};
}

const OptionCase kOptionCases[] = {
    {"help", {"--help"}, kUsage},
    {"short_help", {"-h"}, kUsage},
    {"version", {"--version"}, kVersion},
    {"help_wins_over_check", {"--check", "--help"}, kUsage},
    {"first_of_version_and_help", {"--version", "--help"}, kVersion},
    {"check_and_help_twice", {"--check", "-h", "--check", "--help"}, kUsage},
    // What a careful user types to look before touching, and other guesses:
    // each is refused, and nothing is run.
    Refused("dry_run", {"--dry-run"}, "--dry-run"),
    Refused("short_dry_run", {"-n"}, "-n"),
    Refused("misspelt_check", {"--chek"}, "--chek"),
    Refused("short_check", {"-c"}, "-c"),
    Refused("empty", {""}, ""),
    Refused("dash", {"-"}, "-"),
    Refused("launcher_trace", {"/+T"}, "/+T"),
    Refused("lone_dash_dash", {"--"}, "--"),
    Refused("option_in_upper_case", {"--CHECK"}, "--CHECK"),
    // Beside an option, too, and the first one that is none is named.
    Refused("beside_check", {"--check", "--dry-run"}, "--dry-run"),
    Refused("beside_help", {"--help", "-n"}, "-n"),
    Refused("before_version", {"--chek", "--version", "x"}, "--chek"),
};

// The directories an option is tried in: it changes no file in any of them.
enum class Directory { kWithControlFile, kEmpty, kReadOnly };

class Option : public testing::TestWithParam<OptionCase> {
 protected:
  void ExpectAnswer(Directory directory) {
    const OptionCase& c = GetParam();
    TempDir dir;
    Files files;
    if (directory != Directory::kEmpty)
      files = {{"control.fle", Lines({"  A KEPT", "F OLD  X"})}, {"control.tmp", Lines({"OLD SCRATCH"})}};
    PutOldFiles(dir, files);
    Invocation invocation{.arguments = c.arguments};
    if (directory == Directory::kReadOnly) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
      ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0444), 0);
      ASSERT_EQ(chmod(dir.Path("control.tmp").c_str(), 0444), 0);
      MakeOld(dir.path());
      invocation.in_child = BecomeUnprivilegedUser;
    }
    invocation.capture_standard_error = true;
    const Snapshot before = SnapshotOf(dir);
    const Outcome outcome = RunProgram(dir.path(), invocation);
    EXPECT_TRUE(outcome.ExitedWith(c.exit_status)) << Describe(outcome);
    EXPECT_EQ(Visible(outcome.output), Visible(c.output));
    EXPECT_EQ(Visible(outcome.error), Visible(c.error));
    EXPECT_EQ(SnapshotOf(dir), before);
  }
};

TEST_P(Option, AnswersAndLeavesTheControlFileAsItIs) { ExpectAnswer(Directory::kWithControlFile); }

TEST_P(Option, AnswersWithoutAControlFileAndMakesNone) { ExpectAnswer(Directory::kEmpty); }

TEST_P(Option, AnswersInADirectoryThatItMayNotWrite) {
  if (!Root()) GTEST_SKIP() << "needs root to run as another user, as CI has";
  ExpectAnswer(Directory::kReadOnly);
}

INSTANTIATE_TEST_SUITE_P(Cases, Option, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// "/?" asks for help in the Windows build only; elsewhere it is an argument
// like any other, and refused.
TEST(Option, SlashQuestionIsHelpOnWindowsOnly) {
  TempDir dir;
  const Files files = {{"control.fle", Lines({"  A KEPT"})}};
  PutOldFiles(dir, files);
  const Snapshot before = SnapshotOf(dir);
  const Outcome outcome = RunProgram(dir.path(), {.arguments = {"/?"}, .capture_standard_error = true});
  if (ProgramIsForWindows()) {
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
    EXPECT_EQ(Visible(outcome.output), Visible(kUsage));
    EXPECT_EQ(outcome.error, "");
  } else {
    EXPECT_TRUE(outcome.ExitedWith(2)) << Describe(outcome);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(Visible(outcome.error), Visible(Refusal("/?")));
  }
  EXPECT_EQ(SnapshotOf(dir), before);
}

// A directory given as if ctlsync took one: neither that directory nor the
// current one is touched, though both hold a control file.
TEST(Option, DirectoryPathIsRefusedAndNeitherDirectoryTouched) {
  TempDir here;
  TempDir there;
  const Files files = {{"control.fle", Lines({"  A KEPT", "F OLD  X"})}, {"control.tmp", Lines({"OLD SCRATCH"})}};
  PutOldFiles(here, files);
  PutOldFiles(there, files);
  const Snapshot here_before = SnapshotOf(here);
  const Snapshot there_before = SnapshotOf(there);
  for (const std::string& path : {there.path(), there.path() + "/", std::string(".")}) {
    const Outcome outcome = RunProgram(here.path(), {.arguments = {path}, .capture_standard_error = true});
    EXPECT_TRUE(outcome.ExitedWith(2)) << path << ": " << Describe(outcome);
    EXPECT_EQ(outcome.output, "") << path;
    EXPECT_EQ(Visible(outcome.error), Visible(Refusal(path)));
  }
  EXPECT_EQ(SnapshotOf(here), here_before);
  EXPECT_EQ(SnapshotOf(there), there_before);
}

// ---- --check --------------------------------------------------------------------

// The name of the control file among `files`, found as the updater finds it.
std::string ControlFileIn(const Files& files) {
  for (const char* name : {"control.fle", "CONTROL.FLE", "Control.Fle"})
    if (files.count(name)) return name;
  throw std::runtime_error("no control file in the case");
}

// Runs the check over `before` and expects `diff` (empty: up to date) with
// its status and not a byte or a time changed; then runs the update on the
// same files and expects it to write what the diff says.
// Standard error gets `error` from both, and nothing else.
void ExpectCheck(const Files& before, const std::vector<std::string>& environment,
                 const std::string& diff, const std::string& error) {
  TempDir dir;
  PutOldFiles(dir, before);
  const Snapshot unchanged = SnapshotOf(dir);
  const Outcome check = RunProgram(
      dir.path(), {.arguments = {"--check"}, .environment = environment, .capture_standard_error = true});
  EXPECT_TRUE(check.ExitedWith(diff.empty() ? 0 : 1)) << Describe(check);
  EXPECT_EQ(Visible(check.output), Visible(diff));
  EXPECT_EQ(Visible(check.error), Visible(error)) << "the check's standard error";
  EXPECT_EQ(SnapshotOf(dir), unchanged);

  const Outcome run = RunProgram(dir.path(), {.environment = environment, .capture_standard_error = true});
  ASSERT_TRUE(run.ExitedWith(0)) << Describe(run);
  EXPECT_EQ(Visible(run.error), Visible(error)) << "the run's standard error";
  const std::string name = ControlFileIn(before);
  const std::string written = dir.Read(name);
  EXPECT_EQ(written == before.at(name), diff.empty());
  const AppliedDiff applied = ApplyUnifiedDiff(check.output, before.at(name), kDiffHeader);
  EXPECT_EQ(Visible(applied.bytes), Visible(written));
}

// The lines of `bytes` (CR LF lines), each with `mark` in front: lines of a
// hunk as the check prints them.
std::string Marked(char mark, const std::string& bytes) {
  std::string marked;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find("\r\n", start) + 2;
    marked += mark + bytes.substr(start, end - start);
    start = end;
  }
  return marked;
}

// `count` table rows from row `first` (counted from 0) as context lines.
std::string TableRows(std::size_t first, std::size_t count) {
  const std::string table = Table();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < first; ++i) begin = table.find("\r\n", begin) + 2;
  std::size_t end = begin;
  for (std::size_t i = 0; i < count; ++i) end = table.find("\r\n", end) + 2;
  return Marked(' ', table.substr(begin, end - begin));
}

std::string Diff(const std::string& hunks) { return std::string(kDiffHeader) + hunks; }

const std::string kDdDirRows[] = {"F D00102     $DD_DIR\\RVC00102.DAT",
                                  "F D00130     $DD_DIR\\RVC00130.DAT",
                                  "F D00142     $DD_DIR\\RVC00142.DAT"};

struct CheckCase {
  const char* name;
  Files before;
  std::vector<std::string> environment = {};
  std::string diff = {};  // what the check prints; none when up to date
  std::string error = {};  // what the check and the run print on standard error
};


void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

const CheckCase kCheckCases[] = {
    // Up to date: nothing is printed, and the exit status is 0.
    {.name = "up_to_date", .before = {{"control.fle", Lines({"A KEPT"}) + Table()}}},
    {.name = "up_to_date_with_dd_dir",
     .before = {{"control.fle", Table({kDdDirRows[0], kDdDirRows[1], kDdDirRows[2]})}},
     .environment = {"DD_DIR=/srv/appdata"}},
    // The scratch file does not count: a run makes it anew every time.
    {.name = "up_to_date_whatever_the_scratch_file_holds",
     .before = {{"control.fle", Lines({"A KEPT"}) + Table()},
                {"control.tmp", Lines({"OLD SCRATCH", "; a remark"})}}},
    {.name = "up_to_date_in_upper_case_names",
     .before = {{"CONTROL.FLE", Lines({"A KEPT"}) + Table()}, {"CONTROL.TMP", Lines({"A KEPT"})}}},

    // A run would change the control file: the diff, and exit status 1.
    {.name = "table_appended",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .diff = Diff("@@ -1 +1,59 @@\r\n A KEPT\r\n" + Marked('+', Table()))},
    {.name = "into_an_empty_control_file",
     .before = {{"control.fle", ""}},
     .diff = Diff("@@ -0,0 +1,58 @@\r\n" + Marked('+', Table()))},
    {.name = "blanks_trimmed_and_records_dropped",
     .before = {{"control.fle", Lines({"  A KEPT  ", "; a remark", "C          B0000 0000 0000"}) + Table()},
                {"control.tmp", Lines({"OLD SCRATCH"})}},
     .diff = Diff("@@ -1,6 +1,4 @@\r\n-  A KEPT  \r\n-; a remark\r\n-C          B0000 0000 0000\r\n+A KEPT\r\n" +
                  TableRows(0, 3))},
    {.name = "upper_case_control_file",
     .before = {{"CONTROL.FLE", Lines({"  A KEPT"}) + Table()}},
     .diff = Diff("@@ -1,4 +1,4 @@\r\n-  A KEPT\r\n+A KEPT\r\n" + TableRows(0, 3))},
    // "\" is shown as it is.
    {.name = "dd_dir_set",
     .before = {{"control.fle", Lines({"A KEPT"}) + Table()}},
     .environment = {"DD_DIR=/srv/appdata"},
     .diff = Diff("@@ -46,10 +46,10 @@\r\n"
                  " F D01053     RVC01053.DAT\r\n F D01054     RVC01054.DAT\r\n F D01055     RVC01055.DAT\r\n"
                  "-F D00102     RVC00102.DAT\r\n-F D00130     RVC00130.DAT\r\n"
                  "+F D00102     $DD_DIR\\RVC00102.DAT\r\n+F D00130     $DD_DIR\\RVC00130.DAT\r\n"
                  " F D00139     RVC00139.DAT\r\n"
                  "-F D00142     RVC00142.DAT\r\n+F D00142     $DD_DIR\\RVC00142.DAT\r\n"
                  " F D00148     RVC00148.DAT\r\n F D00149     RVC00149.DAT\r\n F D01003     RVC01003.DAT\r\n")},
    {.name = "drive_prefix_carried_over",
     .before = {{"control.fle", Lines({"F SORTNT     D:\\APPS\\SORTNOTE.FLE"})}},
     .diff = Diff("@@ -1 +1,58 @@\r\n-F SORTNT     D:\\APPS\\SORTNOTE.FLE\r\n" +
                  Marked('+', Table({"F SORTNT     D:SORTNOTE.FLE"})))},

    // Special bytes, shown as <XX>; a run reads them by its own rules.
    {.name = "nul",
     .before = {{"control.fle", std::string("A\0B\r\n", 5) + Table()}},
     .diff = Diff("@@ -1,4 +1,4 @@\r\n-A<00>B\r\n+AB\r\n" + TableRows(0, 3))},
    {.name = "eof_mark_ends_the_data",
     .before = {{"control.fle", "A\r\n\x1a" "B\r\n" + Table()}},
     .diff = Diff("@@ -1,5 +1,4 @@\r\n A\r\n-<1A>B\r\n" + TableRows(0, 3))},
    {.name = "lone_cr_ends_a_line",
     .before = {{"control.fle", "A ONE\rB TWO\r\n" + Table()}},
     .diff = Diff("@@ -1,4 +1,5 @@\r\n-A ONE<0D>B TWO\r\n+A ONE\r\n+B TWO\r\n" + TableRows(0, 3))},
    {.name = "lf_only_file_is_one_line",
     .before = {{"control.fle", "A ONE\nB TWO\n"}},
     .diff = Diff("@@ -1 +1,60 @@\r\n-A ONE<0A>B TWO<0A>\r\n\\ No CR LF at end of file\r\n"
                  "+A ONE<0A>B TWO<0A>\r\n+\r\n" + Marked('+', Table())),
     .error = LfWarning("control.fle")},
    // An LF inside a file of CR LF lines, or LFs with a CR LF at the end, is
    // no file of LF line ends: no warning.
    {.name = "lf_inside_a_crlf_file_warns_of_nothing",
     .before = {{"control.fle", "A ONE\nA TWO\r\n" + Table()}}},
    {.name = "lf_only_in_upper_case_name_warns_with_that_name",
     .before = {{"CONTROL.FLE", "A\n"}},
     .diff = Diff("@@ -1 +1,60 @@\r\n-A<0A>\r\n\\ No CR LF at end of file\r\n+A<0A>\r\n+\r\n" +
                  Marked('+', Table())),
     .error = LfWarning("control.fle")},
    {.name = "eight_bit_bytes",
     .before = {{"control.fle", "\xc4 LATIN\r\nA KEPT\xe9\r\n" + Table()}},
     .diff = Diff("@@ -1,4 +1,3 @@\r\n-<C4> LATIN\r\n A KEPT<E9>\r\n" + TableRows(0, 2))},
    {.name = "tab_and_angle_bracket",
     .before = {{"control.fle", "A\t<KEPT>  \r\n" + Table()}},
     .diff = Diff("@@ -1,4 +1,4 @@\r\n-A<09><3C>KEPT>  \r\n+A<09><3C>KEPT>\r\n" + TableRows(0, 3))},
    {.name = "last_line_without_cr_lf",
     .before = {{"control.fle", Table() + "A LAST"}},
     .diff = Diff("@@ -1,3 +1,4 @@\r\n+A LAST\r\n" + TableRows(0, 3) + "@@ -56,4 +57,3 @@\r\n" +
                  TableRows(55, 3) + "-A LAST\r\n\\ No CR LF at end of file\r\n")},
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, PrintsWhatARunWouldChangeAndChangesNothing) {
  const CheckCase& c = GetParam();
  ExpectCheck(c.before, c.environment, c.diff, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(Check, BundledExample) {
  TempDir dir;
  const std::string example = ReadWholeFile(CTLSYNC_EXAMPLES "/control.fle");
  PutOldFiles(dir, {{"control.fle", example}});
  const Snapshot unchanged = SnapshotOf(dir);
  const Outcome check = RunProgram(dir.path(), {.arguments = {"--check"}});
  EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
  EXPECT_EQ(SnapshotOf(dir), unchanged);
  const AppliedDiff applied = ApplyUnifiedDiff(check.output, example, kDiffHeader);
  EXPECT_EQ(Visible(applied.bytes), Visible(ReadWholeFile(CTLSYNC_EXAMPLES "/expected/control.fle")));
}

// The check fails as a run fails, with the same report from the same place
// and the same detail, but without the start lines, and on standard error:
// its standard output is the diff's alone. It still writes nothing.
TEST(Check, MissingControlFileIsReportedAsARunReportsIt) {
  TempDir dir;
  PutOldFiles(dir, {{"control.tmp", Lines({"OLD SCRATCH"})}});
  const Snapshot unchanged = SnapshotOf(dir);
  const Outcome check = RunProgram(dir.path(), {.arguments = {"--check"}, .capture_standard_error = true});
  EXPECT_TRUE(check.ExitedWith(53)) << Describe(check);
  EXPECT_EQ(check.output, "");
  EXPECT_EQ(SnapshotOf(dir), unchanged);
  const Detail detail = LastDetailLine(check.error);
  ASSERT_TRUE(detail.found) << Visible(check.error);
  EXPECT_EQ(detail.file, "control.fle");
  EXPECT_EQ(detail.operation, "cannot open");
  EXPECT_TRUE(IsSystemReason(detail.reason, "No such file or directory")) << detail.reason;
  const std::string location = ReportedLocation(detail.before, "", "File not found");
  ASSERT_NE(location, "") << Visible(check.error);
  TempDir empty;
  const Outcome run = RunProgram(empty.path(), {.capture_standard_error = true});
  EXPECT_EQ(ReportedLocation(run.output, kStartLines, "File not found"), location);
  EXPECT_EQ(Visible(run.error), Visible(check.error.substr(detail.before.size())));
  EXPECT_EQ(empty.Entries(), std::vector<std::string>{});
}

TEST(Check, LineTooLongIsReportedAndNoScratchFileIsMade) {
  TempDir dir;
  PutOldFiles(dir, {{"control.fle", Lines({"A FIRST", "P" + std::string(32766, 'x')})}});
  const Snapshot unchanged = SnapshotOf(dir);
  const Outcome check = RunProgram(dir.path(), {.arguments = {"--check"}, .capture_standard_error = true});
  EXPECT_TRUE(check.ExitedWith(5)) << Describe(check);
  EXPECT_EQ(check.output, "");
  const Detail detail = LastDetailLine(check.error);
  EXPECT_NE(ReportedLocation(detail.before, "", "Illegal function call"), "") << Visible(check.error);
  EXPECT_EQ(detail.file + ": " + detail.operation + ": " + detail.reason,
            "control.fle: cannot read: a line is longer than 32,766 bytes");
  EXPECT_EQ(SnapshotOf(dir), unchanged);
}

// Opening the control file for writing meets the refusal the run meets, at
// the same place, but the check makes nothing to find it out.
TEST(Check, ReadOnlyControlFileIsRefusedAsTheRunRefusesIt) {
  if (!Root()) GTEST_SKIP() << "needs root to run as another user, as CI has";
  const Files files = {{"control.fle", Lines({"  A KEPT"})}, {"control.tmp", Lines({"OLD SCRATCH"})}};
  TempDir dir;
  PutOldFiles(dir, files);
  ASSERT_EQ(chown(dir.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(chown(dir.Path("control.tmp").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  ASSERT_EQ(chmod(dir.Path("control.fle").c_str(), 0444), 0);
  MakeOld(dir.path());
  const Snapshot unchanged = SnapshotOf(dir);
  const Outcome check = RunProgram(
      dir.path(), {.arguments = {"--check"}, .capture_standard_error = true, .in_child = BecomeUnprivilegedUser});
  EXPECT_TRUE(check.ExitedWith(75)) << Describe(check);
  EXPECT_EQ(SnapshotOf(dir), unchanged);
  EXPECT_EQ(check.output, "");
  const Detail detail = LastDetailLine(check.error);
  EXPECT_EQ(detail.file + ": " + detail.operation, "control.fle: cannot create");
  EXPECT_TRUE(IsSystemReason(detail.reason, "Permission denied")) << detail.reason;
  const std::string location = ReportedLocation(detail.before, "", "Path/File access error");
  ASSERT_NE(location, "") << Visible(check.error);
  const Outcome run = RunProgram(dir.path(), {.capture_standard_error = true, .in_child = BecomeUnprivilegedUser});
  EXPECT_TRUE(run.ExitedWith(75)) << Describe(run);
  EXPECT_EQ(ReportedLocation(run.output, kStartLines, "Path/File access error"), location)
      << Visible(run.output);
  EXPECT_EQ(Visible(run.error), Visible(check.error.substr(detail.before.size())));
  EXPECT_EQ(dir.Read("control.fle"), files.at("control.fle"));
}

}  // namespace
}  // namespace ctlsync::program
