// The stand-ins of the POSIX table of system calls.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "platform/posix_system_calls.h"
#include "tests/faults/call_faults.h"

namespace ctlsync::faults {

namespace {

CallFaults* active = nullptr;
PosixSystemCalls real;  // the table before the stand-ins were put in

// The stand-in for one entry of the table: the planned fault, or the real
// call.
template <auto Entry>
struct StandIn;

template <typename Result, typename... Arguments, Result (*PosixSystemCalls::*Entry)(Arguments...)>
struct StandIn<Entry> {
  // Static, so that Call is a plain function that fits the table; each Entry has an instantiation,
  // and so a name and a failure value, of its own.
  static inline std::string_view name;
  static inline Result failed;  // what the call gives when it fails
  static Result Call(Arguments... arguments) {
    const CallFault* fault = active->Met(name);
    if (fault == nullptr) return (real.*Entry)(arguments...);
    errno = fault->error;
    return failed;
  }
};

template <auto Entry>
void PutIn(PosixSystemCalls& table, std::string_view name, auto failed) {
  StandIn<Entry>::name = name;
  StandIn<Entry>::failed = failed;
  table.*Entry = &StandIn<Entry>::Call;
}

int OpenAt(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if (const CallFault* fault = active->Met("openat")) {
    errno = fault->error;
    return -1;
  }
  return real.openat(directory, path, flags, mode);
}

// The commands the primitives give take an int, if anything.
int Fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const int argument = va_arg(arguments, int);
  va_end(arguments);
  if (const CallFault* fault = active->Met("fcntl")) {
    errno = fault->error;
    return -1;
  }
  return real.fcntl(fd, command, argument);
}

ssize_t Write(int fd, const void* bytes, std::size_t count) {
  const CallFault* fault = active->Met("write");
  if (fault == nullptr) return real.write(fd, bytes, count);
  switch (fault->effect) {
    // The half reaches the file for real: of 100 bytes 50 are written, and the caller sees a short
    // write.
    case CallEffect::kWritesHalf: return real.write(fd, bytes, count / 2);
    case CallEffect::kWritesNothing: return 0;
    case CallEffect::kFails: break;
  }
  errno = fault->error;
  return -1;
}

// A close that fails has closed the descriptor all the same, as on Linux.
int Close(int fd) {
  const CallFault* fault = active->Met("close");
  // The real close runs before a planned fault is reported, so that the fault leaves no descriptor
  // behind for LeftOpen to find.
  const int closed = real.close(fd);
  // Tested before the planned error overwrites errno. EBADF means that fd was not open, as after a
  // second close.
  if (closed != 0 && errno == EBADF) active->CountCloseOfNothing();
  if (fault == nullptr) return closed;
  errno = fault->error;
  return -1;
}

// The process's descriptors, each with what it leads to, sorted.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> found;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  // The listing has a descriptor of its own, which is closed again below and must not be counted.
  const std::string own = std::to_string(dirfd(listing));
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    found.push_back(name + " " + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : ""));
  }
  closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string ErrorName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

CallFaults::CallFaults() : open_before_(OpenDescriptors()) {
  PosixSystemCalls& table = ThePosixSystemCalls();
  real = table;
  table.openat = &OpenAt;
  table.close = &Close;
  table.write = &Write;
  table.fcntl = &Fcntl;
  PutIn<&PosixSystemCalls::pread>(table, "pread", -1);
  PutIn<&PosixSystemCalls::fsync>(table, "fsync", -1);
  PutIn<&PosixSystemCalls::ftruncate>(table, "ftruncate", -1);
  PutIn<&PosixSystemCalls::fallocate>(table, "fallocate", -1);
  PutIn<&PosixSystemCalls::lseek>(table, "lseek", off_t{-1});
  PutIn<&PosixSystemCalls::fstat>(table, "fstat", -1);
  PutIn<&PosixSystemCalls::fstatat>(table, "fstatat", -1);
  PutIn<&PosixSystemCalls::statx>(table, "statx", -1);
  PutIn<&PosixSystemCalls::faccessat>(table, "faccessat", -1);
  PutIn<&PosixSystemCalls::readlinkat>(table, "readlinkat", -1);
  PutIn<&PosixSystemCalls::renameat>(table, "renameat", -1);
  PutIn<&PosixSystemCalls::unlinkat>(table, "unlinkat", -1);
  PutIn<&PosixSystemCalls::unlink>(table, "unlink", -1);
  PutIn<&PosixSystemCalls::fchown>(table, "fchown", -1);
  PutIn<&PosixSystemCalls::fchmod>(table, "fchmod", -1);
  PutIn<&PosixSystemCalls::flistxattr>(table, "flistxattr", -1);
  PutIn<&PosixSystemCalls::fgetxattr>(table, "fgetxattr", -1);
  PutIn<&PosixSystemCalls::fsetxattr>(table, "fsetxattr", -1);
  PutIn<&PosixSystemCalls::fremovexattr>(table, "fremovexattr", -1);
  PutIn<&PosixSystemCalls::flock>(table, "flock", -1);
  PutIn<&PosixSystemCalls::fdopendir>(table, "fdopendir", nullptr);
  PutIn<&PosixSystemCalls::readdir>(table, "readdir", nullptr);
  PutIn<&PosixSystemCalls::getrandom>(table, "getrandom", -1);
  active = this;
}

CallFaults::~CallFaults() {
  ThePosixSystemCalls() = real;
  active = nullptr;
}

std::vector<std::string> CallFaults::LeftOpen() const {
  const std::vector<std::string> now = OpenDescriptors();
  std::vector<std::string> left;
  // Needs both lists sorted. A descriptor number that now leads elsewhere counts as left open,
  // since the target is part of the text.
  std::set_difference(now.begin(), now.end(), open_before_.begin(), open_before_.end(),
                      std::back_inserter(left));
  return left;
}

}  // namespace ctlsync::faults
