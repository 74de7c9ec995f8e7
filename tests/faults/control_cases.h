// What both fault sweeps share: the control files they run on and the
// checks of what a failed run prints.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace ctlsync::faults {

// What "control.tmp" holds before every run of a sweep.
inline const std::string kOldScratch = "old scratch line\r\nsecond old line\r\n";

struct ControlCase {
  const char* name;
  std::string control_name;
  std::string scratch_name;
  std::string control;
  bool dd_dir;  // run with DD_DIR=/data
};

// gtest shows a case by its name.
void PrintTo(const ControlCase& c, std::ostream* out);

std::span<const ControlCase> ControlCases();

// The message of a failure number, e.g. "Disk full".
const std::string& Message(int number);

// The report line of a failure, "#" standing for each hexadecimal digit of
// the location.
std::string ReportPattern(int number);

// Whether `text` is `pattern` with a hexadecimal digit for each "#".
bool Matches(const std::string& text, const std::string& pattern);

bool IsPrefix(const std::string& text, const std::string& of);

}  // namespace ctlsync::faults
