// The Windows console control handler, which removes the temporary files,
// and the guard of their slots that holds it back.
#include <windows.h>

#include "platform/win32_platform.h"

namespace ctlsync::win32 {

TemporaryFiles temporary_files;
CRITICAL_SECTION slots_guard;
HANDLE display_to_restore = nullptr;
WORD attributes_to_restore = 0;

// Every console control event (Ctrl-C, Ctrl-Break, the console window
// closed, log-off, shut-down) removes the temporary files, then ends the
// process as Ctrl-C ends it. The slots stay held, so no new temporary file
// is made after the removal.
BOOL WINAPI OnControlEvent(DWORD) {
  EnterCriticalSection(&slots_guard);
  temporary_files.RemoveAll(DeleteFileW);
  if (display_to_restore != nullptr) SetConsoleTextAttribute(display_to_restore, attributes_to_restore);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace ctlsync::win32
