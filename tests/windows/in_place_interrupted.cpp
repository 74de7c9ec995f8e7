// Runs the updater in the current folder as a folder that takes no new entry
// makes it run (each file written in place), and holds its first write in
// place until a console control event (Ctrl-C) has come:
//   in_place_interrupted MARKER
// MARKER is made once the write in place has begun. Every block after the
// event is written a moment after the one before, so that a process the
// event ended at once would be ended part way through the file. The exit
// status is the run's, or the one the control handler ends it with.
#include <windows.h>

#include <string>

#include "platform/win32_system_calls.h"
#include "services/platform.h"
#include "tests/windows/replaced_calls.h"
#include "updater/updater.h"

namespace {

using ctlsync::NoNewEntryCreateFileW;
using ctlsync::TheWin32SystemCalls;

constexpr DWORD kLongestWait = 60000;  // milliseconds
HANDLE event_came = nullptr;
std::wstring marker;
bool writing = false;

// Called before the platform's own handler, which it leaves the event to.
BOOL WINAPI NoteTheEvent(DWORD) {
  SetEvent(event_came);
  return FALSE;
}

BOOL WINAPI HeldWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  if (!writing) {
    writing = true;
    const HANDLE made = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    WaitForSingleObject(event_came, kLongestWait);  // without the event, the run goes on to its end
  } else {
    Sleep(2);
  }
  return WriteFile(file, bytes, count, written, overlapped);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 125;
  marker = argv[1];
  event_came = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const ctlsync::Platform platform = ctlsync::SystemPlatform();  // its control handler installed
  SetConsoleCtrlHandler(NoteTheEvent, TRUE);                     // the last installed is called first
  TheWin32SystemCalls().CreateFileW = NoNewEntryCreateFileW;
  TheWin32SystemCalls().WriteFile = HeldWriteFile;
  ctlsync::RunServices services(platform);
  return ctlsync::RunUpdater(services, ctlsync::StartLines::kShown);
}
