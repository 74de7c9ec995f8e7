// The Windows primitives' table of system calls, put back as it was when a
// test that replaces some of its entries ends, and the stand-ins that
// several tests put in.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/win32_system_calls.h"

namespace ctlsync {

class ReplacedCalls {
 public:
  ReplacedCalls() : saved_(TheWin32SystemCalls()) {}
  ~ReplacedCalls() { TheWin32SystemCalls() = saved_; }
  ReplacedCalls(const ReplacedCalls&) = delete;
  ReplacedCalls& operator=(const ReplacedCalls&) = delete;

 private:
  const Win32SystemCalls saved_;
};

// CreateFileW, but for control.fle asked for delete access, which it refuses
// as an access list that allows writing but not deleting does.
inline HANDLE WINAPI RefusingDeleteCreateFileW(LPCWSTR path, DWORD access, DWORD sharing,
                                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                               HANDLE model) {
  if (std::wstring_view(path).ends_with(L"\\control.fle") && (access & DELETE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

// CreateFileW in a folder that takes no new entry: neither a file beside a
// target nor a target not there yet may be made.
inline HANDLE WINAPI NoNewEntryCreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                           DWORD disposition, DWORD flags, HANDLE model) {
  if (disposition == CREATE_NEW || disposition == CREATE_ALWAYS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

}  // namespace ctlsync
