// A plain model of what a run does with a control file, written straight
// from the byte rules and the record rules, against which the fuzz targets
// compare the real services and the real run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync::fuzz {

inline constexpr std::size_t kLongestLine = 32766;

// The lines a reader gives for `bytes`: CR ends a line and takes a LF right
// after it along; a LF stays in the line and carries a CR right after it in
// too; NUL is dropped; nothing from the first 1Ah on counts.
inline std::vector<std::string> LinesOf(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::string line;
    for (;;) {
      if (i == bytes.size()) break;
      const char byte = bytes[i++];
      if (byte == '\r') {
        if (i < bytes.size() && bytes[i] == '\n') ++i;
        break;
      }
      if (byte == '\0') continue;
      line += byte;
      if (byte == '\n' && i < bytes.size() && bytes[i] == '\r') line += bytes[i++];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

inline bool AnyTooLong(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.size() > kLongestLine) return true;
  return false;
}

inline std::string Trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

}  // namespace ctlsync::fuzz
