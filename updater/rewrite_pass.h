// The rewrite pass: rebuilds the control file from the scratch file, keeping
// the trimmed records of kinds "A" to "Z" but the dropped C record, appends
// the file-assignment table with its prefixes, and closes all files; the
// normal end of the run follows.
#pragma once

#include "services/text_files.h"
#include "updater/run_state.h"

namespace ctlsync {

// The record every rebuilt control file leaves out, by its first 26 characters.
inline constexpr std::string_view kDroppedCRecord = "C          B0000 0000 0000";

void RewritePass(TextFiles& files, const RunState& run);

}  // namespace ctlsync
