#include "services/console.h"

#include <string>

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

void PrintLine(std::string_view s) {
  std::string line;
  line.reserve(s.size() + 2);
  line.append(s).append("\r\n");
  PrintToStandardOutput(line);
}

}  // namespace ctlsync
