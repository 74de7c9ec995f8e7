// The arguments on Windows: the command line read in UTF-16, split as the C
// run time splits it for wmain(), each argument handed on in UTF-8; and an
// argument shown in the console's code page where that has its characters.
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "platform/win32_platform.h"
#include "services/program_arguments.h"

// The C run time's own splitting of the command line, which it does for
// wmain() (documented with __getmainargs); msvcrt.dll exports it.
extern "C" {
struct RunTimeStartup {
  int new_mode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                   RunTimeStartup* startup);
}

namespace ctlsync {

namespace {

using win32::Narrowed;

// One character's bytes in `code_page`, when it has that character (no
// look-alike stands in for it).
bool InCodePage(UINT code_page, std::wstring_view character, std::string& bytes) {
  const int size = static_cast<int>(character.size());
  char buffer[8];
  BOOL stood_in = FALSE;
  const bool utf8 = code_page == CP_UTF8;
  const int length = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, character.data(),
                                         size, buffer, sizeof buffer, nullptr, utf8 ? nullptr : &stood_in);
  if (length <= 0 || stood_in) return false;
  bytes.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

// Where the splitting cannot be had (no memory for it), argv stands: the
// same arguments in the 8-bit code page.
std::span<const char* const> ProgramArguments(int argc, char** argv) {
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  RunTimeStartup startup{};
  try {
    if (__wgetmainargs(&count, &wide, &environment, 0, &startup) == 0 && wide != nullptr && count > 0) {
      texts.reserve(static_cast<std::size_t>(count));
      for (int i = 1; i < count; ++i) texts.push_back(Narrowed(wide[i]));
      for (const std::string& text : texts) pointers.push_back(text.c_str());
      return pointers;
    }
  } catch (const std::bad_alloc&) {
    texts.clear();
    pointers.clear();
  }
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::string ArgumentAsShown(std::string_view argument) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetACP();  // no console: the system's
  const std::wstring wide = win32::Widened(argument, CP_UTF8);
  std::string shown;
  std::string bytes;
  for (std::size_t i = 0; i < wide.size();) {
    const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                      wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    const std::wstring_view character(wide.data() + i, pair ? 2 : 1);
    i += character.size();
    const wchar_t first = character.front();
    if (!pair && first >= 0x20 && first <= 0x7E && first != L'<') {
      shown += static_cast<char>(first);
      continue;
    }
    // Control characters, C1's too, are never shown as they are.
    const bool printable = pair || first >= 0xA0;
    if (printable && first > 0x7E && InCodePage(code_page, character, bytes)) {
      shown += bytes;
      continue;
    }
    for (const char c : Narrowed(character)) {
      const auto byte = static_cast<unsigned char>(c);
      const char escape[] = {'<', kHex[byte >> 4], kHex[byte & 15], '>'};
      shown.append(escape, sizeof escape);
    }
  }
  return shown;
}

}  // namespace ctlsync
