// What the Windows platform's files share with one another; nothing outside
// platform/ includes it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/cleanup_slots.h"
#include "services/platform.h"
#include "services/system_files.h"

namespace ctlsync::win32 {

// `text` of the 8-bit `code_page` in UTF-16.
inline std::wstring Widened(std::string_view text, UINT code_page) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), length);
  return wide;
}

// `wide` in UTF-8.
inline std::string Narrowed(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

// The sharing of the C run time's files: others may read and write it too.
constexpr DWORD kDefaultSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The longest path the file functions take (in the "\\?\" form), with its
// terminating null: every temporary file the system made fits.
constexpr std::size_t kLongestPath = 32767 + 1;

// Paths of the files being written beside their targets. The control handler
// runs on a thread of its own, so the slots are guarded; holding the guard
// also holds the handler back. The guard is made at the process start.
using TemporaryFiles = CleanupSlots<wchar_t, kLongestPath>;
extern TemporaryFiles temporary_files;
extern CRITICAL_SECTION slots_guard;

class SlotsHeld {
 public:
  SlotsHeld() { EnterCriticalSection(&slots_guard); }
  ~SlotsHeld() { LeaveCriticalSection(&slots_guard); }
  SlotsHeld(const SlotsHeld&) = delete;
  SlotsHeld& operator=(const SlotsHeld&) = delete;
};

// Every console control event (Ctrl-C, Ctrl-Break, the console window
// closed, log-off, shut-down) removes the temporary files, then ends the
// process as Ctrl-C ends it; installed at the process start.
BOOL WINAPI OnControlEvent(DWORD);

// The console screen that got the run's colours (null: none), and the
// attributes it had before, which the end of the run and a console control
// event give back.
extern HANDLE display_to_restore;
extern WORD attributes_to_restore;

// The system's parts, each made once at its first call: the platform makes
// them after the process start.
SystemFiles& TheFiles();
Console& TheConsole();
Environment& TheEnvironment();

}  // namespace ctlsync::win32
