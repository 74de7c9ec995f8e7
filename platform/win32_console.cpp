// The Windows console through its own API, and the key wait on its input.
#include <windows.h>

#include <string_view>
#include <utility>

#include "platform/win32_platform.h"
#include "services/platform.h"

namespace ctlsync::win32 {

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool IsModifierKey(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

void WriteIgnoringRefusal(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0)
      return;
    bytes.remove_prefix(written);
  }
}

class Win32Console final : public Console {
 public:
  Win32Console()
      : stdin_(GetStdHandle(STD_INPUT_HANDLE)),
        stdout_(GetStdHandle(STD_OUTPUT_HANDLE)),
        stdin_is_console_(IsConsole(stdin_)),
        stdout_is_console_(IsConsole(stdout_)) {}

  bool StandardInputIsConsole() override { return stdin_is_console_; }
  bool StandardOutputIsConsole() override { return stdout_is_console_; }

  // With NO_COLOR set to a value that is not empty, the colours are left
  // alone; the clearing stays.
  void SetDisplayColours(int foreground, int background) override {
    char no_colour[2];
    if (GetEnvironmentVariableA("NO_COLOR", no_colour, sizeof no_colour) > 0) return;
    const auto attribute = static_cast<WORD>((background << 4) | (foreground % 16));
    const HANDLE display = Display();
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (display == nullptr) return;
    if (display_to_restore == nullptr && GetConsoleScreenBufferInfo(display, &screen)) {
      attributes_to_restore = screen.wAttributes;
      display_to_restore = display;
    }
    SetConsoleTextAttribute(display, attribute);
  }

  void RestoreDisplay() override {
    if (const HANDLE display = std::exchange(display_to_restore, nullptr))
      SetConsoleTextAttribute(display, attributes_to_restore);
  }

  void ClearDisplay() override {
    const HANDLE display = Display();
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (display == nullptr || !GetConsoleScreenBufferInfo(display, &screen)) return;
    const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
    const COORD home{0, 0};
    DWORD done;
    FillConsoleOutputCharacterA(display, ' ', cells, home, &done);
    FillConsoleOutputAttribute(display, screen.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(display, home);
  }

  void WriteDisplay(std::string_view text) override {
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteConsoleA(stdout_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
          written == 0)
        return;
      text.remove_prefix(written);
    }
  }

  void WriteStandardOutput(std::string_view bytes) override { WriteIgnoringRefusal(stdout_, bytes); }

  void WriteStandardError(std::string_view bytes) override {
    WriteIgnoringRefusal(GetStdHandle(STD_ERROR_HANDLE), bytes);
  }

  void WaitForKeyPress(std::chrono::milliseconds pause) override {
    // The pause is spent discarding keys: those typed before the prompt do
    // not count. Waiting on the input rather than sleeping also lets a
    // console that takes keys in only when asked (wine's, on a Unix
    // terminal) take in those typed ahead, so that they are discarded too.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(pause.count());
    for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
      if (WaitForSingleObject(stdin_, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) break;
      FlushConsoleInputBuffer(stdin_);
    }
    FlushConsoleInputBuffer(stdin_);
    for (;;) {
      INPUT_RECORD record;
      DWORD count = 0;
      if (!ReadConsoleInputA(stdin_, &record, 1, &count)) return;
      if (count == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
          !IsModifierKey(record.Event.KeyEvent.wVirtualKeyCode))
        break;
    }
    FlushConsoleInputBuffer(stdin_);  // the release of the key and any repeat
  }

 private:
  // Colours and clearing go to the console: standard output when it is the
  // console, otherwise the process's console screen, otherwise nowhere.
  // Never into a redirected standard output.
  HANDLE Display() {
    if (stdout_is_console_) return stdout_;
    if (!console_opened_) {
      console_opened_ = true;
      const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, kDefaultSharing,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
      if (screen != INVALID_HANDLE_VALUE) console_screen_ = screen;
    }
    return console_screen_;
  }

  const HANDLE stdin_;
  const HANDLE stdout_;
  const bool stdin_is_console_;
  const bool stdout_is_console_;
  bool console_opened_ = false;
  HANDLE console_screen_ = nullptr;
};

}  // namespace

Console& TheConsole() {
  static Win32Console console;
  return console;
}

}  // namespace ctlsync::win32
