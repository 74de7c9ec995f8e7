/*
 * Reads a report file into a map, splitting every line at its first blank into key and value.
 */
#include "tests/faults/test_support.h"

#include <sstream>

#include "tests/temp_dir.h"

namespace ctlsync::faults {

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::istringstream lines(program::ReadFileOrMissing(path));
  std::string line;
  while (std::getline(lines, line)) {
    const auto blank = line.find(' ');
    // A line without a blank is a key with an empty value; a repeated key keeps its last value.
    report[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return report;
}

}  // namespace ctlsync::faults
