#include "tests/faults/control_cases.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ctlsync::faults {

namespace {

std::string ManyLines() {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "P PARAMETER " + std::to_string(1000 + i) + " value of some length\r\n";
  return "F QDETIN     A:QDETIN.DAT\r\n" + lines + "F OLDONE     OLD.DAT\r\n" + lines;
}

// The messages are written out rather than taken from the core, so that a
// wrong one shows up as a failure.
const std::map<int, std::string> kMessages = {
    {7, "Out of memory"},      {25, "Device fault"},      {53, "File not found"},
    {57, "Device I/O error"},  {61, "Disk full"},         {67, "Too many files"},
    {68, "Device unavailable"}, {70, "Permission denied"}, {71, "Disk not ready"},
    {72, "Disk-media error"},  {75, "Path/File access error"}, {76, "Path not found"},
};

}  // namespace

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

std::span<const ControlCase> ControlCases() {
  static const std::vector<ControlCase> cases = {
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
  return cases;
}

const std::string& Message(int number) { return kMessages.at(number); }

std::string ReportPattern(int number) {
  return "\r\n" + Message(number) + " in module CTLSYNC  at address ####:####\r\n";
}

bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hex_digit = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
    if (pattern[i] == '#' ? !hex_digit : text[i] != pattern[i]) return false;
  }
  return true;
}


namespace {

// Whether `bytes` are a first part of `new_bytes`, where `over_old` allows
// it over the rest of `old_bytes` and, where the reserve moved the end of
// the file out, the zeros after them.
bool PartOfNew(const std::string& bytes, const std::string& new_bytes, const std::string& old_bytes,
               bool over_old) {
  std::size_t written = 0;  // how far the bytes agree with the new ones
  while (written < bytes.size() && written < new_bytes.size() && bytes[written] == new_bytes[written])
    ++written;
  if (written == bytes.size()) return true;
  if (!over_old || bytes.size() < old_bytes.size()) return false;
  const auto left = [&old_bytes](std::size_t at) { return at < old_bytes.size() ? old_bytes[at] : '\0'; };
  std::size_t old_from = bytes.size();  // from here on the bytes are what was left
  while (old_from > 0 && bytes[old_from - 1] == left(old_from - 1)) --old_from;
  return old_from <= written;
}

}  // namespace

void CheckFilesAfter(const ControlCase& c, const std::string& new_control,
                     const std::string& new_scratch, const std::string& control,
                     const std::string& scratch, int first, Leftover leftover) {
  if (first == 0) {
    EXPECT_EQ(control, new_control);
    EXPECT_EQ(scratch, new_scratch);
    return;
  }
  const auto allowed = [leftover](const std::string& bytes, const std::string& new_bytes,
                                  const std::string& old_bytes) {
    if (bytes == old_bytes || bytes == new_bytes) return true;
    return leftover != Leftover::kOldOrNew &&
           PartOfNew(bytes, new_bytes, old_bytes, leftover == Leftover::kPartOfNewOverOld);
  };
  EXPECT_TRUE(allowed(control, new_control, c.control)) << "control file: " << control;
  EXPECT_TRUE(allowed(scratch, new_scratch, kOldScratch)) << "scratch file: " << scratch;
}

}  // namespace ctlsync::faults
