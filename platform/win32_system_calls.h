// The system calls that the Windows file primitives make, as one table of
// function pointers. Each entry is the system's own function; a test in the
// same program replaces entries to make a call fail as a failing disk or a
// full one would, to refuse what wine grants (delete access that the access
// rights deny, the replace that keeps the old file's metadata), or to grant
// what wine lacks (the allocation size that reserves room in a file), and
// puts them back, so that each primitive's own handling of its calls is
// tested in process.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdlib>

namespace ctlsync {

struct Win32SystemCalls {
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::CloseHandle) CloseHandle;
  decltype(&::ReadFile) ReadFile;
  decltype(&::WriteFile) WriteFile;
  decltype(&::FlushFileBuffers) FlushFileBuffers;
  decltype(&::SetEndOfFile) SetEndOfFile;
  decltype(&::GetFileSizeEx) GetFileSizeEx;
  decltype(&::GetFileType) GetFileType;
  decltype(&::GetFileAttributesW) GetFileAttributesW;
  decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
  decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
  decltype(&::ReplaceFileW) ReplaceFileW;
  decltype(&::MoveFileExW) MoveFileExW;
  decltype(&::DeleteFileW) DeleteFileW;
  decltype(&::GetFullPathNameW) GetFullPathNameW;
  decltype(&::FindFirstFileW) FindFirstFileW;
  decltype(&::FindNextFileW) FindNextFileW;
  decltype(&::FindClose) FindClose;
  decltype(&::GetDriveTypeW) GetDriveTypeW;
  decltype(&::GetVolumeInformationByHandleW) GetVolumeInformationByHandleW;
  // Not one system call but the access check (advapi32's GetFileSecurityW,
  // OpenProcessToken, DuplicateToken, MapGenericMask and AccessCheck, loaded
  // at the first use): whether the access rules of `path` give this process
  // `access`; TRUE where they cannot be read.
  BOOL(WINAPI* RulesAllow)(LPCWSTR path, DWORD access);
  // ntdll's, found at its first use (the names of a file of several).
  decltype(&::NtQueryInformationFile) NtQueryInformationFile;
  decltype(&::GetFileAttributesExW) GetFileAttributesExW;
  // Not one system call but advapi32's owners (GetKernelObjectSecurity,
  // GetSecurityDescriptorOwner, GetTokenInformation, EqualSid,
  // IsWellKnownSid, loaded at the first use): whether the link `link` in
  // the folder `folder` may be followed; TRUE where the owners cannot be read.
  BOOL(WINAPI* LinkMayBeFollowed)(LPCWSTR link, LPCWSTR folder);
  decltype(&::LockFileEx) LockFileEx;
  decltype(&::UnlockFileEx) UnlockFileEx;
  errno_t (*rand_s)(unsigned int* random);
};

// The table the file primitives of win32_files.cpp call through.
Win32SystemCalls& TheWin32SystemCalls();

}  // namespace ctlsync
