// Whole runs of the updater: files in, files and standard output out, exit
// status. Each case starts from its files in a fresh directory and names
// every file the directory must hold afterwards, byte for byte, so that a
// temporary file left behind fails it as well. Portable: the same cases run
// against the Windows build (see tests/program_run.h).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

using Files = std::map<std::string, std::string>;

struct RunCase {
  const char* name = "";
  Files before = {};
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};
  Files after = {};
  std::string output = std::string(kStartLines);
  std::string error = {};  // standard error: a refusal's line, a warning
  int status = 0;
};

// GoogleTest finds this overload through the argument's namespace and uses it when it prints a
// parameter. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

// The names come out in the map's sorted order. ExpectRun compares them with the directory's
// entries as a vector, so order counts as well as content.
std::vector<std::string> Names(const Files& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// Runs the program over `before` and checks everything it left.
void ExpectRun(const RunCase& c) {
  // Every call gets its own directory, so nothing an earlier run wrote, such as a scratch file,
  // can reach this one.
  TempDir dir;
  for (const auto& [name, bytes] : c.before) dir.Write(name, bytes);
  // Standard output is captured because Invocation::standard_output keeps its default of -1;
  // standard error has to be asked for. Capturing both means that an unexpected message, a
  // sanitizer's report for instance, fails the case.
  const Outcome outcome = RunProgram(
      dir.path(), {.arguments = c.arguments, .environment = c.environment, .capture_standard_error = true});
  // The status and both streams are checked without stopping, so one failing run shows all of its
  // differences at once.
  EXPECT_TRUE(outcome.ExitedWith(c.status)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(c.output)) << "standard output";
  EXPECT_EQ(Visible(outcome.error), Visible(c.error)) << "standard error";
  // This one stops the check: the loop below reads each expected file, which makes sense only when
  // exactly those files are there.
  ASSERT_EQ(dir.Entries(), Names(c.after));
  for (const auto& [name, bytes] : c.after)
    EXPECT_EQ(Visible(dir.Read(name)), Visible(bytes)) << name;
}

// The control file's lines for the cases; each case's expectations are
// written out from the rules.
const std::string kDdDirRows[] = {"F D00102     $DD_DIR\\RVC00102.DAT",
                                  "F D00130     $DD_DIR\\RVC00130.DAT",
                                  "F D00142     $DD_DIR\\RVC00142.DAT"};
// 26 bytes: the "C", ten blanks and the fifteen characters of "B0000 0000 0000". The near misses
// in the cases vary this: substr(0, 25) cuts the last zero and the record is kept, while the full
// text with " MORE" or "1" after it is still dropped.
const std::string kDroppedC = "C" + std::string(10, ' ') + "B0000 0000 0000";

// A kept record of `length` bytes: "P" and then x's.
std::string LongLine(std::size_t length) {
  // `length` must be at least 1, since front() needs a character to replace. The capital P gets
  // the record past the filter that keeps only A to Z; a line of x's alone would be dropped from
  // the control file.
  std::string line(length, 'x');
  line.front() = 'P';
  return line;
}

const RunCase kCases[] = {
    // The start lines and DD_DIR.
    {.name = "dd_dir_unset",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},
    {.name = "dd_dir_empty",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .environment = {"DD_DIR="},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},
    {.name = "dd_dir_set",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .environment = {"COBDIR=C:\\COBOL", "DD_DIR=/srv/appdata", "PATHS=C:\\APPS"},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table({kDdDirRows[0], kDdDirRows[1], kDdDirRows[2]})},
               {"control.tmp", Lines({"A KEPT"})}},
     .output = std::string(kStartLinesWithDdDir)},
    {.name = "dd_dir_set_to_a_blank",
     .before = {{"control.fle", ""}},
     .environment = {"DD_DIR= "},
     .after = {{"control.fle", Table({kDdDirRows[0], kDdDirRows[1], kDdDirRows[2]})},
               {"control.tmp", ""}},
     .output = std::string(kStartLinesWithDdDir)},
    {.name = "dd_dir_in_lower_case_only",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .environment = {"dd_dir=/srv/appdata"},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},
    {.name = "dd_dir_only_as_the_start_of_longer_names",
     .before = {{"control.fle", Lines({"A KEPT"})}},
     .environment = {"DD_DIRECTORY=/srv/appdata", "DD_DIR_=x", "XDD_DIR=y"},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},

    // Arguments that are none of the options are refused, and nothing is
    // run: a file-rewriting tool does not guess (tests/options_test.cpp has
    // the options and the refusal's line on standard error).
    {.name = "arguments_that_are_no_options_are_refused",
     .before = {{"control.fle", Lines({"  A KEPT"})}},
     .arguments = {"/+T", "--verbose", "--CHECK", "--check=yes", "-v", "", "control.fle"},
     .after = {{"control.fle", Lines({"  A KEPT"})}},
     .output = "",
     .error = TextLines({"ctlsync: unknown argument \"/+T\"; ctlsync --help lists the options"}),
     .status = 2},

    // The first pass: what is copied to the scratch file, and the capture.
    {.name = "empty_control_file",
     .before = {{"control.fle", ""}},
     .after = {{"control.fle", Table()}, {"control.tmp", ""}}},
    {.name = "copies_every_line_not_beginning_with_F_unchanged",
     .before = {{"control.fle", Lines({"C LINE WITH TRAILING BLANKS   ", "", "F", "F OLDNAM     OLD.DAT",
                                       "  P INDENTED", "fx lower case", "Z LAST"})}},
     .after = {{"control.fle", Lines({"C LINE WITH TRAILING BLANKS", "P INDENTED", "Z LAST"}) + Table()},
               {"control.tmp", Lines({"C LINE WITH TRAILING BLANKS   ", "", "  P INDENTED",
                                      "fx lower case", "Z LAST"})}}},
    {.name = "captures_the_drive_of_each_drive_kept_file",
     .before = {{"control.fle", Lines({"F QDETIN     A:QDETSINP", "F QDETOT     B:QDETSOUT",
                                       "F QSAVEO     C:QSAVEOUT", "F QUOOUT     E:QUOOUT",
                                       "F SORTNT     G:SORTNOTE.FLE"})}},
     .after = {{"control.fle", Table({"F QDETIN     A:QDETSINP", "F QDETOT     B:QDETSOUT",
                                      "F QSAVEO     C:QSAVEOUT", "F QUOOUT     E:QUOOUT",
                                      "F SORTNT     G:SORTNOTE.FLE"})},
               {"control.tmp", ""}}},
    {.name = "record_without_colon_captures_nothing",
     .before = {{"control.fle", Lines({"F QDETIN     QDETSINP"})}},
     .after = {{"control.fle", Table()}, {"control.tmp", ""}}},
    {.name = "last_capture_wins_and_a_later_record_without_colon_keeps_it",
     .before = {{"control.fle", Lines({"F QDETIN     D:QDETSINP", "A BETWEEN", "F QDETIN     E:QDETSINP",
                                       "F QDETIN     QDETSINP"})}},
     .after = {{"control.fle", Lines({"A BETWEEN"}) + Table({"F QDETIN     E:QDETSINP"})},
               {"control.tmp", Lines({"A BETWEEN"})}}},
    {.name = "colon_in_a_remark_captures_columns_14_and_15",
     .before = {{"control.fle", Lines({"F QDETIN     QDETSINP   moved: see notes"})}},
     .after = {{"control.fle", Table({"F QDETIN     QDQDETSINP"})}, {"control.tmp", ""}}},
    {.name = "nine_character_record_captures_the_empty_prefix_last",
     .before = {{"control.fle", Lines({"F QDETIN     D:QDETSINP", "F QDETIN:"})}},
     .after = {{"control.fle", Table()}, {"control.tmp", ""}}},
    {.name = "fourteen_character_record_captures_one_character",
     .before = {{"control.fle", Lines({"F QDETOT:    X"})}},
     .after = {{"control.fle", Table({"F QDETOT     XQDETSOUT"})}, {"control.tmp", ""}}},
    {.name = "longer_logical_name_still_matches_the_head",
     .before = {{"control.fle", Lines({"F QSAVEOX    D:QSAVEOUT"})}},
     .after = {{"control.fle", Table({"F QSAVEO     D:QSAVEOUT"})}, {"control.tmp", ""}}},
    // The head is compared over all its eight characters: a record that
    // differs from one only in the last is no drive-kept file's.
    {.name = "head_differing_in_its_eighth_character_captures_nothing",
     .before = {{"control.fle", Lines({"F QDETIX     D:QDETSINP", "F QSAVEX     E:QSAVEOUT"})}},
     .after = {{"control.fle", Table()}, {"control.tmp", ""}}},
    {.name = "path_keeps_only_its_drive",
     .before = {{"control.fle", Lines({"F SORTNT     D:\\APPS\\SORT\\SORTNOTE.FLE"})}},
     .after = {{"control.fle", Table({"F SORTNT     D:SORTNOTE.FLE"})}, {"control.tmp", ""}}},
    {.name = "lower_case_head_captures_nothing",
     .before = {{"control.fle", Lines({"f QDETIN     D:QDETSINP", "F qdetin     E:QDETSINP"})}},
     .after = {{"control.fle", Table()}, {"control.tmp", Lines({"f QDETIN     D:QDETSINP"})}}},
    {.name = "blank_led_record_captures_nothing_and_is_written_back",
     .before = {{"control.fle", Lines({" F QUOOUT     D:QUOOUT", "A AFTER"})}},
     .after = {{"control.fle", Lines({"F QUOOUT     D:QUOOUT", "A AFTER"}) + Table()},
               {"control.tmp", Lines({" F QUOOUT     D:QUOOUT", "A AFTER"})}}},

    // The rewrite pass: the file assignments, trims, the C record, the filter.
    {.name = "old_and_unknown_file_assignments_are_replaced_by_the_table",
     .before = {{"control.fle", Lines({"F OLDNAM     OLD.DAT", "F AREAFL     OTHER.FLE", "A KEPT",
                                       "F LETOUT     C:LETOUT.DAT", "F D00102     X:\\DATA\\RVC00102.DAT"})}},
     .after = {{"control.fle", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},
    {.name = "trims_blanks_and_nothing_else",
     .before = {{"control.fle", Lines({"   A  two  words   ", "      ", "\tB TAB FIRST", "B TAB LAST\t ",
                                       "  \t C AFTER BLANKS AND TAB"})}},
     .after = {{"control.fle", Lines({"A  two  words", "B TAB LAST\t"}) + Table()},
               {"control.tmp", Lines({"   A  two  words   ", "      ", "\tB TAB FIRST", "B TAB LAST\t ",
                                      "  \t C AFTER BLANKS AND TAB"})}}},
    {.name = "dropped_c_record_and_its_near_misses",
     .before = {{"control.fle",
                 Lines({kDroppedC, "   " + kDroppedC + "   ", kDroppedC + " MORE", kDroppedC + "1",
                        "C          B0000 0000 0001", "C          B0000", kDroppedC.substr(0, 25),
                        "C         B0000 0000 0000", "C           B0000 0000 0000",
                        "c          B0000 0000 0000"})}},
     .after = {{"control.fle", Lines({"C          B0000 0000 0001", "C          B0000",
                                      "C          B0000 0000 000", "C         B0000 0000 0000",
                                      "C           B0000 0000 0000"}) +
                                   Table()},
               {"control.tmp",
                Lines({kDroppedC, "   " + kDroppedC + "   ", kDroppedC + " MORE", kDroppedC + "1",
                       "C          B0000 0000 0001", "C          B0000", "C          B0000 0000 000",
                       "C         B0000 0000 0000", "C           B0000 0000 0000",
                       "c          B0000 0000 0000"})}}},
    {.name = "record_kind_filter_keeps_A_to_Z_only",
     .before = {{"control.fle", Lines({"@ AT", "A", "M MIDDLE", "Z", "[ BRACKET", "` GRAVE", "a lower",
                                       "z lower", "{ BRACE", "~ TILDE", "\x7f" "DEL", "0 DIGIT", "9",
                                       "! BANG", "\x01 CONTROL", "\x80 HIGH", "\xc4 LATIN", "\xff HIGH"})}},
     .after = {{"control.fle", Lines({"A", "M MIDDLE", "Z"}) + Table()},
               {"control.tmp", Lines({"@ AT", "A", "M MIDDLE", "Z", "[ BRACKET", "` GRAVE", "a lower",
                                      "z lower", "{ BRACE", "~ TILDE", "\x7f" "DEL", "0 DIGIT", "9",
                                      "! BANG", "\x01 CONTROL", "\x80 HIGH", "\xc4 LATIN", "\xff HIGH"})}}},

    // The files and their names.
    {.name = "old_scratch_file_is_replaced_whole",
     .before = {{"control.fle", Lines({"A NEW"})},
                {"control.tmp", Lines({"OLD ONE", "OLD TWO", LongLine(2000), "OLD FOUR"})}},
     .after = {{"control.fle", Lines({"A NEW"}) + Table()}, {"control.tmp", Lines({"A NEW"})}}},
    {.name = "upper_case_dos_names_are_kept",
     .before = {{"CONTROL.FLE", Lines({"A KEPT", "F QDETIN     D:QDETSINP"})},
                {"CONTROL.TMP", Lines({"OLD"})}},
     .after = {{"CONTROL.FLE", Lines({"A KEPT"}) + Table({"F QDETIN     D:QDETSINP"})},
               {"CONTROL.TMP", Lines({"A KEPT"})}}},
    {.name = "upper_case_control_file_gets_a_lower_case_scratch_file",
     .before = {{"CONTROL.FLE", Lines({"A KEPT"})}},
     .after = {{"CONTROL.FLE", Lines({"A KEPT"}) + Table()}, {"control.tmp", Lines({"A KEPT"})}}},
    {.name = "mixed_case_names_are_kept",
     .before = {{"Control.Fle", Lines({"A KEPT"})}, {"Control.tmp", ""}},
     .after = {{"Control.Fle", Lines({"A KEPT"}) + Table()}, {"Control.tmp", Lines({"A KEPT"})}}},

    // The byte rules of the text files, end to end.
    // Read back from the scratch file, the line's last LF carries the CR of
    // its CR LF into the line, and the LF after it follows: the control file
    // gets the line with one more CR LF inside.
    {.name = "lf_alone_keeps_one_line",
     .before = {{"control.fle", "A ONE\nF QDETIN     D:QDETSINP\nB THREE\n"}},
     .after = {{"control.fle", "A ONE\nF QDETIN     D:QDETSINP\nB THREE\n\r\n\r\n" + Table()},
               {"control.tmp", "A ONE\nF QDETIN     D:QDETSINP\nB THREE\n\r\n"}},
     .error = LfWarning("control.fle")},
    {.name = "cr_alone_ends_a_line_and_the_last_needs_no_terminator",
     .before = {{"control.fle", "A ONE\rF QDETIN     D:QDETSINP\rB THREE"}},
     .after = {{"control.fle", Lines({"A ONE", "B THREE"}) + Table({"F QDETIN     D:QDETSINP"})},
               {"control.tmp", Lines({"A ONE", "B THREE"})}}},
    {.name = "lf_carries_a_cr_into_the_line",
     .before = {{"control.fle", "A\n\rB\r\n"}},
     .after = {{"control.fle", "A\n\rB\r\n" + Table()}, {"control.tmp", "A\n\rB\r\n"}}},
    {.name = "cr_cr_lf_gives_an_empty_line",
     .before = {{"control.fle", "A\r\r\nB\r\n"}},
     .after = {{"control.fle", Lines({"A", "B"}) + Table()}, {"control.tmp", Lines({"A", "", "B"})}}},
    {.name = "lf_after_cr_lf_begins_the_next_line",
     .before = {{"control.fle", "A\r\n\nB\r\n"}},
     .after = {{"control.fle", Lines({"A"}) + Table()}, {"control.tmp", Lines({"A", "\nB"})}}},
    // The NUL after the last CR LF is a byte all the same: it begins a last,
    // empty line.
    {.name = "nul_is_dropped",
     .before = {{"control.fle", std::string("A\0B\r\nF QDE\0TIN     D:QDETSINP\r\n\0", 32)}},
     .after = {{"control.fle", Lines({"AB"}) + Table({"F QDETIN     D:QDETSINP"})},
               {"control.tmp", Lines({"AB", ""})}}},
    {.name = "eof_mark_ends_the_data",
     .before = {{"control.fle", "A\r\n\x1a" "B\r\nF QDETIN     D:QDETSINP\r\n"}},
     .after = {{"control.fle", Lines({"A"}) + Table()}, {"control.tmp", Lines({"A"})}}},
    {.name = "eof_mark_inside_a_line_ends_it",
     .before = {{"control.fle", "A ONE\x1a\r\nB\r\n"}},
     .after = {{"control.fle", Lines({"A ONE"}) + Table()}, {"control.tmp", Lines({"A ONE"})}}},
    {.name = "long_lines_are_kept_whole",
     .before = {{"control.fle", Lines({LongLine(300), "  " + LongLine(32764)})}},
     .after = {{"control.fle", Lines({LongLine(300), LongLine(32764)}) + Table()},
               {"control.tmp", Lines({LongLine(300), "  " + LongLine(32764)})}}},
};

// The fixture holds no state, because ExpectRun sets up all that a case needs. The prefix given at
// the instantiation makes its suite "Cases/WholeRun", apart from the plain tests of suite WholeRun
// further down.
class WholeRun : public testing::TestWithParam<RunCase> {};

TEST_P(WholeRun, LeavesExactlyTheExpectedFilesAndOutput) { ExpectRun(GetParam()); }

// The function names each test after its case instead of its index, so that one can be picked by a
// filter, for example one ending in "/dd_dir_unset", and inserting a case does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Cases, WholeRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Builds the input and both expected files side by side, one record at a time, so that a record
// lost, doubled or moved anywhere in a long file shows up. Of the 5000 records, 500 are old file
// assignments, 500 have blanks to trim and 4000 pass unchanged.
TEST(WholeRun, FiveThousandLines) {
  std::string control, scratch, kept;
  for (int i = 1; i <= 5000; ++i) {
    const std::string number = std::to_string(i);
    if (i % 10 == 0) {
      // Numbers 10, 20 and so on go into the input alone: the first pass leaves such a record out
      // of the scratch file, so it cannot reach the new control file either.
      control += "F OLD" + number + "     OLD" + number + ".DAT\r\n";
    } else if (i % 10 == 5) {
      // Numbers 5, 15 and so on show where trimming happens: the scratch file keeps the blanks on
      // both sides, and only the rewritten control file loses them.
      control += "  P PARAMETER " + number + "  \r\n";
      scratch += "  P PARAMETER " + number + "  \r\n";
      kept += "P PARAMETER " + number + "\r\n";
    } else {
      control += "A RECORD " + number + "\r\n";
      scratch += "A RECORD " + number + "\r\n";
      kept += "A RECORD " + number + "\r\n";
    }
  }
  // The only drive to capture stands in the very last record, behind all the others, so the K: in
  // the expected table proves that the first pass read the file to its end.
  control += "F SORTNT     K:SORTNOTE.FLE\r\n";
  ExpectRun({.name = "5000",
             .before = {{"control.fle", control}},
             .after = {{"control.fle", kept + Table({"F SORTNT     K:SORTNOTE.FLE"})},
                       {"control.tmp", scratch}}});
}

// Run again on its own output, with the same DD_DIR, the updater writes the
// same control file; the scratch file then holds the kept records.
TEST(WholeRun, IsIdempotent) {
  // Mixes the rules in one file: a record to trim, one drive before a plain name and one before a
  // path, an assignment without a colon, and three records that the rewrite drops, namely the C
  // record, the empty line and the lower-case "rem".
  const std::string control =
      Lines({"  A APPLICATION  APPUNO  ", "F QDETIN     D:QDETSINP", "B BATCH 0001", "F SORTNT     E:\\TMP\\SORT.FLE",
             kDroppedC, "", "rem a comment", "F QUOOUT     QUOOUT", "Z END"});
  // Only the drive of E:\TMP\SORT.FLE survives, joined to the table's own file name. QUOOUT has no
  // colon, so nothing is captured for it and its row is not among those listed here.
  const std::string written = Lines({"A APPLICATION  APPUNO", "B BATCH 0001", "Z END"}) +
                              Table({"F QDETIN     D:QDETSINP", "F SORTNT     E:SORTNOTE.FLE",
                                     kDdDirRows[0], kDdDirRows[1], kDdDirRows[2]});
  // The value itself does not appear in the expected rows, which hold the literal text $DD_DIR;
  // what counts is that the variable is set.
  const std::vector<std::string> environment = {"DD_DIR=C:\\DATA"};
  // Nine records go in and six reach the scratch file, untrimmed, because the three file
  // assignments are left out. Three of those six are then kept in the control file.
  ExpectRun({.name = "first",
             .before = {{"control.fle", control}},
             .environment = environment,
             .after = {{"control.fle", written},
                       {"control.tmp", Lines({"  A APPLICATION  APPUNO  ", "B BATCH 0001", kDroppedC, "",
                                              "rem a comment", "Z END"})}},
             .output = std::string(kStartLinesWithDdDir)});
  // The input is now the first run's result. Its table rows are file assignments too, so they are
  // taken out and written again, and the drives D: and E: must be captured from those very rows.
  // The scratch file shrinks to the three kept records, already trimmed.
  ExpectRun({.name = "again",
             .before = {{"control.fle", written}},
             .environment = environment,
             .after = {{"control.fle", written},
                       {"control.tmp", Lines({"A APPLICATION  APPUNO", "B BATCH 0001", "Z END"})}},
             .output = std::string(kStartLinesWithDdDir)});
}

// The bundled example and the control file the updater must make of it.
TEST(WholeRun, BundledExample) {
  TempDir dir;
  // The updater rewrites its control file in place, so it works on a copy and the example stays as
  // it is for the next run. CTLSYNC_EXAMPLES must be a string literal, since the path is joined to
  // it at compile time.
  dir.Write("control.fle", ReadWholeFile(CTLSYNC_EXAMPLES "/control.fle"));
  // An empty Invocation gives no arguments and no DD_DIR, which is why the plain start lines are
  // expected below.
  const Outcome outcome = RunProgram(dir.path(), {});
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(outcome.output, kStartLines);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  // Both sides go through Visible, so they are compared in the same form and a difference in
  // control characters can be read in the failure message.
  EXPECT_EQ(Visible(dir.Read("control.fle")),
            Visible(ReadWholeFile(CTLSYNC_EXAMPLES "/expected/control.fle")));
}

// ---- Failed runs ------------------------------------------------------------

struct FailedRun {
  Outcome outcome;
  std::string location;  // "" when the output does not match the report
  Detail detail;         // the detail line on standard error
};

// Standard output holds the start lines and the report, byte for byte as
// ever; standard error the detail line alone.
FailedRun RunToFailure(const TempDir& dir, const std::vector<std::string>& environment,
                       std::string_view start_lines, std::string_view message) {
  FailedRun run{RunProgram(dir.path(), {.environment = environment, .capture_standard_error = true}), "", {}};
  run.location = ReportedLocation(run.outcome.output, start_lines, message);
  run.detail = LastDetailLine(run.outcome.error);
  EXPECT_TRUE(run.detail.found && run.detail.before.empty()) << Visible(run.outcome.error);
  return run;
}

TEST(FailedRun, MissingControlFileIsReportedAndNothingIsCreated) {
  TempDir dir;
  const FailedRun run = RunToFailure(dir, {}, kStartLines, "File not found");
  EXPECT_TRUE(run.outcome.ExitedWith(53)) << Describe(run.outcome);
  EXPECT_NE(run.location, "") << Visible(run.outcome.output);
  EXPECT_EQ(run.detail.file + ": " + run.detail.operation, "control.fle: cannot open");
  EXPECT_TRUE(IsSystemReason(run.detail.reason, "No such file or directory")) << run.detail.reason;
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

// The same failure with something to lose: the scratch file of an earlier run must survive with
// its old bytes. Setting DD_DIR also shows that the longer start lines come out before the error.
TEST(FailedRun, MissingControlFileWithDdDirSetLeavesTheOldScratchFile) {
  TempDir dir;
  dir.Write("control.tmp", Lines({"OLD SCRATCH"}));
  const FailedRun run = RunToFailure(dir, {"DD_DIR=/srv"}, kStartLinesWithDdDir, "File not found");
  EXPECT_TRUE(run.outcome.ExitedWith(53)) << Describe(run.outcome);
  EXPECT_NE(run.location, "") << Visible(run.outcome.output);
  // Files() is compared as a map, so one check covers both the names and the contents.
  EXPECT_EQ(dir.Files(), (Files{{"control.tmp", Lines({"OLD SCRATCH"})}}));
}

TEST(FailedRun, LineOfMoreThan32766BytesIsAnIllegalFunctionCall) {
  TempDir dir;
  const std::string control = Lines({"A FIRST", LongLine(32767), "B LAST"});
  dir.Write("control.fle", control);
  const FailedRun run = RunToFailure(dir, {}, kStartLines, "Illegal function call");
  EXPECT_TRUE(run.outcome.ExitedWith(5)) << Describe(run.outcome);
  EXPECT_NE(run.location, "") << Visible(run.outcome.output);
  EXPECT_EQ(run.detail.file + ": " + run.detail.operation + ": " + run.detail.reason,
            "control.fle: cannot read: a line is longer than 32,766 bytes");
  EXPECT_EQ(dir.Files(), (Files{{"control.fle", control}}));
}

// The location in a report must depend on the place that failed and not on the run. Two runs fail
// at the same place under different environments, and a third fails at another place with another
// message.
TEST(FailedRun, LocationIsFixedPerCallSite) {
  TempDir missing;
  const FailedRun first = RunToFailure(missing, {}, kStartLines, "File not found");
  // The directory can be used again because a failed run leaves it empty, so the control file is
  // missing this time too.
  const FailedRun second = RunToFailure(missing, {"DD_DIR=x"}, kStartLinesWithDdDir, "File not found");
  TempDir too_long;
  // Well over the limit and without a line end, so the length alone has to trigger the error.
  too_long.Write("control.fle", LongLine(40000));
  const FailedRun elsewhere = RunToFailure(too_long, {}, kStartLines, "Illegal function call");
  // Two empty locations would be equal and the next check would pass without proving anything, so
  // the test stops here if no location was found.
  ASSERT_NE(first.location, "") << Visible(first.outcome.output);
  EXPECT_EQ(second.location, first.location) << Visible(second.outcome.output);
  // Needed for the same reason: an empty location would differ from the first one and satisfy the
  // last check by accident.
  ASSERT_NE(elsewhere.location, "") << Visible(elsewhere.outcome.output);
  EXPECT_NE(elsewhere.location, first.location);
}

}  // namespace
}  // namespace ctlsync::program
