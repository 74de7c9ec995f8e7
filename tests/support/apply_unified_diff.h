// Applies a diff as "ctlsync --check" prints it to the version it was made
// from, so that tests can tell that it says exactly what changes: CR LF lines,
// "<XX>" for a byte, "\ No CR LF at end of file" after a line without one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ctlsync {

struct AppliedDiff {
  std::string bytes;      // the version the diff leads to
  std::size_t edits = 0;  // its removed and added lines
};

// Throws std::runtime_error when the diff is malformed or its context and
// removed lines are not those of `old_bytes`. An empty diff changes nothing.
AppliedDiff ApplyUnifiedDiff(std::string_view diff, std::string_view old_bytes,
                             std::string_view header);

}  // namespace ctlsync
