// The stand-ins of the Windows table of system calls.
#include <windows.h>

#include <cstdio>
#include <map>
#include <utility>

#include "platform/win32_system_calls.h"
#include "tests/faults/call_faults.h"

namespace ctlsync::faults {

namespace {

CallFaults* active = nullptr;
Win32SystemCalls real;  // the table before the stand-ins were put in
// The handles opened through the table and not yet closed, each with the
// call that opened it.
std::map<HANDLE, std::string_view> open_handles;

// The stand-in for one entry of the table: the planned fault, or the real
// call.
template <auto Entry>
struct StandIn;

// Takes the type of the table entry apart, so that Call has the very result and arguments of the
// real call and fits into the entry.
template <typename Result, typename... Arguments, Result (*Win32SystemCalls::*Entry)(Arguments...)>
struct StandIn<Entry> {
  // Every entry has its own copy, since Entry is part of the type. PutIn fills it in before the
  // table leads to Call.
  static inline std::string_view name;
  static inline Result failed;  // what the call gives when it fails
  static Result Call(Arguments... arguments) {
    // A planned fault keeps the real call from being made at all: the caller sees just the failure
    // value and the error that GetLastError gives.
    if (const CallFault* fault = active->Met(name)) {
      SetLastError(static_cast<DWORD>(fault->error));
      return failed;
    }
    const Result result = (real.*Entry)(arguments...);
    return result;
  }
};

// The same for a call that opens a handle, which is kept track of.
template <auto Entry>
struct Opening;

template <typename... Arguments, HANDLE (*Win32SystemCalls::*Entry)(Arguments...)>
struct Opening<Entry> {
  static inline std::string_view name;
  static inline HANDLE failed;
  static HANDLE WINAPI Call(Arguments... arguments) {
    if (const CallFault* fault = active->Met(name)) {
      SetLastError(static_cast<DWORD>(fault->error));
      return failed;
    }
    const HANDLE handle = (real.*Entry)(arguments...);
    // Compared with this entry's own failure value, since files and searches fail with
    // INVALID_HANDLE_VALUE but mutexes with null.
    if (handle != failed) open_handles[handle] = name;
    return handle;
  }
};

template <template <auto> class Kind, auto Entry>
void PutIn(Win32SystemCalls& table, std::string_view name, auto failed) {
  Kind<Entry>::name = name;
  Kind<Entry>::failed = failed;
  table.*Entry = &Kind<Entry>::Call;
}

// A close that fails has closed the handle all the same.
BOOL Closed(std::string_view name, HANDLE handle, BOOL closed) {
  // Comes first, while the last error is still the one of the real close.
  if (!closed && GetLastError() == ERROR_INVALID_HANDLE) active->CountCloseOfNothing();
  // Done whatever the result, so that a handle whose close is made to fail is not listed as left
  // open.
  open_handles.erase(handle);
  if (const CallFault* fault = active->Met(name)) {
    SetLastError(static_cast<DWORD>(fault->error));
    return FALSE;
  }
  return closed;
}

BOOL WINAPI CloseHandleStandIn(HANDLE handle) {
  // The real close runs first, as an argument of Closed, so a planned fault is reported for a
  // close that has taken place.
  return Closed("CloseHandle", handle, real.CloseHandle(handle));
}

BOOL WINAPI FindCloseStandIn(HANDLE search) { return Closed("FindClose", search, real.FindClose(search)); }

BOOL WINAPI WriteFileStandIn(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
  const CallFault* fault = active->Met("WriteFile");
  if (fault == nullptr) return real.WriteFile(file, bytes, count, written, overlapped);
  switch (fault->effect) {
    // The caller gets the result of a real, shorter write: of 100 bytes 50 reach the file, and
    // written says 50.
    case CallEffect::kWritesHalf: return real.WriteFile(file, bytes, count / 2, written, overlapped);
    // Reports success with no byte written and leaves the last error alone, so the caller can
    // notice it only by the count.
    case CallEffect::kWritesNothing: *written = 0; return TRUE;
    case CallEffect::kFails: break;
  }
  SetLastError(static_cast<DWORD>(fault->error));
  return FALSE;
}

errno_t RandomStandIn(unsigned int* random) {
  // rand_s returns its error instead of setting the last error, so the number planned here is an
  // errno value such as EINVAL.
  if (const CallFault* fault = active->Met("rand_s")) return fault->error;
  return real.rand_s(random);
}

}  // namespace

std::string ErrorName(int error) {
  static const std::map<int, const char*> names = {
      {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
      {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
      {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
      {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES"},
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
      {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
      {ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE"},
      {ERROR_NOT_SAME_DEVICE, "ERROR_NOT_SAME_DEVICE"},
      {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT"},
      {ERROR_BAD_UNIT, "ERROR_BAD_UNIT"},
      {ERROR_NOT_READY, "ERROR_NOT_READY"},
      {ERROR_CRC, "ERROR_CRC"},
      {ERROR_SEEK, "ERROR_SEEK"},
      {ERROR_NOT_DOS_DISK, "ERROR_NOT_DOS_DISK"},
      {ERROR_SECTOR_NOT_FOUND, "ERROR_SECTOR_NOT_FOUND"},
      {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT"},
      {ERROR_READ_FAULT, "ERROR_READ_FAULT"},
      {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
      {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION"},
      {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
      {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST"},
      {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"},
      {ERROR_CANNOT_MAKE, "ERROR_CANNOT_MAKE"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
      {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
      {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME"},
      {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
      {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
      {ERROR_DIRECTORY, "ERROR_DIRECTORY"},
      {ERROR_USER_MAPPED_FILE, "ERROR_USER_MAPPED_FILE"},
      {ERROR_IO_DEVICE, "ERROR_IO_DEVICE"},
      {ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED"},
      {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
      {ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED"},
      {ERROR_UNEXP_NET_ERR, "ERROR_UNEXP_NET_ERR"},
      {ERROR_UNABLE_TO_REMOVE_REPLACED, "ERROR_UNABLE_TO_REMOVE_REPLACED"},
      {ERROR_NO_MEDIA_IN_DRIVE, "ERROR_NO_MEDIA_IN_DRIVE"},
      {ERROR_UNRECOGNIZED_MEDIA, "ERROR_UNRECOGNIZED_MEDIA"},
      {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
  };
  const auto found = names.find(error);
  return found != names.end() ? found->second : "error " + std::to_string(error);
}

CallFaults::CallFaults() {
  Win32SystemCalls& table = TheWin32SystemCalls();
  real = table;
  open_handles.clear();
  table.CloseHandle = &CloseHandleStandIn;
  table.FindClose = &FindCloseStandIn;
  table.WriteFile = &WriteFileStandIn;
  table.rand_s = &RandomStandIn;
  PutIn<Opening, &Win32SystemCalls::CreateFileW>(table, "CreateFileW", INVALID_HANDLE_VALUE);
  PutIn<Opening, &Win32SystemCalls::FindFirstFileW>(table, "FindFirstFileW", INVALID_HANDLE_VALUE);
  PutIn<StandIn, &Win32SystemCalls::ReadFile>(table, "ReadFile", FALSE);
  PutIn<StandIn, &Win32SystemCalls::FindNextFileW>(table, "FindNextFileW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::FlushFileBuffers>(table, "FlushFileBuffers", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFileSizeEx>(table, "GetFileSizeEx", FALSE);
  PutIn<StandIn, &Win32SystemCalls::SetEndOfFile>(table, "SetEndOfFile", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFileType>(table, "GetFileType", DWORD{FILE_TYPE_UNKNOWN});
  PutIn<StandIn, &Win32SystemCalls::GetFileAttributesW>(table, "GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
  PutIn<StandIn, &Win32SystemCalls::SetFileInformationByHandle>(table, "SetFileInformationByHandle", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFileInformationByHandle>(table, "GetFileInformationByHandle", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFileInformationByHandleEx>(table, "GetFileInformationByHandleEx", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFinalPathNameByHandleW>(table, "GetFinalPathNameByHandleW", DWORD{0});
  PutIn<StandIn, &Win32SystemCalls::ReplaceFileW>(table, "ReplaceFileW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::MoveFileExW>(table, "MoveFileExW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::DeleteFileW>(table, "DeleteFileW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFullPathNameW>(table, "GetFullPathNameW", DWORD{0});
  PutIn<StandIn, &Win32SystemCalls::GetDriveTypeW>(table, "GetDriveTypeW", UINT{DRIVE_UNKNOWN});
  PutIn<StandIn, &Win32SystemCalls::GetVolumeInformationByHandleW>(table, "GetVolumeInformationByHandleW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::RulesAllow>(table, "RulesAllow", FALSE);
  PutIn<StandIn, &Win32SystemCalls::GetFileAttributesExW>(table, "GetFileAttributesExW", FALSE);
  PutIn<StandIn, &Win32SystemCalls::LinkMayBeFollowed>(table, "LinkMayBeFollowed", FALSE);
  PutIn<StandIn, &Win32SystemCalls::NtQueryInformationFile>(table, "NtQueryInformationFile",
                                                            static_cast<NTSTATUS>(0xC0000001L));
  PutIn<StandIn, &Win32SystemCalls::LockFileEx>(table, "LockFileEx", FALSE);
  PutIn<StandIn, &Win32SystemCalls::UnlockFileEx>(table, "UnlockFileEx", FALSE);
  active = this;
}

CallFaults::~CallFaults() {
  TheWin32SystemCalls() = real;
  active = nullptr;
}

// Gives one text for each handle, the opening call and the handle's value, sorted by that value
// and not by the time of opening. Handles opened without the table are not known here.
std::vector<std::string> CallFaults::LeftOpen() const {
  std::vector<std::string> left;
  for (const auto& [handle, call] : open_handles) {
    char number[32];
    std::snprintf(number, sizeof number, "%p", handle);
    left.push_back(std::string(call) + " " + number);
  }
  return left;
}

}  // namespace ctlsync::faults
