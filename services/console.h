// The console: colours, clearing and whole lines, on the display or on a
// redirected standard output, through the platform's console.
#pragma once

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

// Bytes to standard error, wherever it goes. A run never writes there; only
// a refused command line does.
void PrintToStandardError(Console& console, std::string_view bytes);

}  // namespace ctlsync
