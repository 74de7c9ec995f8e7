// The Windows platform as a whole: what the process sets up at its start,
// and the platform made of the files, the console and the environment.
#include <windows.h>

#include "platform/win32_platform.h"
#include "services/platform.h"
#include "services/system_files.h"

namespace ctlsync {

namespace win32 {

namespace {

// Standard handles that the process was started without are opened on NUL,
// so that output meant for them goes nowhere rather than being lost in a
// failed call on an empty handle.
void OpenMissingStandardHandles() {
  constexpr DWORD kStandardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (const DWORD which : kStandardHandles) {
    const HANDLE current = GetStdHandle(which);
    if (current != nullptr && current != INVALID_HANDLE_VALUE) continue;
    const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    const HANDLE null_device = CreateFileW(L"NUL", access, kDefaultSharing, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) SetStdHandle(which, null_device);
  }
}

// What the process sets up before its platform opens anything.
struct ProcessStart {
  ProcessStart() {
    OpenMissingStandardHandles();
    InitializeCriticalSection(&slots_guard);
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
  }
};

// The system's platform, made once, the process start first: the standard
// handles are there before the console looks at them, and the control
// handler is installed before the first file is written.
struct Win32Platform {
  ProcessStart start;
  SystemFiles& files = TheFiles();
  ReplacingFileSystem file_system{files};
  Console& console = TheConsole();
  Environment& environment = TheEnvironment();
};

Win32Platform& TheWin32Platform() {
  static Win32Platform platform;
  return platform;
}

}  // namespace

}  // namespace win32

Platform SystemPlatform() {
  win32::Win32Platform& platform = win32::TheWin32Platform();
  return {platform.file_system, platform.console, platform.environment};
}

SystemFiles& TheSystemFiles() { return win32::TheWin32Platform().files; }

}  // namespace ctlsync
