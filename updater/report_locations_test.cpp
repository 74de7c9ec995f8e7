// Where a run reports each failure: the whole run in process on files in
// memory, a failure given to one file call, and the report lines compared
// whole, message and location. A location names the call site in the passes
// (or the failure report's own close all) by its file, line and column, read
// from the source where the text of the call stands, so that a failure
// reported at another call, or another moment of a block's read or
// write-out, shows, and a call that moves with its text does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "services/memory_files.h"
#include "tests/support/doubles.h"
#include "tests/support/failing_file_system.h"
#include "updater/run_state.h"
#include "updater/updater.h"

namespace ctlsync {
namespace {

using test_support::CapturedConsole;
using test_support::FailingFileSystem;
using test_support::FileCall;
using test_support::ListedEnvironment;
using Fault = test_support::FileFault;

// Files written beside their targets or in place.
enum class Where { kBeside, kInPlace };

std::string Lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// Copied by the first pass and kept by the rewrite pass: 15 bytes with CR LF.
const std::string kKept = "A KEPT RECORD";
const std::string kManyKept = Lines(std::vector<std::string>(40, kKept));  // 600 bytes
// 510 bytes and CR LF: the block ends right after the LF.
const std::string kFillsABlock = Lines({"B" + std::string(509, 'b')});
// A kept line of 600 bytes, which crosses the first block's end.
const std::string kCrossing = Lines({"C" + std::string(599, 'c')});
// Copied as two lines, read back as one: LF, NUL and CR end the first.
const std::string kTooLongInTheRewritePass =
    "A" + std::string(20000, 'x') + "\n" + std::string(1, '\0') + "\r" + "B" + std::string(20000, 'y') + "\r\n";

constexpr std::string_view kStart = "Updating file names in control file ......\r\n\r\n";

// A call site: its source file, from the top of the tree, and the text of
// the call, which stands there once. Its line and columns are read from the
// source, so that the passes can be laid out for their readers.
struct Site {
  std::string_view file;
  std::string_view call;
};

// The call sites of the text-file operations in the passes, and the failure
// report's close all.
constexpr Site kFirstPassOpenForReading = {"updater/update_run.cpp", "OpenForReading(files, kControlFile"};
constexpr Site kFirstPassOpenForWriting = {"updater/update_run.cpp", "OpenForWriting(files, kScratchFile"};
constexpr Site kFirstPassRunPass = {"updater/update_run.cpp", "RunPass(files"};
constexpr Site kFirstPassAtEnd = {"updater/update_run.cpp", "AtEnd(control_file)"};
constexpr Site kFirstPassReadLine = {"updater/update_run.cpp", "ReadLine(control_file)"};
constexpr Site kFirstPassWriteLine = {"updater/update_run.cpp", "WriteReadLine(scratch_file, line)"};
constexpr Site kFirstPassCloseAll = {"updater/update_run.cpp", "CloseAll(files)"};
constexpr Site kRewriteOpenForReading = {"updater/rewrite_pass.cpp", "OpenForReading(files, kScratchFile"};
constexpr Site kRewriteOpenForWriting = {"updater/rewrite_pass.cpp", "OpenForWriting(files, kControlFile"};
constexpr Site kRewriteRunPass = {"updater/rewrite_pass.cpp", "RunPass(files"};
constexpr Site kRewriteAtEnd = {"updater/rewrite_pass.cpp", "AtEnd(scratch_file)"};
constexpr Site kRewriteReadLine = {"updater/rewrite_pass.cpp", "ReadLine(scratch_file)"};
constexpr Site kRewriteWriteLine = {"updater/rewrite_pass.cpp", "WriteReadLine(control_file, trimmed)"};
constexpr Site kRewriteTableWriteLine = {"updater/rewrite_pass.cpp", "WriteLine(control_file, {RecordHead("};
constexpr Site kRewriteCloseAll = {"updater/rewrite_pass.cpp", "CloseAll(files)"};
constexpr Site kFailureReportCloseAll = {"services/run_end.cpp", "Location::current()"};

// The first four digits of a location: its file's name folded.
std::string_view FileDigits(std::string_view file) {
  if (file == "updater/update_run.cpp") return "D59F";
  if (file == "updater/rewrite_pass.cpp") return "3C23";
  if (file == "services/run_end.cpp") return "708F";
  ADD_FAILURE() << "no digits for " << file;
  return "????";
}

std::string SourceText(std::string_view file) {
  const std::string path = std::string(CTLSYNC_SOURCE_DIRECTORY) + "/" + std::string(file);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a call stands in a source: its line, and the columns of its first
// character and of its opening parenthesis (the first in its text).
struct Place {
  unsigned line = 0;
  unsigned first_column = 0;
  unsigned parenthesis_column = 0;
};

Place PlaceIn(std::string_view source, std::size_t at, std::string_view call) {
  const std::size_t line_start = source.rfind('\n', at) + 1;  // 0 on the first line
  Place place;
  place.line = static_cast<unsigned>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  place.first_column = static_cast<unsigned>(at - line_start) + 1;
  place.parenthesis_column = place.first_column + static_cast<unsigned>(call.find('('));
  return place;
}

Place PlaceOf(const Site& site) {
  const std::string source = SourceText(site.file);
  const std::size_t at = source.find(site.call);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no call " << site.call << " in " << site.file;
    return {};
  }
  EXPECT_EQ(source.find(site.call, at + 1), std::string::npos)
      << site.call << " stands more than once in " << site.file << ": give more of its text";
  return PlaceIn(source, at, site.call);
}

// Which column a call's location names in this build: GCC's is that of the
// call's opening parenthesis, clang's that of its first character.
Location Here(const Location& location = Location::current()) { return location; }
const Location kHere = Here();

// Where kHere's call of Here stands, from this file's own text.
Place PlaceOfHere() {
  const std::string source = SourceText("updater/report_locations_test.cpp");
  std::size_t line_start = 0;
  for (unsigned line = 1; line < kHere.line() && line_start != std::string::npos; ++line)
    line_start = source.find('\n', line_start) + 1;
  const std::size_t at = source.find("Here(", line_start);
  EXPECT_LT(at, source.find('\n', line_start)) << "no call of Here on line " << kHere.line();
  return PlaceIn(source, at, "Here(");
}

// The last four digits of the location of `line` and `column`.
std::string LineAndColumnDigits(unsigned line, unsigned column) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", (line * 64 + column) & 0xFFFFu);
  return digits;
}

std::string LocationOf(const Site& site) {
  const Place place = PlaceOf(site);
  const unsigned column =
      kHere.column() == PlaceOfHere().parenthesis_column ? place.parenthesis_column : place.first_column;
  return std::string(FileDigits(site.file)) + ":" + LineAndColumnDigits(place.line, column);
}

std::string Report(std::string_view message, const Site& site) {
  return "\r\n" + std::string(message) + " in module CTLSYNC  at address " + LocationOf(site) + "\r\n";
}

struct Case {
  const char* name;
  std::string control;  // "control.fle"; none when empty
  std::vector<Fault> faults;
  std::string report;  // what follows the start lines
  Where where = Where::kBeside;
};

std::vector<Case> Cases() {
  return {
      {"no control file", "", {}, Report("File not found", kFirstPassOpenForReading)},
      {"control.tmp refused", kManyKept, {{FileCall::kOpenForWriting, kScratchFile}},
       Report("Path/File access error", kFirstPassOpenForWriting)},
      {"the first block of control.fle unreadable", kManyKept, {{FileCall::kRead, kControlFile}},
       Report("Path/File access error", kFirstPassAtEnd)},
      {"control.fle's second block, read for the rest of a line, unreadable", kCrossing,
       {{FileCall::kRead, kControlFile, 2}}, Report("Path/File access error", kFirstPassReadLine)},
      {"control.fle's second block, read for the LF after a CR that ends the first, unreadable",
       std::string(511, 'D') + "\r\n" + Lines({kKept}), {{FileCall::kRead, kControlFile, 2}},
       Report("Path/File access error", kFirstPassReadLine)},
      {"control.fle's second block, read by the end test after a line that ends the first, unreadable",
       kFillsABlock + kManyKept, {{FileCall::kRead, kControlFile, 2}},
       Report("Path/File access error", kFirstPassAtEnd)},
      {"nothing after an end-of-file mark is read", kManyKept + "\x1A" + kManyKept,
       {{FileCall::kRead, kControlFile, 3}}, ""},
      {"a line too long in the first pass", "A" + std::string(40000, 'x') + "\r\n", {},
       Report("Illegal function call", kFirstPassReadLine)},
      {"disk full under the first pass's write line", kManyKept, {{FileCall::kWrite, kScratchFile, 1, kDiskFull}},
       Report("Disk full", kFirstPassWriteLine)},
      {"disk full at the first pass's close", Lines({kKept}), {{FileCall::kWrite, kScratchFile, 1, kDiskFull}},
       Report("Disk full", kFirstPassCloseAll)},
      {"a full block is written out only when another byte comes", kFillsABlock + Lines({"F OLDNAM     OLD.DAT"}),
       {{FileCall::kWrite, kScratchFile, 1, kDiskFull}}, Report("Disk full", kFirstPassCloseAll)},
      {"control.tmp not put in place", kManyKept, {{FileCall::kCommit, kScratchFile}},
       Report("Path/File access error", kFirstPassCloseAll)},
      {"control.tmp not opened for reading", kManyKept, {{FileCall::kOpenForReading, kScratchFile}},
       Report("Path/File access error", kRewriteOpenForReading)},
      {"control.fle refused for writing", kManyKept, {{FileCall::kOpenForWriting, kControlFile}},
       Report("Path/File access error", kRewriteOpenForWriting)},
      {"the first block of control.tmp unreadable", kManyKept, {{FileCall::kRead, kScratchFile}},
       Report("Path/File access error", kRewriteAtEnd)},
      {"control.tmp's second block, read for the rest of a line, unreadable", kCrossing,
       {{FileCall::kRead, kScratchFile, 2}}, Report("Path/File access error", kRewriteReadLine)},
      {"a line too long in the rewrite pass", kTooLongInTheRewritePass, {},
       Report("Illegal function call", kRewriteReadLine)},
      {"disk full under the rewrite pass's write line of a kept record", kManyKept,
       {{FileCall::kWrite, kControlFile, 1, kDiskFull}}, Report("Disk full", kRewriteWriteLine)},
      {"disk full under the write line of a table row", Lines({kKept}), {{FileCall::kWrite, kControlFile, 1, kDiskFull}},
       Report("Disk full", kRewriteTableWriteLine)},
      {"kept records that fill a block are written out by the first table row", kFillsABlock,
       {{FileCall::kWrite, kControlFile, 1, kDiskFull}}, Report("Disk full", kRewriteTableWriteLine)},
      {"disk full at the rewrite pass's close", Lines({kKept}), {{FileCall::kWrite, kControlFile, 4, kDiskFull}},
       Report("Disk full", kRewriteCloseAll)},
      {"control.fle not put in place", kManyKept, {{FileCall::kCommit, kControlFile}},
       Report("Path/File access error", kRewriteCloseAll)},
      {"a close that fails after a failure", kManyKept,
       {{FileCall::kWrite, kScratchFile, 1, kDiskFull}, {FileCall::kCloseReading, kControlFile}},
       Report("Disk full", kFirstPassWriteLine) + Report("Path/File access error", kFailureReportCloseAll)},
      // Written in place: the lines are counted first, through a second
      // handle of the file being read, and the room for them is made sure of
      // before the pass writes its first line.
      {"the second handle of control.fle refused", kManyKept, {{FileCall::kOpenForReading, kControlFile, 2}},
       Report("Path/File access error", kFirstPassRunPass), Where::kInPlace},
      {"the count's first block of control.fle unreadable", kManyKept, {{FileCall::kRead, kControlFile, 1}},
       Report("Path/File access error", kFirstPassAtEnd), Where::kInPlace},
      {"no room for control.tmp", kManyKept, {{FileCall::kReserve, kScratchFile, 1, kDiskFull}},
       Report("Disk full", kFirstPassRunPass), Where::kInPlace},
      {"the second handle of control.tmp refused", kManyKept, {{FileCall::kOpenForReading, kScratchFile, 2}},
       Report("Path/File access error", kRewriteRunPass), Where::kInPlace},
      {"no room for control.fle's kept records", kManyKept, {{FileCall::kReserve, kControlFile, 1, kDiskFull}},
       Report("Disk full", kRewriteRunPass), Where::kInPlace},
      {"no room for control.fle's table", Lines({kKept}), {{FileCall::kReserve, kControlFile, 1, kDiskFull}},
       Report("Disk full", kRewriteRunPass), Where::kInPlace},
      {"disk full at the rewrite pass's close in place", Lines({kKept}), {{FileCall::kWrite, kControlFile, 4, kDiskFull}},
       Report("Disk full", kRewriteCloseAll), Where::kInPlace},
  };
}

TEST(ReportLocations, EachFailureIsReportedAtItsCallSite) {
  const Place here = PlaceOfHere();
  ASSERT_TRUE(kHere.column() == here.first_column || kHere.column() == here.parenthesis_column) << kHere.column();
  ASSERT_EQ(FormatLocation(kHere).substr(5), LineAndColumnDigits(kHere.line(), kHere.column()));
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem memory;
    if (!c.control.empty()) memory.Files()[std::string(kControlFile)] = c.control;
    FailingFileSystem files(memory, c.faults, c.where == Where::kInPlace);
    CapturedConsole console;
    ListedEnvironment environment;
    RunServices services({files, console, environment});
    RunUpdater(services, StartLines::kShown);
    EXPECT_EQ(console.Output(), std::string(kStart) + c.report);
  }
}

}  // namespace
}  // namespace ctlsync
