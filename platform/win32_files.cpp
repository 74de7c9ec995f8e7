// The Windows file primitives under the services' write policy: the one
// error mapping, names found as the file system finds them (without regard
// to case) in the "\\?\" form, the links on the way, the replace, and the
// byte-range locks of a file itself that lock it.
#define _CRT_RAND_S  // rand_s, the system's random numbers
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32_platform.h"
#include "platform/win32_system_calls.h"
#include "services/failure.h"
#include "services/system_files.h"

namespace ctlsync::win32 {

namespace {

// advapi32's functions of the access check, loaded at their first use (the
// program imports only kernel32 and the C run time); `complete` when all
// were found.
struct AccessCheckFunctions {
  decltype(&::GetFileSecurityW) GetFileSecurityW = nullptr;
  decltype(&::OpenProcessToken) OpenProcessToken = nullptr;
  decltype(&::DuplicateToken) DuplicateToken = nullptr;
  decltype(&::MapGenericMask) MapGenericMask = nullptr;
  decltype(&::AccessCheck) AccessCheck = nullptr;
  bool complete = false;
};

template <typename Function>
void Find(HMODULE module, const char* name, Function& function) {
  // Through the type of no arguments, as the compiler takes a cast of one
  // function type to another.
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

AccessCheckFunctions LoadAccessCheck() {
  AccessCheckFunctions functions;
  const HMODULE module = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return functions;
  Find(module, "GetFileSecurityW", functions.GetFileSecurityW);
  Find(module, "OpenProcessToken", functions.OpenProcessToken);
  Find(module, "DuplicateToken", functions.DuplicateToken);
  Find(module, "MapGenericMask", functions.MapGenericMask);
  Find(module, "AccessCheck", functions.AccessCheck);
  functions.complete = functions.GetFileSecurityW && functions.OpenProcessToken && functions.DuplicateToken &&
                       functions.MapGenericMask && functions.AccessCheck;
  return functions;
}

// Whether the access rules of the file or folder `path` give this process
// `access`, by the system's access check of its security descriptor with
// the process's token. TRUE where the rules cannot be read or checked: the
// run, which opens, decides then.
BOOL WINAPI RulesAllowByAccessCheck(LPCWSTR path, DWORD access) {
  static const AccessCheckFunctions check = LoadAccessCheck();
  if (!check.complete) return TRUE;
  constexpr SECURITY_INFORMATION kRules =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  check.GetFileSecurityW(path, kRules, nullptr, 0, &needed);
  if (needed == 0) return TRUE;
  std::unique_ptr<unsigned char[]> descriptor(new (std::nothrow) unsigned char[needed]);
  if (!descriptor || !check.GetFileSecurityW(path, kRules, descriptor.get(), needed, &needed)) return TRUE;
  HANDLE process_token = nullptr;
  if (!check.OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token)) return TRUE;
  HANDLE token = nullptr;
  const BOOL duplicated = check.DuplicateToken(process_token, SecurityImpersonation, &token);
  CloseHandle(process_token);
  if (!duplicated) return TRUE;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = access;
  check.MapGenericMask(&desired, &mapping);
  alignas(PRIVILEGE_SET) unsigned char privileges[256];
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  const BOOL checked = check.AccessCheck(descriptor.get(), token, desired, &mapping,
                                         reinterpret_cast<PPRIVILEGE_SET>(privileges), &privileges_size,
                                         &granted, &allowed);
  CloseHandle(token);
  return !checked || allowed;
}

// advapi32's functions that tell a file's owner and the process's user,
// loaded at their first use; `complete` when all were found.
struct OwnerFunctions {
  decltype(&::GetKernelObjectSecurity) GetKernelObjectSecurity = nullptr;
  decltype(&::GetSecurityDescriptorOwner) GetSecurityDescriptorOwner = nullptr;
  decltype(&::EqualSid) EqualSid = nullptr;
  decltype(&::IsWellKnownSid) IsWellKnownSid = nullptr;
  decltype(&::OpenProcessToken) OpenProcessToken = nullptr;
  decltype(&::GetTokenInformation) GetTokenInformation = nullptr;
  bool complete = false;
};

OwnerFunctions LoadOwnerFunctions() {
  OwnerFunctions functions;
  const HMODULE module = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return functions;
  Find(module, "GetKernelObjectSecurity", functions.GetKernelObjectSecurity);
  Find(module, "GetSecurityDescriptorOwner", functions.GetSecurityDescriptorOwner);
  Find(module, "EqualSid", functions.EqualSid);
  Find(module, "IsWellKnownSid", functions.IsWellKnownSid);
  Find(module, "OpenProcessToken", functions.OpenProcessToken);
  Find(module, "GetTokenInformation", functions.GetTokenInformation);
  functions.complete = functions.GetKernelObjectSecurity && functions.GetSecurityDescriptorOwner &&
                       functions.EqualSid && functions.IsWellKnownSid && functions.OpenProcessToken &&
                       functions.GetTokenInformation;
  return functions;
}

// The owner of the file, folder or link itself that `path` names, kept in
// `descriptor`; nullptr where it cannot be read.
PSID OwnerOf(const OwnerFunctions& functions, LPCWSTR path, std::unique_ptr<unsigned char[]>& descriptor) {
  const HANDLE handle = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  DWORD needed = 0;
  functions.GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (needed > 0) descriptor.reset(new (std::nothrow) unsigned char[needed]);
  if (needed == 0 || !descriptor ||
      !functions.GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor.get(), needed, &needed) ||
      !functions.GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted))
    owner = nullptr;
  CloseHandle(handle);
  return owner;
}

// Whether the link `link` in the folder `folder` may be followed, by the
// rule for shared folders: only another ordinary user may have made a link
// where the run does not expect one, so a link whose owner is neither this
// process's user, nor the folder's owner, nor the administrators or the
// system, is not followed. TRUE where the owners cannot be read.
BOOL WINAPI LinkMayBeFollowedByItsOwner(LPCWSTR link, LPCWSTR folder) {
  static const OwnerFunctions functions = LoadOwnerFunctions();
  if (!functions.complete) return TRUE;
  std::unique_ptr<unsigned char[]> link_descriptor;
  const PSID owner = OwnerOf(functions, link, link_descriptor);
  if (owner == nullptr || functions.IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      functions.IsWellKnownSid(owner, WinLocalSystemSid))
    return TRUE;
  HANDLE token = nullptr;
  if (!functions.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return TRUE;
  alignas(TOKEN_USER) unsigned char user[256];
  DWORD user_size = 0;
  const BOOL known = functions.GetTokenInformation(token, TokenUser, user, sizeof user, &user_size);
  CloseHandle(token);
  if (!known) return TRUE;
  if (functions.EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) return TRUE;
  std::unique_ptr<unsigned char[]> folder_descriptor;
  const PSID folder_owner = OwnerOf(functions, folder, folder_descriptor);
  return folder_owner == nullptr || functions.EqualSid(owner, folder_owner);
}

// ntdll's NtQueryInformationFile, found at its first use; "not
// implemented" where it cannot be had.
NTSTATUS NTAPI QueryInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                    FILE_INFORMATION_CLASS kind) {
  using Function = decltype(&::NtQueryInformationFile);
  static const Function query = [] {
    Function function = nullptr;
    if (const HMODULE module = GetModuleHandleW(L"ntdll.dll")) Find(module, "NtQueryInformationFile", function);
    return function;
  }();
  if (query == nullptr) return static_cast<NTSTATUS>(0xC0000002L);  // STATUS_NOT_IMPLEMENTED
  return query(file, status, information, length, kind);
}

// The system calls of the file primitives: the real ones, unless a test has
// put others in their place.
Win32SystemCalls sys = {
    .CreateFileW = &::CreateFileW,
    .CloseHandle = &::CloseHandle,
    .ReadFile = &::ReadFile,
    .WriteFile = &::WriteFile,
    .FlushFileBuffers = &::FlushFileBuffers,
    .SetEndOfFile = &::SetEndOfFile,
    .GetFileSizeEx = &::GetFileSizeEx,
    .GetFileType = &::GetFileType,
    .GetFileAttributesW = &::GetFileAttributesW,
    .SetFileInformationByHandle = &::SetFileInformationByHandle,
    .GetFileInformationByHandle = &::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = &::GetFileInformationByHandleEx,
    .GetFinalPathNameByHandleW = &::GetFinalPathNameByHandleW,
    .ReplaceFileW = &::ReplaceFileW,
    .MoveFileExW = &::MoveFileExW,
    .DeleteFileW = &::DeleteFileW,
    .GetFullPathNameW = &::GetFullPathNameW,
    .FindFirstFileW = &::FindFirstFileW,
    .FindNextFileW = &::FindNextFileW,
    .FindClose = &::FindClose,
    .GetDriveTypeW = &::GetDriveTypeW,
    .GetVolumeInformationByHandleW = &::GetVolumeInformationByHandleW,
    .RulesAllow = &RulesAllowByAccessCheck,
    .NtQueryInformationFile = &QueryInformationFile,
    .GetFileAttributesExW = &::GetFileAttributesExW,
    .LinkMayBeFollowed = &LinkMayBeFollowedByItsOwner,
    .LockFileEx = &::LockFileEx,
    .UnlockFileEx = &::UnlockFileEx,
    .rand_s = &::rand_s,
};

// What a failing call was doing; the same error means different failures
// when opening a file to read it and when creating one.
enum class Operation { kOpenForReading, kOpenForWriting, kCreate, kTransfer };

// The error the mapping below last turned into a failure, for its words.
struct MappedError {
  DWORD error = ERROR_SUCCESS;
  Operation operation = Operation::kTransfer;
} last_mapped;

// The one place where a system error code becomes a failure number.
int FailureFromError(DWORD error, Operation operation) {
  last_mapped = {error, operation};
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return kPermissionDenied;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
      return kPathFileAccessError;
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_CANNOT_MAKE:
      return kTooManyFiles;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      // A file that cannot be created for lack of room is "Too many files".
      return operation == Operation::kTransfer ? kDiskFull : kTooManyFiles;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kOutOfMemory;
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
      return kDiskNotReady;
    case ERROR_WRITE_FAULT:
      return kDeviceFault;
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
      return kDeviceUnavailable;
    case ERROR_UNRECOGNIZED_MEDIA:
    case ERROR_NOT_DOS_DISK:
      return kDiskMediaError;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    // The server of a share lost on the way: whatever was written may or
    // may not have reached it.
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_VC_DISCONNECTED:
    case ERROR_SEM_TIMEOUT:
      return kDeviceIoError;
    default:
      break;
  }
  switch (operation) {
    case Operation::kOpenForReading: return kFileNotFound;
    case Operation::kOpenForWriting:
    case Operation::kCreate: return kTooManyFiles;
    case Operation::kTransfer: break;
  }
  return kPathFileAccessError;
}

int LastFailure(Operation operation) { return FailureFromError(GetLastError(), operation); }

// Sixteen hexadecimal digits from the system's random numbers. They make a
// temporary name that no other run picks, not even one of the same process
// id on another machine that shares the folder.
std::wstring RandomDigits() {
  std::uint64_t value = 0;
  for (int half = 0; half < 2; ++half) {
    unsigned int random = 0;
    if (sys.rand_s(&random) != 0) random = static_cast<unsigned int>(GetTickCount64()) ^ GetCurrentThreadId();
    value = (value << 32) | random;
  }
  std::wstring digits(16, L'0');
  for (wchar_t& digit : digits) {
    digit = L"0123456789abcdef"[value >> 60];
    value <<= 4;
  }
  return digits;
}

// ---- Names ----------------------------------------------------------------

// Names come in the system's 8-bit code page. A full path is kept as UTF-8,
// so that it names the file exactly whatever the directories are called.
std::wstring WidePath(const std::string& path) { return Widened(path, CP_UTF8); }

std::size_t BaseStart(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/:");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

// The form of a full path that the file functions take past 260 characters:
// "\\?\" before a drive path, "\\?\UNC\" for the "\\" of a network path.
// That form hands the name to the file system as it stands, so it is made
// only from a full path, which has no "." or ".." and no "/" left. A path
// in that form already, or one of a device ("\\.\"), stays as it is.
std::wstring LongPathForm(std::wstring full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

// The start of a name beside `target`, in its directory, that only this
// process makes: a hidden name after the target's own, then the process id;
// random digits end it.
std::wstring StemBeside(const std::wstring& target) {
  const std::size_t base = BaseStart(target);
  std::wstring stem = target.substr(0, base);
  stem += L'.';
  stem += target.substr(base);
  stem += L".ctlsync-";
  stem += std::to_wstring(GetCurrentProcessId());
  stem += L'-';
  return stem;
}

// The name beside `target` of a complete copy of the bytes it is being
// overwritten with: the same for every run, so that the next run finds it.
std::wstring CompleteCopyOf(const std::wstring& target) {
  const std::size_t base = BaseStart(target);
  std::wstring name = target.substr(0, base);
  name += L'.';
  name += target.substr(base);
  name += L".ctlsync-complete";
  return name;
}

// Gives up the slot of a temporary file, removing the file when asked.
void Forget(const std::wstring& temporary, bool remove) {
  SlotsHeld held;
  if (remove) sys.DeleteFileW(temporary.c_str());
  temporary_files.Release(temporary);
}

// ---- Files ----------------------------------------------------------------

HANDLE OpenExisting(const std::wstring& path, DWORD access) {
  return sys.CreateFileW(path.c_str(), access, kDefaultSharing, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A device (CON, NUL, a port) where a file is expected is refused.
bool IsDiskFile(HANDLE handle) { return sys.GetFileType(handle) == FILE_TYPE_DISK; }

// The file that writing `target` replaces: the one its symbolic links end at,
// so that a link stays a link. `target` stays as it is when the system
// cannot name that file.
void FollowLinks(HANDLE opened, std::wstring& target) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD length = sys.GetFinalPathNameByHandleW(opened, nullptr, 0, flags);
  if (length == 0) return;
  std::wstring final_path(length, L'\0');
  const DWORD written = sys.GetFinalPathNameByHandleW(opened, final_path.data(), length, flags);
  if (written == 0 || written >= length) return;
  final_path.resize(written);
  target = std::move(final_path);
}

// Whether another program holds the file open without letting it be
// replaced; the move over such a file is refused as a plain access denial.
bool HeldWithoutDeleteSharing(const std::wstring& path) {
  const HANDLE probe = sys.CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The byte a run locks while it works with a file (LockFile): one far past
// any end of file, which no program reads, writes or locks, so that the lock
// stands in the way of nothing else. The file system keeps two holders of a
// range apart, a server's for handles of every machine. A file written in
// place is locked whole, every byte before it, while it is overwritten.
constexpr std::uint64_t kRunLockOffset = std::uint64_t{1} << 62;

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// Whether LockFileEx's error says that the file system keeps no locks.
bool KeepsNoLocks(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether LockFileEx's error says that another handle holds the range.
bool HeldByAnother(DWORD error) { return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING; }

// Whether the file `path` names may be deleted, and so renamed, by this
// user: whether it opens by its name with delete access. Only a refusal of
// that access says no.
bool MayBeRemovedByName(const std::wstring& path) {
  const HANDLE probe = sys.CreateFileW(path.c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(probe);
    return true;
  }
  return GetLastError() != ERROR_ACCESS_DENIED;
}

// How often, and how far apart, a file on a share that another program
// holds is asked for again before it counts as busy.
constexpr int kBusyAttempts = 5;
constexpr DWORD kBusyPause = 200;  // milliseconds

// The most bytes written in place where no complete copy can stand beside
// the file. At the console window's close, a log-off or a shut-down the
// system ends a console program about five seconds after its control
// handler is called, and the handler waits for a write in place to end: so
// the write must end well within that, on a slow share too. 64 KiB is 128
// blocks written and as many read, each a round trip where the client
// caches nothing, and a flush: under 3 s at 10 ms a round trip, with the
// room a busy server or a slow flush needs. Every control file of up to 500
// lines of 80 characters, the most the DOS original took, stays under it.
constexpr std::uint64_t kLongestInPlace = 64 * 1024;
constexpr std::string_view kLongestInPlaceReason =
    "more than 65,536 bytes to write in place, which Windows may cut short at a log-off or a closed console; "
    "let the folder take new files";

// Whether `path` (in the "\\?\" form) lies on a share: a UNC path, or a
// drive that the system maps to one.
bool OnAShare(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return true;
  if (path.size() < 7 || !path.starts_with(L"\\\\?\\") || path[5] != L':') return false;
  const std::wstring root = path.substr(4, 2) + L"\\";
  return sys.GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

// The attributes a replaced file hands on to the file that replaces it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Whether FlushFileBuffers' error says that the handle cannot be flushed,
// rather than that the disk failed.
bool CannotFlush(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
}

int CloseChecked(HANDLE handle) {
  return sys.CloseHandle(handle) ? kSucceeded : LastFailure(Operation::kTransfer);
}

// ---- Identities ------------------------------------------------------------

// Marks the volume of an identity made from the file's final path, for a
// file system that gives no file ID (some servers, some of the FAT family,
// which have no hard links either): it never equals one made from an ID.
constexpr std::uint64_t kIdentityByPath = std::uint64_t{1} << 32;

// Two 64-bit FNV-1a hashes of different starts, one for each half.
void HashInto(std::wstring_view text, FileIdentity& identity) {
  std::uint64_t first = 0xcbf29ce484222325;
  std::uint64_t second = 0x84222325cbf29ce4;
  for (const wchar_t unit : text) {
    const wchar_t folded = unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
    for (const unsigned part : {static_cast<unsigned>(folded) & 0xFF, static_cast<unsigned>(folded) >> 8}) {
      first = (first ^ part) * 0x100000001b3;
      second = (second ^ part) * 0x100000001b3;
    }
  }
  identity.high = first;
  identity.low = second;
}

// The file's final path as the system gives it by the handle, with the
// volume's device name ("\Device\HarddiskVolume2\..." or, on a share,
// "\Device\Mup\..."), so that every drive letter and UNC name of it gives
// one path.
bool FinalDevicePath(HANDLE handle, std::wstring& path) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_NT;
  const DWORD length = sys.GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  if (length == 0) return false;
  path.assign(length, L'\0');
  const DWORD written = sys.GetFinalPathNameByHandleW(handle, path.data(), length, flags);
  if (written == 0 || written >= length) return false;
  path.resize(written);
  return true;
}

// The identity of the file open as `handle`; false when it cannot be had.
bool IdentityOfHandle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (sys.GetFileInformationByHandle(handle, &information)) {
    identity.volume = information.dwVolumeSerialNumber;
    // The 128-bit ID where the file system has one (ReFS), whose 64-bit
    // index is not unique; otherwise the index, as the 128-bit ID holds it.
    FILE_ID_INFO id_information;
    if (sys.GetFileInformationByHandleEx(handle, FileIdInfo, &id_information, sizeof id_information)) {
      std::memcpy(&identity.low, id_information.FileId.Identifier, sizeof identity.low);
      std::memcpy(&identity.high, id_information.FileId.Identifier + 8, sizeof identity.high);
    } else {
      identity.high = 0;
      identity.low = (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    }
    if (identity.high != 0 || identity.low != 0) return true;
  }
  // No ID: the final path, volume and name, stands for the file.
  std::wstring path;
  if (!FinalDevicePath(handle, path)) return false;
  identity.volume = kIdentityByPath;
  HashInto(path, identity);
  return true;
}

// The identity of the file `path` names; false when it cannot be had. The
// file is opened for its attributes only, which no other program's sharing
// refuses and which stands in the way of no move, and closed at once.
bool IdentityOf(const std::wstring& path, FileIdentity& identity) {
  const HANDLE handle = sys.CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOfHandle(handle, identity);
  sys.CloseHandle(handle);
  return known;
}

class Win32File final : public SystemFile {
 public:
  // `overwrites`: the handle of an existing target, whose bytes a write or
  // a reserve changes.
  Win32File(HANDLE handle, bool overwrites) : handle_(handle), overwrites_(overwrites) {}
  ~Win32File() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    LetGoOfTheWhole();
    sys.CloseHandle(handle_);
  }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  int Read(std::span<char> buffer, std::size_t& count) override {
    DWORD got = 0;
    if (!sys.ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return LastFailure(Operation::kTransfer);
    count = got;
    return kSucceeded;
  }

  int Write(std::span<const char> bytes) override {
    if (const int failure = LockTheWhole(); failure != kSucceeded) return failure;
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!sys.WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return AsChanged(LastFailure(Operation::kTransfer));
      if (written == 0) return AsChanged(kDiskFull);
      bytes_written_ += written;
      bytes = bytes.subspan(written);
    }
    return kSucceeded;
  }

  std::uint64_t BytesWritten() const override { return bytes_written_; }

  bool EndMovedByReserve() const override { return end_moved_; }

  int Status(FileStatus& status) override {
    BY_HANDLE_FILE_INFORMATION information;
    if (!sys.GetFileInformationByHandle(handle_, &information)) return LastFailure(Operation::kTransfer);
    FileIdentity identity;
    if (!IdentityOfHandle(handle_, identity)) return LastFailure(Operation::kTransfer);
    status = {identity, (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow};
    return kSucceeded;
  }

  // The allocation of a file that is to grow, set to its new length; one
  // that holds that many bytes already overwrites them in its own clusters
  // (and a smaller allocation would cut it). Where the allocation cannot be
  // set (wine has no call for it), the end of the file moves out to the new
  // length instead, which allocates its clusters as well.
  int Reserve(std::uint64_t length) override {
    if (const int failure = LockTheWhole(); failure != kSucceeded) return failure;
    LARGE_INTEGER size{};
    if (!sys.GetFileSizeEx(handle_, &size)) return LastFailure(Operation::kTransfer);
    if (static_cast<std::uint64_t>(size.QuadPart) >= length) return kSucceeded;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (sys.SetFileInformationByHandle(handle_, FileAllocationInfo, &allocation, sizeof allocation))
      return kSucceeded;
    const DWORD error = GetLastError();
    if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_PARAMETER)
      return FailureFromError(error, Operation::kTransfer);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (sys.SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
      end_moved_ = true;
      return kSucceeded;
    }
    return LastFailure(Operation::kTransfer);
  }

  int Cut() override {
    return sys.SetEndOfFile(handle_) ? kSucceeded : AsChanged(LastFailure(Operation::kTransfer));
  }

  int Sync() override {
    return sys.FlushFileBuffers(handle_) ? kSucceeded : AsChanged(LastFailure(Operation::kTransfer));
  }

  int Close() override {
    LetGoOfTheWhole();
    return CloseChecked(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

  // The access rights come from the directory, as for any new file; the
  // attributes of a replaced file are handed on.
  int TakeProtectionOf(const std::string& file, bool replacing_it) override {
    if (!replacing_it) return kSucceeded;
    const DWORD attributes = sys.GetFileAttributesW(WidePath(file).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kKeptAttributes) == 0)
      return kSucceeded;
    FILE_BASIC_INFO information{};
    information.FileAttributes = attributes & kKeptAttributes;
    if (sys.SetFileInformationByHandle(handle_, FileBasicInfo, &information, sizeof information))
      return kSucceeded;
    return LastFailure(Operation::kTransfer);
  }

 private:
  // Before its first byte changes, an existing target is locked whole
  // against every other handle, without waiting: another program's lock on
  // a part of it (a COBOL run time's lock of a record) refuses the write
  // ("Permission denied") while the file is whole, where the write would
  // otherwise fail half way. Held to the close; a file system that keeps no
  // locks goes without.
  int LockTheWhole() {
    if (!overwrites_ || locked_whole_ || keeps_no_locks_) return kSucceeded;
    OVERLAPPED range = At(0);
    if (sys.LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       static_cast<DWORD>(kRunLockOffset), static_cast<DWORD>(kRunLockOffset >> 32),
                       &range)) {
      locked_whole_ = true;
      return kSucceeded;
    }
    const DWORD error = GetLastError();
    if (KeepsNoLocks(error)) {
      keeps_no_locks_ = true;
      return kSucceeded;
    }
    return FailureFromError(HeldByAnother(error) ? ERROR_LOCK_VIOLATION : error, Operation::kTransfer);
  }

  // A failure once an existing target's bytes have changed (a server lost on
  // the way, a disk full despite the reserve) is never one whose report
  // says that the files are as they were: it is the disk's failure, whose
  // report says what an overwrite leaves.
  int AsChanged(int failure) const {
    const bool changed = overwrites_ && (bytes_written_ > 0 || end_moved_);
    if (!changed || failure == kDeviceIoError || failure == kDeviceFault) return failure;
    return kDeviceIoError;
  }

  void LetGoOfTheWhole() {
    if (!locked_whole_) return;
    OVERLAPPED range = At(0);
    sys.UnlockFileEx(handle_, 0, static_cast<DWORD>(kRunLockOffset),
                     static_cast<DWORD>(kRunLockOffset >> 32), &range);
    locked_whole_ = false;
  }

  HANDLE handle_;
  bool overwrites_;
  bool locked_whole_ = false;
  bool keeps_no_locks_ = false;  // the file system, for the lock of the whole
  std::uint64_t bytes_written_ = 0;
  bool end_moved_ = false;  // by a reserve
};

int Opened(HANDLE handle, std::unique_ptr<SystemFile>& file, bool overwrites = false) {
  file.reset(new (std::nothrow) Win32File(handle, overwrites));
  if (file) return kSucceeded;
  sys.CloseHandle(handle);
  return kOutOfMemory;
}

// ---- The locks on the files themselves ------------------------------------

// Lets go of the run's byte explicitly (the system frees the locks of a
// closed handle only when it comes to it), and closes the handle.
void LetGoOfRunLock(HANDLE handle) {
  OVERLAPPED range = At(kRunLockOffset);
  sys.UnlockFileEx(handle, 0, 1, 0, &range);
  sys.CloseHandle(handle);
}

// The backups read in place of missing targets while their locks are held
// (ReadFromBackup), by the targets' paths.
std::map<std::wstring, std::wstring> backups_read;

class Win32FileLock final : public FileLock {
 public:
  // `stands_for`, when not empty: the missing target whose backup this
  // locks, read in its place.
  Win32FileLock(HANDLE handle, const FileIdentity& identity, std::wstring stands_for = {})
      : handle_(handle), identity_(identity), stands_for_(std::move(stands_for)) {}
  ~Win32FileLock() override {
    if (!stands_for_.empty()) backups_read.erase(stands_for_);
    LetGoOfRunLock(handle_);
  }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

  const FileIdentity& Identity() const override { return identity_; }

 private:
  HANDLE handle_;
  FileIdentity identity_;
  std::wstring stands_for_;
};

// Whether the file or folder `path` lies on a volume mounted read-only.
bool OnAReadOnlyVolume(const std::wstring& path, DWORD flags) {
  const HANDLE handle = sys.CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD volume_flags = 0;
  const bool read_only =
      sys.GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0) &&
      (volume_flags & FILE_READ_ONLY_VOLUME) != 0;
  sys.CloseHandle(handle);
  return read_only;
}

// The names of a file as FileHardLinkInformation lists them: each the ID
// of its folder and its name there.
struct LinkEntry {
  ULONG next_entry_offset;
  LONGLONG parent_file_id;
  ULONG file_name_length;  // in bytes
  WCHAR file_name[1];
};
struct LinksInformation {
  ULONG bytes_needed;
  ULONG entries_returned;
  LinkEntry entry;
};
constexpr auto kHardLinkInformation = static_cast<FILE_INFORMATION_CLASS>(46);  // FileHardLinkInformation

bool SameNameIgnoringCase(std::wstring_view one, std::wstring_view other) {
  const auto folded = [](wchar_t unit) { return unit >= L'A' && unit <= L'Z' ? unit - L'A' + L'a' : unit; };
  return one.size() == other.size() && std::equal(one.begin(), one.end(), other.begin(),
                                                  [&](wchar_t a, wchar_t b) { return folded(a) == folded(b); });
}

// Whether the file of several names open as `handle` (found at `path`) has
// a name where a run may not expect one of its file: one that is neither in
// its own folder nor of its own name in another folder (another folder's
// control file, as a copy of the suite's folder made with hard links has
// it). Another user may have made such a name a hard link to a file of the
// user's, which the run would then overwrite with lines of that user's
// choosing. Where the names cannot be listed (the file system or the
// system does not tell them), none counts as unexpected.
bool HasAnUnexpectedName(HANDLE handle, const std::wstring& path) {
  constexpr ULONG kRoom = 64 * 1024;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kRoom]);
  if (!buffer) return false;
  IO_STATUS_BLOCK status{};
  if (sys.NtQueryInformationFile(handle, &status, buffer.get(), kRoom, kHardLinkInformation) != 0) return false;
  const std::size_t base = BaseStart(path);
  const std::wstring_view own_name = std::wstring_view(path).substr(base);
  const HANDLE folder = sys.CreateFileW(path.substr(0, base).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = sys.GetFileInformationByHandle(folder, &information);
  sys.CloseHandle(folder);
  if (!known) return false;
  const auto own_folder =
      static_cast<LONGLONG>((ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow);
  const auto* links = reinterpret_cast<const LinksInformation*>(buffer.get());
  const unsigned char* at = reinterpret_cast<const unsigned char*>(&links->entry);
  for (ULONG entry = 0; entry < links->entries_returned; ++entry) {
    const auto* link = reinterpret_cast<const LinkEntry*>(at);
    const std::wstring_view name(link->file_name, link->file_name_length / sizeof(WCHAR));
    if (link->parent_file_id != own_folder && !SameNameIgnoringCase(name, own_name)) return true;
    if (link->next_entry_offset == 0) break;
    at += link->next_entry_offset;
  }
  return false;
}

// Every link on the way to the full path `path` (a symbolic link or a
// junction, the last name's too) may be followed (LinkMayBeFollowed):
// "Path/File access error" where one may not. Each name from the drive or
// share on is looked at by itself, so that a link to a folder on the way
// is met as well as one the last name gives.
int LinksOnTheWay(const std::wstring& path) {
  std::size_t start = 0;
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    start = path.find(L'\\', path.find(L'\\', 8) + 1);  // after the server and the share
    if (start == std::wstring::npos) return kSucceeded;
  } else if (path.size() > 7 && path.starts_with(L"\\\\?\\") && path[5] == L':' && path[6] == L'\\') {
    start = 6;
  } else {
    return kSucceeded;
  }
  for (std::size_t end = path.find(L'\\', start + 1);; end = path.find(L'\\', end + 1)) {
    const std::wstring prefix = path.substr(0, end);
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!sys.GetFileAttributesExW(prefix.c_str(), GetFileExInfoStandard, &attributes)) break;  // not there: nothing further
    if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      WIN32_FIND_DATAW found;
      const HANDLE search = sys.FindFirstFileW(prefix.c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        sys.FindClose(search);
        const bool link = found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
        if (link && !sys.LinkMayBeFollowed(prefix.c_str(), prefix.substr(0, BaseStart(prefix)).c_str()))
          return kPathFileAccessError;
      }
    }
    if (end == std::wstring::npos) break;
  }
  return kSucceeded;
}

// TakeRunLock's result for a file system that keeps no locks.
constexpr int kNoLocks = -100;

// The run's byte of the file open as `handle`: at once where no other run
// holds it; otherwise, with kUntilFree, once that run lets go, and with
// kNot, kHeldElsewhere.
int TakeRunLock(HANDLE handle, LockWait wait) {
  OVERLAPPED range = At(kRunLockOffset);
  if (sys.LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
    return kSucceeded;
  DWORD error = GetLastError();
  if (HeldByAnother(error)) {
    if (wait == LockWait::kNot) return kHeldElsewhere;
    range = At(kRunLockOffset);
    if (sys.LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) return kSucceeded;
    error = GetLastError();
  }
  return KeepsNoLocks(error) ? kNoLocks : FailureFromError(error, Operation::kTransfer);
}

// The newest of the backups beside `target` (`.NAME.ctlsync-PID-RANDOM.old`,
// as Replace names them): each is an old file itself, whole, that a run
// moved away while the new one took its name; false when there is none.
bool NewestBackupBeside(const std::wstring& target, std::wstring& backup) {
  const std::size_t base = BaseStart(target);
  const std::wstring folder = target.substr(0, base);
  const std::wstring pattern = folder + L"." + target.substr(base) + L".ctlsync-*.old";
  WIN32_FIND_DATAW found;
  const HANDLE search = sys.FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ULONGLONG newest = 0;
  do {
    const ULONGLONG written =
        (ULONGLONG{found.ftLastWriteTime.dwHighDateTime} << 32) | found.ftLastWriteTime.dwLowDateTime;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (backup.empty() || written > newest)) {
      backup = folder + found.cFileName;
      newest = written;
    }
  } while (sys.FindNextFileW(search, &found));
  sys.FindClose(search);
  return !backup.empty();
}

// Says on standard error what a run did of its own accord before its work.
void Tell(const std::wstring& text) {
  const std::string line = "ctlsync: " + Narrowed(text) + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// A missing `target` beside which a backup lies: a run was stopped, or
// refused both moves, while the new file was to take the old one's name, and
// the old one went under the backup name. Under the lock of that very file
// (the run, if it is still there, holds it until it is done), and where the
// target is still missing, the backup is read in the target's place
// (OpenForReading) until the lock goes; a run's replace then puts the new
// file under the target's name and removes the backup. Nothing is moved
// until then, so that the check, which reads as the run reads, changes
// nothing. kSucceeded with `lock` empty where there is no such backup.
int ReadFromBackup(const std::wstring& target, LockWait wait, std::unique_ptr<FileLock>& lock,
                   LockHolder& holder) {
  std::wstring backup;
  if (!NewestBackupBeside(target, backup)) return kSucceeded;
  const HANDLE handle = sys.CreateFileW(backup.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kSucceeded;
  FileIdentity identity;
  if (!IdentityOfHandle(handle, identity)) {
    sys.CloseHandle(handle);
    return kSucceeded;
  }
  if (const int failure = TakeRunLock(handle, wait); failure != kSucceeded) {
    sys.CloseHandle(handle);
    if (failure == kHeldElsewhere) holder = {identity, 0};
    return failure == kNoLocks ? kSucceeded : failure;
  }
  if (sys.GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    LetGoOfRunLock(handle);  // the run before put it back, or finished
    return kSucceeded;
  }
  lock.reset(new (std::nothrow) Win32FileLock(handle, identity, target));
  if (!lock) {
    LetGoOfRunLock(handle);
    return kOutOfMemory;
  }
  backups_read[target] = backup;
  Tell(target.substr(BaseStart(target)) + L": missing; read from " + backup.substr(BaseStart(backup)) +
       L", where a run that did not finish its replace moved it");
  return kSucceeded;
}

class Win32Files final : public SystemFiles {
 public:
  std::string_view TakeFailureReason(int failure) override {
    const MappedError mapped = std::exchange(last_mapped, {});
    if (mapped.error == ERROR_SUCCESS || FailureFromError(mapped.error, mapped.operation) != failure) return {};
    last_mapped = {};
    static char words[256];  // the system's message, without its full stop and line end
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  mapped.error, 0, words, sizeof words, nullptr);
    while (length > 0 && (words[length - 1] == '\r' || words[length - 1] == '\n' ||
                          words[length - 1] == ' ' || words[length - 1] == '.'))
      --length;
    return {words, length};
  }

  int ResolveName(std::string_view name, std::string& path) override {
    const std::wstring given = Widened(name, CP_ACP);
    const DWORD length = sys.GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (length == 0) return LastFailure(Operation::kOpenForWriting);
    std::wstring full(length, L'\0');
    const DWORD written = sys.GetFullPathNameW(given.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) return LastFailure(Operation::kOpenForWriting);
    full.resize(written);
    full = LongPathForm(std::move(full));
    // The entry as the directory spells it, or the name in lower case for a
    // file still to be made; wildcards are never looked up.
    const std::size_t base = BaseStart(full);
    if (full.find_first_of(L"*?", base) == std::wstring::npos) {
      WIN32_FIND_DATAW found;
      const HANDLE search = sys.FindFirstFileW(full.c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        sys.FindClose(search);
        full.replace(base, std::wstring::npos, found.cFileName);
      } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        for (std::size_t i = base; i < full.size(); ++i)
          if (full[i] >= L'A' && full[i] <= L'Z') full[i] = static_cast<wchar_t>(full[i] - L'A' + L'a');
      }
    }
    path = Narrowed(full);
    return kSucceeded;
  }


  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override {
    const std::wstring wide_path = WidePath(path);
    if (const int refusal = LinksOnTheWay(wide_path); refusal != kSucceeded) return refusal;
    HANDLE opened = OpenExisting(wide_path, GENERIC_READ);
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      if (const auto backup = backups_read.find(wide_path); backup != backups_read.end())
        opened = OpenExisting(backup->second, GENERIC_READ);
      else
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    if (opened == INVALID_HANDLE_VALUE) return LastFailure(Operation::kOpenForReading);
    if (!IsDiskFile(opened)) {
      sys.CloseHandle(opened);
      return kPathFileAccessError;
    }
    return Opened(opened, file);
  }

  // The target opened as the run opens it, and closed unchanged.
  // As OpenTarget, opening nothing for writing: the attributes, the
  // volume's read-only flag, the access rules (the access check of what a
  // write asks for, and of delete for a replace), and a holder that lets
  // nobody read the file, found by an open for reading. What only an open
  // for writing meets (a holder that shares reading but not writing) is
  // left to the run.
  int ProbeTarget(const std::string& path, Target& target) override {
    std::wstring wide_target = WidePath(path);
    target.path = path;
    target.exists = false;
    target.replaceable = true;
    const std::wstring folder = wide_target.substr(0, BaseStart(wide_target));
    if (const int refusal = LinksOnTheWay(wide_target); refusal != kSucceeded) return refusal;
    const DWORD attributes = sys.GetFileAttributesW(wide_target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return FailureFromError(error, Operation::kOpenForWriting);
      // Not there yet: whether its folder takes it.
      if (OnAReadOnlyVolume(folder, FILE_FLAG_BACKUP_SEMANTICS)) return kPermissionDenied;
      return sys.RulesAllow(folder.c_str(), FILE_ADD_FILE) ? kSucceeded : kPathFileAccessError;
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return kPathFileAccessError;
    const HANDLE handle = sys.CreateFileW(wide_target.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastFailure(Operation::kOpenForWriting);
    if (!IsDiskFile(handle)) {
      sys.CloseHandle(handle);
      return kPathFileAccessError;
    }
    DWORD volume_flags = 0;
    const bool read_only_volume =
        sys.GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0) &&
        (volume_flags & FILE_READ_ONLY_VOLUME) != 0;
    BY_HANDLE_FILE_INFORMATION information;
    target.several_names =
        sys.GetFileInformationByHandle(handle, &information) && information.nNumberOfLinks > 1;
    IdentityOfHandle(handle, target.identity);
    FollowLinks(handle, wide_target);
    target.unexpected_name = target.several_names && HasAnUnexpectedName(handle, wide_target);
    sys.CloseHandle(handle);
    if (read_only_volume) return kPermissionDenied;
    if (!sys.RulesAllow(wide_target.c_str(), FILE_GENERIC_WRITE)) return kPathFileAccessError;
    const std::wstring own_folder = wide_target.substr(0, BaseStart(wide_target));
    if (!sys.RulesAllow(wide_target.c_str(), DELETE) && !sys.RulesAllow(own_folder.c_str(), FILE_DELETE_CHILD))
      target.replaceable = false;
    // Nothing can be made beside it: it would be written in place.
    if (!sys.RulesAllow(own_folder.c_str(), FILE_ADD_FILE)) {
      target.replaceable = false;
      target.no_new_entry = true;
    }
    const HANDLE reading = OpenExisting(wide_target, GENERIC_READ);
    if (reading == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) return kPermissionDenied;
    if (reading != INVALID_HANDLE_VALUE) sys.CloseHandle(reading);
    target.path = Narrowed(wide_target);
    target.exists = true;
    return kSucceeded;
  }

  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    std::wstring wide_target = WidePath(path);
    if (const int refusal = LinksOnTheWay(wide_target); refusal != kSucceeded) {
      target.path = path;
      return refusal;
    }
    // The read-only attribute refuses writing on its own: a file system that
    // waives it for a privileged user (wine's, run by root) must not.
    const DWORD attributes = sys.GetFileAttributesW(wide_target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return kPathFileAccessError;
    // Asking for delete access too finds a file that cannot be replaced:
    // one that another program holds open without letting it be replaced,
    // or one whose access rights let this user write it but not delete it
    // (so that users cannot remove it). When it can be written all the same
    // (the C run time's sharing; "Write" without "Modify"), it is written
    // in place.
    HANDLE existing = OpenExisting(wide_target, GENERIC_WRITE | DELETE);
    // On a share, the program that holds the file may be one on another
    // machine that reads it: the file is busy, and writing it in place
    // would change what that program reads under it. It is asked again a
    // few times, a moment apart, then refused with nothing changed.
    DWORD error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_SHARING_VIOLATION && OnAShare(wide_target)) {
      for (int attempt = 1; error == ERROR_SHARING_VIOLATION && attempt < kBusyAttempts; ++attempt) {
        Sleep(kBusyPause);
        existing = OpenExisting(wide_target, GENERIC_WRITE | DELETE);
        error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      }
      if (error == ERROR_SHARING_VIOLATION) {
        target.path = path;
        return kPermissionDenied;
      }
    }
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      existing = OpenExisting(wide_target, GENERIC_WRITE);
      target.replaceable = false;
    }
    if (existing == INVALID_HANDLE_VALUE) {
      target.path = path;
      target.replaceable = true;
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return kSucceeded;
      return LastFailure(Operation::kOpenForWriting);
    }
    if (!IsDiskFile(existing)) {
      sys.CloseHandle(existing);
      return kPathFileAccessError;
    }
    // A move would give only this name the new bytes: whether the file has
    // several names (hard links), and one where a run may not expect it.
    BY_HANDLE_FILE_INFORMATION information;
    target.several_names =
        sys.GetFileInformationByHandle(existing, &information) && information.nNumberOfLinks > 1;
    FollowLinks(existing, wide_target);
    target.unexpected_name = target.several_names && HasAnUnexpectedName(existing, wide_target);
    target.path = Narrowed(wide_target);
    target.exists = true;
    return Opened(existing, file, true);
  }

  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override {
    const std::wstring stem = StemBeside(WidePath(target));
    SlotsHeld held;
    TemporaryFiles::Slot* slot = temporary_files.FreeSlot();
    if (slot == nullptr) return FailureFromError(ERROR_TOO_MANY_OPEN_FILES, Operation::kCreate);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring candidate = stem + RandomDigits();
      // It may be deleted while open, so that the control handler can
      // remove it at any moment; its handle may delete it too, whatever the
      // folder's access rights give to files made in it.
      const HANDLE handle = sys.CreateFileW(
          candidate.c_str(), GENERIC_WRITE | DELETE, kDefaultSharing | FILE_SHARE_DELETE, nullptr,
          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
        if (error == ERROR_ACCESS_DENIED) {
          FailureFromError(error, Operation::kCreate);  // its words, should the refusal stand
          return kNoNewEntry;
        }
        return FailureFromError(error, Operation::kCreate);
      }
      // A folder whose access rights let users make files in it but not
      // delete or rename them would keep every file made beside a target:
      // it takes no new entry, and this one goes at once, through its
      // handle.
      if (!MayBeRemovedByName(candidate)) {
        FILE_DISPOSITION_INFO gone{TRUE};
        sys.SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone);
        sys.CloseHandle(handle);
        return CreateInItsPlace(WidePath(target), *slot, file, temporary);
      }
      TemporaryFiles::Fill(*slot, candidate);
      temporary = Narrowed(candidate);
      if (const int failure = Opened(handle, file); failure != kSucceeded) {
        Forget(candidate, true);
        return failure;
      }
      return kSucceeded;
    }
    return FailureFromError(ERROR_FILE_EXISTS, Operation::kCreate);
  }

  // In a folder that keeps what is made in it, a target that does not
  // exist yet is made in its own place and is the new file itself: the
  // replace leaves it where it is, and a failure leaves it there, empty or
  // written in part, for the next run, which writes it in place. Nothing
  // else is made beside anything, ever.
  static int CreateInItsPlace(const std::wstring& target, TemporaryFiles::Slot& slot,
                              std::unique_ptr<SystemFile>& file, std::string& temporary) {
    const HANDLE handle = sys.CreateFileW(target.c_str(), GENERIC_WRITE, kDefaultSharing | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // There already, or refused: a folder that takes no new entry.
      const DWORD error = GetLastError();
      const int failure = FailureFromError(error, Operation::kCreate);
      return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED
                 ? kNoNewEntry
                 : failure;
    }
    TemporaryFiles::Fill(slot, target);
    temporary = Narrowed(target);
    if (const int failure = Opened(handle, file); failure != kSucceeded) {
      Forget(target, true);
      return failure;
    }
    return kSucceeded;
  }

  // The system's replace first: it gives the new file what the old one had
  // (its access rights, creation time, named streams and attributes),
  // keeping what it may where it may not keep all. Where it is refused (the
  // file system has no such replace, the old file cannot be moved away, a
  // new file has no old one), the old file is moved to the backup name and
  // the new one to the target's, which keeps only the attributes that
  // TakeProtectionOf handed on. Two moves, since a move over a name fails
  // while any handle is open on the file there, even one that shares
  // everything, as the lock's does; a file that is open may be moved away.
  int Replace(const std::string& temporary, const std::string& target) override {
    const std::wstring wide_temporary = WidePath(temporary);
    const std::wstring wide_target = WidePath(target);
    if (wide_temporary == wide_target) {  // made in its own place
      Forget(wide_temporary, false);
      return kSucceeded;
    }
    // Where the old file goes while the new one moves in: a name of this
    // run's, which says that it holds the old contents, so that every state
    // a refusal or a forced stop leaves is known, and the next run puts a
    // file left there back (RestoreMovedAway).
    const std::wstring backup = StemBeside(wide_target) + RandomDigits() + L".old";
    // Held from the replace until the slot is given up: the control handler
    // in between would remove the name, which another run may have taken
    // since, or leave the old file under its backup name.
    SlotsHeld held;
    if (sys.ReplaceFileW(wide_target.c_str(), wide_temporary.c_str(), backup.c_str(),
                         REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr)) {
      sys.DeleteFileW(backup.c_str());
      Forget(wide_temporary, false);
      return kSucceeded;
    }
    // A refusal leaves both files under their own names, but for one that
    // leaves the old file under the backup name already.
    const bool moved_away = GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
                            sys.MoveFileExW(wide_target.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH);
    if (sys.MoveFileExW(wide_temporary.c_str(), wide_target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      if (moved_away) sys.DeleteFileW(backup.c_str());
      // The backup of an earlier run's, read in the missing target's place:
      // its bytes are in the new file now.
      if (const auto read = backups_read.find(wide_target); read != backups_read.end())
        sys.DeleteFileW(read->second.c_str());
      Forget(wide_temporary, false);
      return kSucceeded;
    }
    const DWORD error = GetLastError();
    // The old file goes back; should it not, it stays under the backup
    // name, whole, and the next run puts it back.
    if (moved_away) sys.MoveFileExW(backup.c_str(), wide_target.c_str(), MOVEFILE_WRITE_THROUGH);
    if (error == ERROR_NOT_SAME_DEVICE) return kNotReplaceable;
    const int failure = FailureFromError(error, Operation::kTransfer);
    if (failure == kPathFileAccessError && HeldWithoutDeleteSharing(wide_target))
      return kPermissionDenied;
    return failure;
  }

  void Remove(const std::string& temporary) override { Forget(WidePath(temporary), true); }

  int MakeComplete(const std::string& temporary, const std::string& target, std::string& complete) override {
    const std::wstring wide_temporary = WidePath(temporary);
    const std::wstring wide_complete = CompleteCopyOf(WidePath(target));
    SlotsHeld held;  // renamed and given up together, as Replace does
    if (!sys.MoveFileExW(wide_temporary.c_str(), wide_complete.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return LastFailure(Operation::kTransfer);
    Forget(wide_temporary, false);
    complete = Narrowed(wide_complete);
    return kSucceeded;
  }

  int FindComplete(const std::string& target, std::string& complete) override {
    complete.clear();
    const std::wstring copy = CompleteCopyOf(WidePath(target));
    const DWORD attributes = sys.GetFileAttributesW(copy.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      complete = Narrowed(copy);
    return kSucceeded;
  }

  // The replace's write-through flag is documented as not supported, so
  // after the replace the file is flushed again by its name, which writes
  // its entry as well (on NTFS the journal that holds the rename), and then
  // its folder, where the file system lets a folder be flushed. Where
  // neither can be done (the file held open without write sharing, a file
  // system that flushes no folder), a power cut right after the run can
  // bring the old file back, whole.
  int SyncDirectoryOf(const std::string& path) override {
    const std::wstring wide_path = WidePath(path);
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE file = sys.CreateFileW(wide_path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      const bool flushed = sys.FlushFileBuffers(file);
      const DWORD error = GetLastError();
      sys.CloseHandle(file);
      if (!flushed && !CannotFlush(error)) return FailureFromError(error, Operation::kTransfer);
    }
    const std::wstring folder = wide_path.substr(0, BaseStart(wide_path));
    const HANDLE directory = sys.CreateFileW(folder.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory != INVALID_HANDLE_VALUE) {
      sys.FlushFileBuffers(directory);  // a refusal leaves what the file's flush did
      sys.CloseHandle(directory);
    }
    return kSucceeded;
  }

  // The lock is a byte of the file itself (kRunLockOffset), taken through a
  // handle opened as reading opens it, so that any user who may read the
  // file may lock it, and sharing deletion too, so that the replace can
  // still move the file away. No named object is involved that another
  // user could make first, and the file system, a server's too, keeps runs
  // on two machines apart.
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override {
    const std::wstring wide_path = WidePath(path);
    // A link that may not be followed gives no lock: the open that follows
    // meets the refusal.
    if (LinksOnTheWay(wide_path) != kSucceeded) return kSucceeded;
    // Bounded only against a name that never settles: each look follows a
    // change another run made.
    for (int look = 0; look < 1000; ++look) {
      // A name without a file: another run's replace may have moved the old
      // file away a moment ago (to its backup, whose lock that run holds),
      // or one that did not finish left it there. Once that run lets go and
      // the name holds a file again, that file is the one to hold.
      if (sys.GetFileAttributesW(wide_path.c_str()) == INVALID_FILE_ATTRIBUTES &&
          GetLastError() == ERROR_FILE_NOT_FOUND) {
        const int failure = ReadFromBackup(wide_path, wait, lock, holder);
        if (failure == kSucceeded && !lock && sys.GetFileAttributesW(wide_path.c_str()) != INVALID_FILE_ATTRIBUTES)
          continue;
        return failure;
      }
      const HANDLE handle = sys.CreateFileW(
          wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // moved away since: looked at again
        return kSucceeded;  // nothing to hold: the open that follows meets the refusal
      }
      FileIdentity identity;
      if (!IsDiskFile(handle) || !IdentityOfHandle(handle, identity)) {
        sys.CloseHandle(handle);
        return kSucceeded;
      }
      if (const int failure = TakeRunLock(handle, wait); failure != kSucceeded) {
        sys.CloseHandle(handle);
        // The holder's process is not told by the system.
        if (failure == kHeldElsewhere) holder = {identity, 0};
        return failure == kNoLocks ? kSucceeded : failure;
      }
      // The run before may have moved a new file over the name while this
      // one waited: then that file is the one to hold.
      FileIdentity now;
      if (!IdentityOf(wide_path, now) || now != identity) {
        LetGoOfRunLock(handle);
        continue;
      }
      lock.reset(new (std::nothrow) Win32FileLock(handle, identity));
      if (lock) return kSucceeded;
      LetGoOfRunLock(handle);
      return kOutOfMemory;
    }
    return kSucceeded;
  }

  bool SameFile(const std::string& first, const std::string& second) override {
    FileIdentity one;
    FileIdentity other;
    return IdentityOf(WidePath(first), one) && IdentityOf(WidePath(second), other) && one == other;
  }

  InPlaceBound LongestInPlace() override { return {kLongestInPlace, kLongestInPlaceReason}; }

  void HoldInterrupts() override { EnterCriticalSection(&slots_guard); }
  void ReleaseInterrupts() override { LeaveCriticalSection(&slots_guard); }
};

}  // namespace

SystemFiles& TheFiles() {
  static Win32Files files;
  return files;
}

}  // namespace ctlsync::win32

namespace ctlsync {

Win32SystemCalls& TheWin32SystemCalls() { return win32::sys; }

}  // namespace ctlsync
