// The Windows file primitives under the services' write policy: the one
// error mapping, names found as the file system finds them (without regard
// to case) in the "\\?\" form, the replace, and the mutexes named from a
// file's identity that lock a file.
#define _CRT_RAND_S  // rand_s, the system's random numbers
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/win32_platform.h"
#include "platform/win32_system_calls.h"
#include "services/failure.h"
#include "services/system_files.h"

namespace ctlsync::win32 {

namespace {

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
    .FindClose = &::FindClose,
    .CreateMutexExW = &::CreateMutexExW,
    .WaitForSingleObject = &::WaitForSingleObject,
    .ReleaseMutex = &::ReleaseMutex,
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
std::wstring Widened(std::string_view text, UINT code_page) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrowed(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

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

// The attributes a replaced file hands on to the file that replaces it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int CloseChecked(HANDLE handle) {
  return sys.CloseHandle(handle) ? kSucceeded : LastFailure(Operation::kTransfer);
}

// A file's identity: the serial number of its volume and its ID there, the
// same by every name, drive letter, SUBST or UNC path it is reached by.
struct VolumeFileId {
  DWORD volume = 0;
  unsigned char id[16] = {};

  bool operator==(const VolumeFileId&) const = default;
};

ctlsync::FileIdentity AsIdentity(const VolumeFileId& identity) {
  ctlsync::FileIdentity result{identity.volume, 0, 0};
  std::memcpy(&result.low, identity.id, sizeof result.low);
  std::memcpy(&result.high, identity.id + sizeof result.low, sizeof result.high);
  return result;
}

class Win32File final : public SystemFile {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override {
    if (handle_ != INVALID_HANDLE_VALUE) sys.CloseHandle(handle_);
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
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!sys.WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return LastFailure(Operation::kTransfer);
      if (written == 0) return kDiskFull;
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
    VolumeFileId identity{information.dwVolumeSerialNumber, {}};
    FILE_ID_INFO id_information;
    if (sys.GetFileInformationByHandleEx(handle_, FileIdInfo, &id_information, sizeof id_information)) {
      std::memcpy(identity.id, &id_information.FileId, sizeof identity.id);
    } else {
      const ULONGLONG index = (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
      std::memcpy(identity.id, &index, sizeof index);
    }
    status = {AsIdentity(identity),
              (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow};
    return kSucceeded;
  }

  // The allocation of a file that is to grow, set to its new length; one
  // that holds that many bytes already overwrites them in its own clusters
  // (and a smaller allocation would cut it). Where the allocation cannot be
  // set (wine has no call for it), the end of the file moves out to the new
  // length instead, which allocates its clusters as well.
  int Reserve(std::uint64_t length) override {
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

  int Cut() override { return sys.SetEndOfFile(handle_) ? kSucceeded : LastFailure(Operation::kTransfer); }

  int Sync() override {
    return sys.FlushFileBuffers(handle_) ? kSucceeded : LastFailure(Operation::kTransfer);
  }

  int Close() override { return CloseChecked(std::exchange(handle_, INVALID_HANDLE_VALUE)); }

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
  HANDLE handle_;
  std::uint64_t bytes_written_ = 0;
  bool end_moved_ = false;  // by a reserve
};

int Opened(HANDLE handle, std::unique_ptr<SystemFile>& file) {
  file.reset(new (std::nothrow) Win32File(handle));
  if (file) return kSucceeded;
  sys.CloseHandle(handle);
  return kOutOfMemory;
}

// ---- Identities and the locks named from them -----------------------------

// Lets every user's run wait for a mutex and let it go, and do nothing else
// with it: an explicit DACL of one entry for Everyone (S-1-1-0). Built from
// the documented structures, since the functions that build one live in
// advapi32, which the program does not import.
class EveryoneTakesTurns {
 public:
  EveryoneTakesTurns() {
    dacl_.header = {ACL_REVISION, 0, sizeof dacl_, 1, 0};
    dacl_.entry_header = {ACCESS_ALLOWED_ACE_TYPE, 0,
                          static_cast<WORD>(sizeof dacl_ - offsetof(WorldAcl, entry_header))};
    dacl_.mask = kAccess;
    dacl_.everyone = {SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};
    descriptor_ = {SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr,
                   reinterpret_cast<PACL>(&dacl_)};
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  EveryoneTakesTurns(const EveryoneTakesTurns&) = delete;
  EveryoneTakesTurns& operator=(const EveryoneTakesTurns&) = delete;

  static constexpr DWORD kAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  // An ACL with its one access-allowed entry, whose SID follows the mask.
  struct WorldAcl {
    ACL header;
    ACE_HEADER entry_header;
    ACCESS_MASK mask;
    SID everyone;  // one subauthority: exactly the SID's size
  };
  static_assert(sizeof(WorldAcl) == sizeof(ACL) + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + 12);

  WorldAcl dacl_{};
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The mutex of `name` ("\\ctlsync-..."), one for every session of the
// machine where the system allows it, otherwise one for this session, held
// by this process once it is given; nullptr when there is none to be had.
HANDLE AcquiredMutex(const std::wstring& name, DWORD wait = INFINITE) {
  EveryoneTakesTurns security;
  constexpr DWORD kAccess = EveryoneTakesTurns::kAccess;
  HANDLE mutex = sys.CreateMutexExW(security.Attributes(), (L"Global" + name).c_str(), 0, kAccess);
  if (mutex == nullptr) mutex = sys.CreateMutexExW(security.Attributes(), (L"Local" + name).c_str(), 0, kAccess);
  if (mutex == nullptr) return nullptr;
  const DWORD waited = sys.WaitForSingleObject(mutex, wait);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;  // abandoned: its run was ended
  sys.CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) SetLastError(WAIT_TIMEOUT);
  return nullptr;
}

void LetGo(HANDLE mutex) {
  sys.ReleaseMutex(mutex);
  sys.CloseHandle(mutex);
}

// Held while a run looks up a file's identity, and while it moves a new
// file over a name: a handle open on the file a move replaces, even one for
// its attributes only, makes the move fail. So no run looks while another
// moves. Without the mutex the run goes on.
class IdentitiesHeld {
 public:
  IdentitiesHeld() : mutex_(AcquiredMutex(L"\\ctlsync-identities")) {}
  ~IdentitiesHeld() {
    if (mutex_ != nullptr) LetGo(mutex_);
  }
  IdentitiesHeld(const IdentitiesHeld&) = delete;
  IdentitiesHeld& operator=(const IdentitiesHeld&) = delete;

 private:
  HANDLE mutex_;
};

// The identity of the file `path` names; false when it cannot be had. The
// file is opened for its attributes only, which no other program's sharing
// refuses, and closed at once.
bool IdentityOf(const std::wstring& path, VolumeFileId& identity) {
  const IdentitiesHeld held;
  const HANDLE handle = sys.CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = sys.GetFileInformationByHandle(handle, &information);
  if (known) {
    identity.volume = information.dwVolumeSerialNumber;
    // The 128-bit ID where the file system has one (ReFS), whose 64-bit
    // index is not unique; otherwise the index, as the 128-bit ID holds it.
    FILE_ID_INFO id_information;
    if (sys.GetFileInformationByHandleEx(handle, FileIdInfo, &id_information, sizeof id_information)) {
      std::memcpy(identity.id, &id_information.FileId, sizeof identity.id);
    } else {
      const ULONGLONG index = (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
      std::memcpy(identity.id, &index, sizeof index);
    }
  }
  sys.CloseHandle(handle);
  return known;
}

// The name of the mutex that stands for a file: from its identity.
std::wstring LockNameOf(const VolumeFileId& identity) {
  std::wstring name = L"\\ctlsync-file-";
  for (int shift = 28; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(identity.volume >> shift) & 0xF];
  name += L'-';
  for (const unsigned char byte : identity.id) {
    name += L"0123456789abcdef"[byte >> 4];
    name += L"0123456789abcdef"[byte & 0xF];
  }
  return name;
}

class Win32FileLock final : public FileLock {
 public:
  Win32FileLock(HANDLE mutex, const VolumeFileId& identity) : mutex_(mutex), identity_(AsIdentity(identity)) {}
  ~Win32FileLock() override { LetGo(mutex_); }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

  const FileIdentity& Identity() const override { return identity_; }

 private:
  HANDLE mutex_;
  ctlsync::FileIdentity identity_;
};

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
    const HANDLE opened = OpenExisting(WidePath(path), GENERIC_READ);
    if (opened == INVALID_HANDLE_VALUE) return LastFailure(Operation::kOpenForReading);
    if (!IsDiskFile(opened)) {
      sys.CloseHandle(opened);
      return kPathFileAccessError;
    }
    return Opened(opened, file);
  }

  // The target opened as the run opens it, and closed unchanged.
  int ProbeTarget(const std::string& path, Target& target) override {
    std::unique_ptr<SystemFile> existing;
    const int failure = OpenTarget(path, target, existing);
    FileStatus status;
    if (failure == kSucceeded && existing && existing->Status(status) == kSucceeded) target.identity = status.identity;
    return failure;
  }

  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    std::wstring wide_target = WidePath(path);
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
    if (existing == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED)) {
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
    // A move would give only this name the new bytes: a file of several
    // names (hard links) is written in place, so that all of them see them.
    BY_HANDLE_FILE_INFORMATION information;
    if (sys.GetFileInformationByHandle(existing, &information) && information.nNumberOfLinks > 1)
      target.replaceable = false;
    FollowLinks(existing, wide_target);
    target.path = Narrowed(wide_target);
    target.exists = true;
    return Opened(existing, file);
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
      // remove it at any moment.
      const HANDLE handle = sys.CreateFileW(
          candidate.c_str(), GENERIC_WRITE, kDefaultSharing | FILE_SHARE_DELETE, nullptr,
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

  // The system's replace first: it gives the new file what the old one had
  // (its access rights, creation time, named streams and attributes),
  // keeping what it may where it may not keep all. Where it is refused (the
  // file system has no such replace, the old file cannot be moved away, a
  // new file has no old one), the new file is renamed over the old one,
  // which keeps only the attributes that TakeProtectionOf handed on.
  int Replace(const std::string& temporary, const std::string& target) override {
    const std::wstring wide_temporary = WidePath(temporary);
    const std::wstring wide_target = WidePath(target);
    // Where the replace puts the old file while it moves the new one in: a
    // name of this run's, so that every state a refusal leaves is known,
    // which says that it holds the old contents, should the run be stopped
    // by force right then.
    const std::wstring backup = StemBeside(wide_target) + RandomDigits() + L".old";
    const IdentitiesHeld identities;  // no run looks at the target while it is replaced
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
    // leaves the old file under the backup name: it goes back before the
    // rename. Should it not go back, the rename still puts the new file in
    // place, and then the old one goes; should the rename fail too, the old
    // file is left under the backup name.
    const bool moved_away = GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    const bool put_back = moved_away && sys.MoveFileExW(backup.c_str(), wide_target.c_str(),
                                                        MOVEFILE_WRITE_THROUGH);
    if (sys.MoveFileExW(wide_temporary.c_str(), wide_target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      if (moved_away && !put_back) sys.DeleteFileW(backup.c_str());
      Forget(wide_temporary, false);
      return kSucceeded;
    }
    if (GetLastError() == ERROR_NOT_SAME_DEVICE) return kNotReplaceable;
    const int failure = LastFailure(Operation::kTransfer);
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

  // The new bytes were flushed before the replace, which, like the rename,
  // is asked to write through: nothing is left to make durable.
  int SyncDirectoryOf(const std::string&) override { return kSucceeded; }

  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override {
    const std::wstring wide_path = WidePath(path);
    for (;;) {
      VolumeFileId identity;
      // Nothing to hold: the open that follows meets the refusal.
      if (!IdentityOf(wide_path, identity)) return kSucceeded;
      const HANDLE mutex = AcquiredMutex(LockNameOf(identity), wait == LockWait::kNot ? 0 : INFINITE);
      if (mutex == nullptr && GetLastError() == WAIT_TIMEOUT) {
        holder = {AsIdentity(identity), 0};
        return kHeldElsewhere;
      }
      if (mutex == nullptr) return kSucceeded;  // no object to be had
      // The run before may have moved a new file over the name while this
      // one waited: then that file is the one to hold.
      VolumeFileId now;
      if (!IdentityOf(wide_path, now) || now != identity) {
        LetGo(mutex);
        continue;
      }
      lock.reset(new (std::nothrow) Win32FileLock(mutex, identity));
      if (lock) return kSucceeded;
      LetGo(mutex);
      return kOutOfMemory;
    }
  }

  bool SameFile(const std::string& first, const std::string& second) override {
    VolumeFileId one;
    VolumeFileId other;
    return IdentityOf(WidePath(first), one) && IdentityOf(WidePath(second), other) && one == other;
  }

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
