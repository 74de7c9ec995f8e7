// A unified diff of a control file against the one a run would write, made
// for reading. Both are split into lines at CR LF, the line end the updater
// writes, and that is all that is taken away: every other byte (a lone CR, a
// LF, NUL, 1Ah, the bytes after the last CR LF) is shown. A byte outside
// printable ASCII (32 to 126), and "<" itself, is shown as "<XX>" with two
// upper-case hexadecimal digits, so "\" and every other character of a DOS
// path stay as they are; a last line without CR LF is followed by the line
// "\ No CR LF at end of file".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ctlsync {

// Takes the diff a piece at a time.
using DiffOutput = std::function<void(std::string_view piece)>;

// Writes the diff of `old_bytes` against `new_bytes`: "--- `old_name`",
// "+++ `new_name`", then the hunks with three lines of context. Nothing at
// all when the two are equal byte for byte. Every output line ends in CR LF.
// The hunks are a shortest diff, but for versions more than a thousand
// edits apart, where every line between the lines alike at both ends is
// removed or added; either way, they lead from the old bytes to the new.
// Memory: both versions' lines are looked at in place; beside them the diff
// needs 16 bytes a line, and its search up to about 8 MB (see
// docs/performance.md).
void WriteUnifiedDiff(std::string_view old_bytes, std::string_view new_bytes,
                      std::string_view old_name, std::string_view new_name,
                      const DiffOutput& output);

// A line's bytes as the diff shows them.
std::string VisibleLine(std::string_view line);

}  // namespace ctlsync
