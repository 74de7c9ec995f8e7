// What only the fault tests share; the rest comes from the program harness
// (tests/temp_dir.h, tests/program_run.h, tests/terminal.h).
#pragma once

#include <map>
#include <string>

namespace ctlsync::faults {

// The search path every child of the fault tests gets beside its own entries.
inline const std::string kSearchPath = "PATH=/usr/bin:/bin";

// "key value" lines of the fault runner's report file.
std::map<std::string, std::string> ReadReport(const std::string& path);

}  // namespace ctlsync::faults
