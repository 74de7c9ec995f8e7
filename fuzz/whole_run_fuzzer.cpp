// Fuzz target: a whole run of the updater over an arbitrary control file,
// with the real services on files held in memory. The first input byte
// chooses whether DD_DIR is set; the rest is "control.fle". The run must end
// normally, or with "Illegal function call" for a line of
// more than 32,766 bytes; the scratch file and the new control file must be
// exactly what the record rules give, the control file must end with the 58
// table rows, and every kept line must begin with "A" to "Z" and have no
// leading or trailing blank. A failed run leaves the control file as it was.
// Standard error may hold only the detail line of a failure and the warning
// of a control file of LF line ends, that one exactly when the file has a
// LF and no CR LF; a key prompt is a finding too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/text_model.h"
#include "services/failure.h"
#include "services/memory_files.h"
#include "tests/support/doubles.h"
#include "updater/file_assignment_table.h"
#include "updater/updater.h"

namespace {

using namespace ctlsync;

const std::string kOldScratch = "old scratch\r\n";

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "whole run: %s\n", what);
  std::abort();
}

struct Expected {
  std::string scratch;
  std::string control;
  std::vector<std::string> kept;
  int status = 0;
};

bool IsHead(const std::string& line, std::string_view logical_name) {
  return line.compare(0, 8, "F " + std::string(logical_name)) == 0 && line.size() >= 8;
}

Expected Model(const std::string& control) {
  Expected expected;
  const std::vector<std::string> lines = fuzz::LinesOf(control);
  if (fuzz::AnyTooLong(lines)) {
    expected.status = kIllegalFunctionCall;
    expected.scratch = kOldScratch;
    expected.control = control;
    return expected;
  }
  std::vector<std::string> drive_prefixes(kDriveKeptFiles.size());
  for (const std::string& line : lines) {
    for (std::size_t i = 0; i < kDriveKeptFiles.size(); ++i)
      if (IsHead(line, kDriveKeptFiles[i]) && line.find(':') != std::string::npos)
        drive_prefixes[i] = line.size() < 14 ? "" : line.substr(13, 2);
    if (line.empty() || line[0] != 'F') expected.scratch += line + "\r\n";
  }
  const std::vector<std::string> scratch_lines = fuzz::LinesOf(expected.scratch);
  if (fuzz::AnyTooLong(scratch_lines)) {
    expected.status = kIllegalFunctionCall;
    expected.control = control;
    return expected;
  }
  for (const std::string& line : scratch_lines) {
    const std::string trimmed = fuzz::Trimmed(line);
    if (trimmed.compare(0, 26, "C          B0000 0000 0000") == 0 && trimmed.size() >= 26) continue;
    if (trimmed.empty() || trimmed[0] < 'A' || trimmed[0] > 'Z') continue;
    expected.kept.push_back(trimmed);
    expected.control += trimmed + "\r\n";
  }
  return expected;
}

// The 58 rows as the rewrite pass writes them for these prefixes.
std::string TableRows(const std::string& control, bool dd_dir) {
  std::vector<std::string> drive_prefixes(kDriveKeptFiles.size());
  for (const std::string& line : fuzz::LinesOf(control))
    for (std::size_t i = 0; i < kDriveKeptFiles.size(); ++i)
      if (IsHead(line, kDriveKeptFiles[i]) && line.find(':') != std::string::npos)
        drive_prefixes[i] = line.size() < 14 ? "" : line.substr(13, 2);
  std::string rows;
  for (const FileAssignment& row : kFileAssignmentTable) {
    std::string prefix;
    if (row.prefix == Prefix::kDrive) prefix = drive_prefixes[DriveKeptIndex(row.logical_name)];
    if (row.prefix == Prefix::kDataDirectory && dd_dir) prefix = "$DD_DIR\\";
    rows += RecordHead(row.logical_name) + prefix + std::string(row.physical_name) + "\r\n";
  }
  return rows;
}

// Whether the blocks of `control` that a run reads, to the one that holds
// the first end-of-file mark, have a LF and no CR LF.
bool HasLfLineEnds(const std::string& control) {
  const std::size_t mark = control.find('\x1a');
  const std::string read = mark == std::string::npos ? control : control.substr(0, (mark / 512 + 1) * 512);
  return read.find('\n') != std::string::npos && read.find("\r\n") == std::string::npos;
}

// Standard error: the failure's one detail line where the run failed, and
// the warning of LF line ends where the file calls for it, and nothing else.
void CheckStandardError(const std::string& error, const std::string& control, bool failed) {
  const std::string warning =
      "ctlsync: control.fle: warning: its lines end in LF alone, not CR LF, so it was read as one line; "
      "to convert it: sed -i 's/\\r*$/\\r/' control.fle\n";
  std::string rest = error;
  const std::size_t warned = rest.find(warning);
  if (warned != std::string::npos) {
    rest.erase(warned, warning.size());
    // A failed run may not have read as far as the CR LF that would spare it.
    if (!failed && !HasLfLineEnds(control)) Finding("a warning of LF line ends for a file with CR LF or no LF");
  } else if (!failed && HasLfLineEnds(control)) {
    Finding("no warning of LF line ends for a file of LF line ends");
  }
  const bool one_detail_line = rest.starts_with("ctlsync: ") && rest.find('\n') == rest.size() - 1;
  if (failed ? !one_detail_line : !rest.empty()) {
    std::fprintf(stderr, "whole run: standard error: %s\n", error.c_str());
    Finding("standard error holds more than a failure's detail line and the warning of LF line ends");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool dd_dir = (data[0] & 1) != 0;
  const std::string control(reinterpret_cast<const char*>(data) + 1, size - 1);
  MemoryFileSystem memory;
  memory.Files()["control.fle"] = control;
  memory.Files()["control.tmp"] = kOldScratch;
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment(dd_dir ? std::vector<std::string>{"DD_DIR=/data"}
                                                     : std::vector<std::string>{});

  const int status = RunUpdater({memory, console, environment});
  Expected expected = Model(control);
  if (expected.status == 0) expected.control += TableRows(control, dd_dir);

  std::string start = "Updating file names in control file ......\r\n";
  if (dd_dir) start += "\r\n$DD_DIR being added\r\n\r\n";
  start += "\r\n";
  const std::string output = console.Output();
  if (output.compare(0, start.size(), start) != 0) Finding("the start lines are wrong");
  if (status != expected.status) Finding("unexpected exit status");
  if (status == 0 && output != start) Finding("a run that succeeded printed more than its start lines");
  if (status != 0 &&
      output.compare(start.size(), std::string::npos, "\r\nIllegal function call in module CTLSYNC  at address ") != 0 &&
      output.find("\r\nIllegal function call in module CTLSYNC  at address ", start.size()) != start.size())
    Finding("the failure report is wrong");
  if (console.KeyWaits() != 0) Finding("the run waited for a key");
  CheckStandardError(console.StandardError(), control, status != 0);
  if (memory.Files()["control.tmp"] != expected.scratch) Finding("the scratch file differs from the record rules");
  const std::string& written = memory.Files()["control.fle"];
  if (written != expected.control) Finding("the control file differs from the record rules");
  if (status == 0) {
    const std::string rows = TableRows(control, dd_dir);
    if (written.size() < rows.size() || written.compare(written.size() - rows.size(), rows.size(), rows) != 0)
      Finding("the control file does not end with the 58 table rows");
    for (const std::string& line : expected.kept)
      if (line[0] < 'A' || line[0] > 'Z' || line.front() == ' ' || line.back() == ' ')
        Finding("a kept line does not begin with A to Z or keeps a blank at an end");
  }
  return 0;
}
