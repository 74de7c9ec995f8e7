/*
 * Rebuilds the new version from the old bytes and a diff, checking the diff on the way. Both are
 * cut into pieces at CR LF, and one position in the old pieces moves forward through the hunks:
 * gaps between hunks are copied, context and removed lines must match and use up a piece, added
 * lines use up none. Old pieces left after the last hunk are copied too.
 */
#include "tests/support/apply_unified_diff.h"

#include <stdexcept>
#include <vector>

namespace ctlsync {

namespace {

constexpr std::string_view kNoLineEndMark = "\\ No CR LF at end of file";

// The pieces of `bytes` that CR LF ends, each with its CR LF; the last may
// have none.
std::vector<std::string> CrLfPieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find("\r\n", start);
    const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 2;
    pieces.emplace_back(bytes.substr(start, next - start));
    start = next;
  }
  return pieces;
}

std::string Decoded(std::string_view shown) {
  std::string bytes;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '<') {
      bytes += shown[i];
      continue;
    }
    // Every '<' must open an escape of two hex digits, so "a<0D>b" gives 'a', the byte 13 and 'b'.
    if (i + 3 >= shown.size() || shown[i + 3] != '>') throw std::runtime_error("bad escape");
    bytes += static_cast<char>(std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16));
    i += 3;
  }
  return bytes;
}

}  // namespace

AppliedDiff ApplyUnifiedDiff(std::string_view diff, std::string_view old_bytes,
                             std::string_view header) {
  const std::vector<std::string> old_lines = CrLfPieces(old_bytes);
  AppliedDiff applied;
  std::size_t old_next = 0;
  if (!diff.empty()) {
    if (!diff.starts_with(header) || !diff.ends_with("\r\n")) throw std::runtime_error("header");
    std::vector<std::string> lines = CrLfPieces(diff.substr(header.size()));
    for (std::string& line : lines) line.resize(line.size() - 2);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      if (line.starts_with("@@ -")) {
        const std::size_t start = std::stoul(line.substr(4));
        const std::size_t comma = line.find(',');
        // Only a comma before the space belongs to the old range. "@@ -3,2" starts at the third
        // old line, so two are copied first; "@@ -3,0" names the line it comes after, so three
        // are.
        const bool empty = comma < line.find(' ', 4) && std::stoul(line.substr(comma + 1)) == 0;
        for (; old_next < (empty ? start : start - 1); ++old_next) applied.bytes += old_lines.at(old_next);
        continue;
      }
      if (line.empty() || (line[0] != ' ' && line[0] != '-' && line[0] != '+'))
        throw std::runtime_error("not a line of a hunk: " + line);
      std::string bytes = Decoded(std::string_view(line).substr(1)) + "\r\n";
      // The mark speaks of the line before it, which loses its CR LF before it is compared or
      // added.
      if (k + 1 < lines.size() && lines[k + 1] == kNoLineEndMark) {
        bytes.resize(bytes.size() - 2);
        ++k;
      }
      if (line[0] != '+' && (old_next >= old_lines.size() || old_lines[old_next++] != bytes))
        throw std::runtime_error("not the old version's line " + std::to_string(old_next));
      if (line[0] != '-') applied.bytes += bytes;
      if (line[0] != ' ') ++applied.edits;
    }
  }
  for (; old_next < old_lines.size(); ++old_next) applied.bytes += old_lines[old_next];
  return applied;
}

}  // namespace ctlsync
