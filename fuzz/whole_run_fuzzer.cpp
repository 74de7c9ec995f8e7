// Fuzz target: a whole run of the updater over an arbitrary control file in
// a temporary directory, with the real services and the real platform. The
// first input byte chooses whether DD_DIR is set; the rest is "control.fle".
// The run must end normally, or with "Illegal function call" for a line of
// more than 32,766 bytes; the scratch file and the new control file must be
// exactly what the record rules give, the control file must end with the 58
// table rows, and every kept line must begin with "A" to "Z" and have no
// leading or trailing blank. A failed run leaves the control file as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fuzz/text_model.h"
#include "services/failure.h"
#include "services/platform.h"
#include "updater/file_assignment_table.h"
#include "updater/updater.h"

namespace {

using namespace ctlsync;

const std::string kOldScratch = "old scratch\r\n";

// No console: standard output is captured, and a key prompt or a write to
// standard error (only a refused command line makes one) would be a finding.
class CapturedConsole final : public Console {
 public:
  std::string output;

  bool StandardInputIsConsole() override { return false; }
  bool StandardOutputIsConsole() override { return false; }
  void SetDisplayColours(int, int) override {}
  void ClearDisplay() override {}
  void WriteDisplay(std::string_view text) override { output.append(text); }
  void WriteStandardOutput(std::string_view bytes) override { output.append(bytes); }
  void WriteStandardError(std::string_view) override { std::abort(); }
  void WaitForKeyPress(std::chrono::milliseconds) override { std::abort(); }
};

// The environment of the input: DD_DIR set or not.
class InputEnvironment final : public Environment {
 public:
  bool dd_dir = false;

  void VisitEntries(const std::function<bool(std::string_view entry)>& visit) override {
    if (dd_dir) visit("DD_DIR=/data");
  }
};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "whole run: %s\n", what);
  std::abort();
}

std::string ReadFile(const char* name) {
  std::ifstream file(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const char* name, const std::string& bytes) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file << bytes;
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

CapturedConsole* console = nullptr;
InputEnvironment* environment = nullptr;
int work_directory = -1;  // where the runs take place
int start_directory = -1;  // where libFuzzer finds its corpus and writes its findings

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string directory = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/ctlsync-fuzz-run-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  work_directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  start_directory = open(".", O_RDONLY | O_DIRECTORY);
  if (work_directory < 0 || start_directory < 0) std::abort();
  console = new CapturedConsole;
  environment = new InputEnvironment;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (fchdir(work_directory) != 0) std::abort();
  const bool dd_dir = (data[0] & 1) != 0;
  const std::string control(reinterpret_cast<const char*>(data) + 1, size - 1);
  WriteFile("control.fle", control);
  WriteFile("control.tmp", kOldScratch);
  console->output.clear();
  environment->dd_dir = dd_dir;

  const int status = RunUpdater({SystemPlatform().files, *console, *environment});
  Expected expected = Model(control);
  if (expected.status == 0) expected.control += TableRows(control, dd_dir);

  std::string start = "Updating file names in control file ......\r\n";
  if (dd_dir) start += "\r\n$DD_DIR being added\r\n\r\n";
  start += "\r\n";
  const std::string& output = console->output;
  if (output.compare(0, start.size(), start) != 0) Finding("the start lines are wrong");
  if (status != expected.status) Finding("unexpected exit status");
  if (status == 0 && output != start) Finding("a run that succeeded printed more than its start lines");
  if (status != 0 &&
      output.compare(start.size(), std::string::npos, "\r\nIllegal function call in module CTLSYNC  at address ") != 0 &&
      output.find("\r\nIllegal function call in module CTLSYNC  at address ", start.size()) != start.size())
    Finding("the failure report is wrong");
  if (ReadFile("control.tmp") != expected.scratch) Finding("the scratch file differs from the record rules");
  const std::string written = ReadFile("control.fle");
  if (written != expected.control) Finding("the control file differs from the record rules");
  if (status == 0) {
    const std::string rows = TableRows(control, dd_dir);
    if (written.size() < rows.size() || written.compare(written.size() - rows.size(), rows.size(), rows) != 0)
      Finding("the control file does not end with the 58 table rows");
    for (const std::string& line : expected.kept)
      if (line[0] < 'A' || line[0] > 'Z' || line.front() == ' ' || line.back() == ' ')
        Finding("a kept line does not begin with A to Z or keeps a blank at an end");
  }
  if (fchdir(start_directory) != 0) std::abort();
  return 0;
}
