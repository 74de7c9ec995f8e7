#include "services/console.h"

#include <cstring>

#include "services/platform.h"

namespace ctlsync {

void SetTextColours(int foreground, int background, const Location& location) {
  if (foreground < 0 || foreground > 31 || background < 0 || background > 15)
    Raise(kIllegalFunctionCall, location);
  ActivePlatform().console.SetDisplayColours(foreground, background);
}

void ClearScreen() { ActivePlatform().console.ClearDisplay(); }

void PrintToStandardOutput(std::string_view bytes) {
  Console& console = ActivePlatform().console;
  if (console.StandardOutputIsConsole())
    console.WriteDisplay(bytes);
  else
    console.WriteStandardOutput(bytes);
}

void PrintToStandardError(std::string_view bytes) { ActivePlatform().console.WriteStandardError(bytes); }

// The line and its end in one write where they fit a buffer of its own:
// printing needs no memory.
void PrintLine(std::string_view s) {
  char line[256];
  if (s.size() + 2 > sizeof line) {
    PrintToStandardOutput(s);
    PrintToStandardOutput("\r\n");
    return;
  }
  std::memcpy(line, s.data(), s.size());
  line[s.size()] = '\r';
  line[s.size() + 1] = '\n';
  PrintToStandardOutput({line, s.size() + 2});
}

}  // namespace ctlsync
