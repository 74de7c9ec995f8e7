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

namespace {

// From the build (CMakeLists.txt): whether this system's text lines end in CR LF.
constexpr bool kLinesEndInCrLf = CTLSYNC_LINES_END_IN_CR_LF;

}  // namespace

std::string_view SystemLineEnd() { return kLinesEndInCrLf ? "\r\n" : "\n"; }

std::string WithSystemLineEnds(std::string_view text) {
  std::string lines;
  for (const char c : text) {
    if (c == '\n')
      lines.append(SystemLineEnd());
    else
      lines.push_back(c);
  }
  return lines;
}

std::string LineEndConversionHint(std::string_view name) {
  std::string hint = "to convert it: ";
  if (kLinesEndInCrLf)
    hint.append("powershell -c \"(gc ").append(name).append(") | sc ").append(name).append("\"");
  else
    hint.append("sed -i 's/\\r*$/\\r/' ").append(name);
  return hint;
}

void RestoreScreen(Console& console) { console.RestoreDisplay(); }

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
