// The file functions of the Windows primitives that a test must be able to
// make refuse what wine grants (delete access that the access rights deny,
// the replace that keeps the old file's metadata), or grant what wine lacks
// (the allocation size that reserves room in a file), as one table of
// function pointers. Each entry is the system's own function; a test in the same
// program replaces entries and puts them back, so that each primitive's
// handling of those refusals is tested in process.
#pragma once

#include <windows.h>

namespace ctlsync {

struct Win32SystemCalls {
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::ReplaceFileW) ReplaceFileW;
  decltype(&::MoveFileExW) MoveFileExW;
  decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
};

// The table the file primitives of platform_win32.cpp call through.
Win32SystemCalls& TheWin32SystemCalls();

}  // namespace ctlsync
