#include "services/console.h"

#include <cstring>

namespace ctlsync {

void SetTextColours(Console& console, int foreground, int background, const Location& location) {
  if (foreground < 0 || foreground > 31 || background < 0 || background > 15)
    Raise(kIllegalFunctionCall, location);
  console.SetDisplayColours(foreground, background);
}

void ClearScreen(Console& console) { console.ClearDisplay(); }

void PrintToStandardOutput(Console& console, std::string_view bytes) {
  if (console.StandardOutputIsConsole())
    console.WriteDisplay(bytes);
  else
    console.WriteStandardOutput(bytes);
}

void PrintToStandardError(Console& console, std::string_view bytes) { console.WriteStandardError(bytes); }

// The line and its end in one write where they fit a buffer of its own:
// printing needs no memory.
void PrintLine(Console& console, std::string_view s) {
  char line[256];
  if (s.size() + 2 > sizeof line) {
    PrintToStandardOutput(console, s);
    PrintToStandardOutput(console, "\r\n");
    return;
  }
  std::memcpy(line, s.data(), s.size());
  line[s.size()] = '\r';
  line[s.size() + 1] = '\n';
  PrintToStandardOutput(console, {line, s.size() + 2});
}

}  // namespace ctlsync
