#include "tests/faults/primitive_faults.h"

#include <array>

#include "services/failure.h"
#include "services/system_files.h"

namespace ctlsync::faults {

namespace {

using enum Primitive;

constexpr PrimitiveFault Fails(Primitive primitive, int failure) { return {primitive, failure, failure}; }
constexpr PrimitiveFault Recovers(Primitive primitive, int failure) { return {primitive, failure, 0}; }

// Each primitive's failures are those that the error mappings of
// platform/posix_files.cpp and platform/win32_files.cpp give for the
// errors of the system functions it calls (named beside each row).
constexpr PrimitiveFault kPrimitiveFaults[] = {
    // GetFullPathNameW; the POSIX name lookup cannot fail.
    Fails(kResolveName, kPathNotFound),  // ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME
    Fails(kResolveName, kOutOfMemory),   // ERROR_NOT_ENOUGH_MEMORY
    // The walk (openat O_PATH, fstat, fstatat, readlinkat), openat(O_RDONLY),
    // fstat; CreateFileW(GENERIC_READ), GetFileType.
    Fails(kOpenForReading, kFileNotFound),        // ENOENT, ERROR_FILE_NOT_FOUND
    Fails(kOpenForReading, kPathNotFound),        // ENOTDIR, ERROR_PATH_NOT_FOUND
    Fails(kOpenForReading, kPathFileAccessError),  // EACCES, not a file, ERROR_ACCESS_DENIED
    Fails(kOpenForReading, kPermissionDenied),    // EAGAIN, ERROR_SHARING_VIOLATION
    Fails(kOpenForReading, kTooManyFiles),        // EMFILE, ERROR_TOO_MANY_OPEN_FILES
    Fails(kOpenForReading, kOutOfMemory),         // ENOMEM, ERROR_OUTOFMEMORY
    Fails(kOpenForReading, kDeviceIoError),       // EIO, ERROR_GEN_FAILURE
    Fails(kOpenForReading, kDeviceUnavailable),   // ENXIO, ERROR_DEV_NOT_EXIST
    Fails(kOpenForReading, kDiskNotReady),        // ENOMEDIUM, ERROR_NOT_READY
    Fails(kOpenForReading, kDiskMediaError),      // EMEDIUMTYPE, ERROR_UNRECOGNIZED_MEDIA
    // The walk, openat(O_WRONLY); GetFileAttributesW, CreateFileW(GENERIC_WRITE | DELETE).
    Fails(kOpenTarget, kPathFileAccessError),  // EACCES, ELOOP, read-only, ERROR_ACCESS_DENIED
    Fails(kOpenTarget, kPermissionDenied),     // EROFS, ETXTBSY, ERROR_SHARING_VIOLATION
    Fails(kOpenTarget, kPathNotFound),         // ENOTDIR, ENAMETOOLONG, ERROR_PATH_NOT_FOUND
    Fails(kOpenTarget, kTooManyFiles),         // EMFILE, ERROR_TOO_MANY_OPEN_FILES
    Fails(kOpenTarget, kOutOfMemory),          // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    Fails(kOpenTarget, kDeviceIoError),        // EIO, ERROR_IO_DEVICE
    Fails(kOpenTarget, kDeviceUnavailable),    // ENXIO, ERROR_DEVICE_NOT_CONNECTED
    Fails(kOpenTarget, kDiskNotReady),         // ENOMEDIUM, ERROR_NOT_READY
    Fails(kOpenTarget, kDiskMediaError),       // EMEDIUMTYPE, ERROR_UNRECOGNIZED_MEDIA
    // The walk, openat(O_CREAT | O_EXCL); CreateFileW(CREATE_NEW). A directory that
    // takes no new entry has its files written in place.
    Recovers(kCreateBeside, kNoNewEntry),     // EACCES, EPERM, ERROR_ACCESS_DENIED
    Fails(kCreateBeside, kTooManyFiles),      // ENOSPC, EDQUOT, EMFILE, ERROR_DISK_FULL, ERROR_CANNOT_MAKE
    Fails(kCreateBeside, kPathFileAccessError),  // a link the walk to the directory may not follow
    Fails(kCreateBeside, kPermissionDenied),  // EROFS, ERROR_WRITE_PROTECT
    Fails(kCreateBeside, kPathNotFound),      // ENAMETOOLONG, ERROR_PATH_NOT_FOUND
    Fails(kCreateBeside, kOutOfMemory),       // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    Fails(kCreateBeside, kDeviceIoError),     // EIO, ERROR_GEN_FAILURE
    Fails(kCreateBeside, kDiskNotReady),      // ENOMEDIUM, ERROR_NOT_READY
    // The walk, renameat; MoveFileExW. A target the rename cannot replace is copied over.
    Recovers(kReplace, kNotReplaceable),    // EXDEV, EBUSY, ERROR_NOT_SAME_DEVICE
    Fails(kReplace, kPathFileAccessError),  // ERROR_ACCESS_DENIED (EACCES, EPERM: not replaceable)
    Fails(kReplace, kPermissionDenied),     // EROFS, held open without delete sharing
    Fails(kReplace, kPathNotFound),         // ENOENT, ERROR_PATH_NOT_FOUND
    Fails(kReplace, kDiskFull),             // ENOSPC, EDQUOT
    Fails(kReplace, kDeviceIoError),        // EIO, ERROR_GEN_FAILURE
    // fsync of the directory; nothing on Windows, whose move is written through.
    Fails(kSyncDirectoryOf, kDeviceIoError),  // EIO
    Fails(kSyncDirectoryOf, kDiskFull),       // ENOSPC, EDQUOT
    // The lock object itself; flock, LockFileEx. A lock another run holds
    // is waited for.
    Fails(kLockFile, kOutOfMemory),
    Fails(kLockFile, kDeviceIoError),     // EIO, ERROR_GEN_FAILURE, ERROR_NETNAME_DELETED
    Recovers(kLockFile, kHeldElsewhere),  // EWOULDBLOCK, ERROR_LOCK_VIOLATION
    // read; ReadFile.
    Fails(kRead, kDeviceIoError),      // EIO, ERROR_CRC, ERROR_READ_FAULT
    Fails(kRead, kPermissionDenied),   // ERROR_LOCK_VIOLATION
    Fails(kRead, kDiskNotReady),       // ENOMEDIUM, ERROR_NOT_READY
    Fails(kRead, kDeviceUnavailable),  // ENXIO, ERROR_DEVICE_NOT_CONNECTED
    // write; WriteFile.
    Fails(kWrite, kDiskFull),  // ENOSPC, EDQUOT, EFBIG, ERROR_DISK_FULL
    {.primitive = kWrite, .failure = kDiskFull, .expected = kDiskFull, .writes_half = true},
    Fails(kWrite, kDeviceIoError),     // EIO, ERROR_GEN_FAILURE
    Fails(kWrite, kDeviceFault),       // ERROR_WRITE_FAULT
    Fails(kWrite, kPermissionDenied),  // ERROR_LOCK_VIOLATION
    Fails(kWrite, kDiskNotReady),      // ENOMEDIUM, ERROR_NOT_READY
    // fallocate, fstat; GetFileSizeEx, SetFileInformationByHandle. Nothing
    // is cut yet: the target stays whole.
    Fails(kReserve, kDiskFull),             // ENOSPC, EDQUOT, EFBIG, ERROR_DISK_FULL
    Fails(kReserve, kPathFileAccessError),  // EOPNOTSUPP, ENOSYS, ERROR_NOT_SUPPORTED: cannot reserve
    Fails(kReserve, kDeviceIoError),        // EIO, ERROR_IO_DEVICE
    // lseek, ftruncate; SetEndOfFile.
    Fails(kCut, kDeviceIoError),        // EIO
    Fails(kCut, kDiskFull),             // ERROR_DISK_FULL
    Fails(kCut, kPathFileAccessError),  // EPERM, ERROR_USER_MAPPED_FILE
    // fsync; FlushFileBuffers.
    Fails(kSync, kDeviceIoError),  // EIO, ERROR_GEN_FAILURE
    Fails(kSync, kDiskFull),       // ENOSPC, EDQUOT, ERROR_DISK_FULL
    // close; CloseHandle. The file is closed all the same.
    Fails(kClose, kDeviceIoError),  // EIO
    Fails(kClose, kDiskFull),       // ENOSPC, EDQUOT (a network file system)
    // The copy's source was only read: a failing close of it changes nothing.
    Recovers(kCloseCopySource, kDeviceIoError),
    // stat, fchown, fchmod; GetFileAttributesW, SetFileInformationByHandle.
    Fails(kTakeProtectionOf, kPathFileAccessError),  // EPERM, ERROR_ACCESS_DENIED
    Fails(kTakeProtectionOf, kDeviceIoError),        // EIO
    Fails(kTakeProtectionOf, kDiskFull),             // fsetxattr ENOSPC, ERROR_DISK_FULL
    // rename and fsync of the directory; MoveFileExW. The target is not
    // changed yet.
    Fails(kMakeComplete, kPathFileAccessError),  // EACCES, EPERM, ERROR_ACCESS_DENIED
    Fails(kMakeComplete, kDiskFull),             // ENOSPC, EDQUOT
    Fails(kMakeComplete, kDeviceIoError),        // EIO, ERROR_GEN_FAILURE
    // lstat, readlink; GetFileAttributesW.
    Fails(kFindComplete, kPathFileAccessError),  // EACCES, ELOOP, ERROR_ACCESS_DENIED
    Fails(kFindComplete, kPathNotFound),         // ENOTDIR, ERROR_PATH_NOT_FOUND
    Fails(kFindComplete, kOutOfMemory),          // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    // fstat; GetFileInformationByHandle.
    Fails(kStatus, kDeviceIoError),  // EIO, ERROR_GEN_FAILURE
};

constexpr std::array<std::string_view, 18> kPrimitiveNames = {
    "ResolveName", "OpenForReading", "OpenTarget", "CreateBeside", "Replace",
    "SyncDirectoryOf", "LockFile", "Read", "Write", "Reserve",
    "Cut", "Sync", "Close", "CloseCopySource", "TakeProtectionOf",
    "MakeComplete", "FindComplete", "Status"};

}  // namespace

std::string_view PrimitiveName(Primitive primitive) {
  return kPrimitiveNames[static_cast<std::size_t>(primitive)];
}

std::span<const PrimitiveFault> AllPrimitiveFaults() { return kPrimitiveFaults; }

std::string Describe(const PrimitiveFault& fault) {
  std::string text(PrimitiveName(fault.primitive));
  text += ' ';
  text += std::to_string(fault.failure);
  if (fault.writes_half) text += " after half";
  return text;
}

}  // namespace ctlsync::faults
