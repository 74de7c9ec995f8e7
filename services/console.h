// The console: colours, clearing and whole lines, on the display or on a
// redirected standard output, through the platform's console.
#pragma once

#include <string>
#include <string_view>

#include "services/failure.h"
#include "services/platform.h"

namespace ctlsync {

// Foreground 0-31 (16-31: the colour 16 below, blinking), background 0-15.
// Raises 5 "Illegal function call" outside those ranges and changes nothing.
// Acts on the display even when standard output is redirected.
void SetTextColours(Console& console, int foreground, int background,
                    const Location& location = Location::current());

// Blanks the whole display in the current colours and homes the cursor.
void ClearScreen(Console& console);

// s as one line: on the display, or followed by CR LF on a redirected
// standard output. A write the platform refuses is ignored.
void PrintLine(Console& console, std::string_view s);

// Bytes to standard output, wherever it goes: the failure report's way out.
void PrintToStandardOutput(Console& console, std::string_view bytes);

// Bytes to standard error, wherever it goes: the project's own lines beside
// what a run shows (a refused command line, the detail of a failure, a
// warning).
void PrintToStandardError(Console& console, std::string_view bytes);

// The line end of the project's own texts (help, version, refusal, detail and
// warning lines): the system's own, LF on Linux and CR LF on Windows. The
// run's console lines and its report keep CR LF everywhere.
std::string_view SystemLineEnd();

// `text` with each of its LFs made the system's line end.
std::string WithSystemLineEnds(std::string_view text);

// The one line that gives the file `name` CR LF line ends, on this system:
// "to convert it: sed -i 's/\r*$/\r/' control.fle" and the like.
std::string LineEndConversionHint(std::string_view name);

// Gives the display back as the run found it, at the end of every run.
void RestoreScreen(Console& console);

}  // namespace ctlsync
