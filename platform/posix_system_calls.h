// The system calls that the POSIX file primitives make, as one table of
// function pointers. Each entry is the real call; a test in the same program
// replaces entries to make a call fail as a failing disk or a full one
// would, and puts them back, so that each primitive's own handling of its
// system calls' errors is tested in process.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace ctlsync {

struct PosixSystemCalls {
  int (*openat)(int directory, const char* path, int flags, ...);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, std::size_t count);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int directory, const char* path, struct stat* status, int flags);
  int (*statx)(int directory, const char* path, int flags, unsigned int mask, struct statx* status);
  int (*faccessat)(int directory, const char* path, int mode, int flags);
  ssize_t (*readlinkat)(int directory, const char* path, char* buffer, std::size_t size);
  int (*renameat)(int from_directory, const char* from, int to_directory, const char* to);
  int (*unlinkat)(int directory, const char* path, int flags);
  int (*unlink)(const char* path);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*flistxattr)(int fd, char* names, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*flock)(int fd, int operation);
  int (*fcntl)(int fd, int command, ...);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* listing);
  ssize_t (*getrandom)(void* buffer, std::size_t length, unsigned int flags);
};

// The table the file primitives of posix_files.cpp call through.
PosixSystemCalls& ThePosixSystemCalls();

}  // namespace ctlsync
