// The update run from its start to the hand-over to the rewrite pass: the
// screen set-up and start lines, the data-directory prefix, and the first
// pass, which captures the drive prefixes and copies every line that does not
// begin with "F" to the scratch file.
#pragma once

#include "services/platform.h"
#include "services/text_files.h"
#include "updater/run_state.h"

namespace ctlsync {

// Sets up the screen, prints the start lines, and chooses the data-directory
// prefix, of which the lines after the first tell.
void StartUp(Console& console, Environment& environment, RunState& run);

// The data-directory prefix alone: all that the check takes of the start-up.
void ChooseDataDirectoryPrefix(Environment& environment, RunState& run);

// Opens the control file for reading and the scratch file for writing, reads
// the control file to its end, then closes all files.
void FirstPass(TextFiles& files, RunState& run);

}  // namespace ctlsync
