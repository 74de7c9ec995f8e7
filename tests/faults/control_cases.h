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

// What a run that failed may leave of a file it was writing.
enum class Leftover {
  kOldOrNew,   // exactly its old or exactly its new bytes (written beside it)
  kPartOfNew,  // also the part of the new bytes written before the failure
               // (written in place or copied over it)
  kPartOfNewOverOld,  // also such a part over the rest of the old bytes, and
                      // the zeros of a reserve that moved the end of the file
                      // out (after a cut behind the new bytes that failed)
};

// Checks "control.fle" and "control.tmp" after a run of `c` whose first
// failure is `first` (0: none): after a run that went through, exactly the
// bytes of the fault-free run (`new_control`, `new_scratch`); after a
// failure, each what `leftover` allows.
void CheckFilesAfter(const ControlCase& c, const std::string& new_control,
                     const std::string& new_scratch, const std::string& control,
                     const std::string& scratch, int first, Leftover leftover);

}  // namespace ctlsync::faults
