#include "tests/faults/system_call_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>

// The names --wrap gives: __wrap_x is called in place of x, __real_x is x.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* bytes, size_t count);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_ftruncate(int fd, off_t length);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fchmod(int fd, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_stat(const char* path, struct stat* status);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace ctlsync::faults {

namespace {

// One system call to fail: the first of its sort after `skip` others.
struct Step {
  SystemCall call;
  int error;
  bool short_write;
  int skip;
  int signal;  // sent instead of failing
};

struct ArmedFault {
  Step steps[2];
  int count = 0;  // steps armed
  int next = 0;   // the step to meet next
  int skipped = 0;
  bool short_write_done = false;
};

ArmedFault armed;

const Step* NextStep(SystemCall call) {
  if (armed.next == armed.count || armed.steps[armed.next].call != call) return nullptr;
  return &armed.steps[armed.next];
}

// Whether this call is the one to fail; sets errno when it is.
bool Hit(SystemCall call) {
  const Step* step = NextStep(call);
  if (step == nullptr) return false;
  if (armed.skipped < step->skip) {
    ++armed.skipped;
    return false;
  }
  if (step->short_write && !armed.short_write_done) return false;
  const int signal_number = step->signal;
  errno = step->error;
  ++armed.next;
  armed.skipped = 0;
  armed.short_write_done = false;
  if (signal_number == 0) return true;
  kill(getpid(), signal_number);  // handled, or held back, as any signal from outside
  return false;
}

// How many of `count` bytes this write is to write: all, or half of them
// when it is the short write before the failing one.
size_t WriteLength(size_t count) {
  const Step* step = NextStep(SystemCall::kWrite);
  if (step == nullptr || !step->short_write || armed.short_write_done || armed.skipped < step->skip)
    return count;
  armed.short_write_done = true;
  return count / 2;
}

}  // namespace

void ArmSystemCallFault(const FaultKind& kind) {
  armed = ArmedFault{};
  armed.steps[armed.count++] = {kind.system_call, kind.error, kind.short_write, 0, 0};
  if (kind.then_error != 0 || kind.then_signal != 0)
    armed.steps[armed.count++] = {kind.then_system_call, kind.then_error, kind.then_short_write,
                                  kind.then_skip, kind.then_signal};
}

int DisarmSystemCallFault() {
  const int met = armed.next;
  armed = ArmedFault{};
  return met;
}

}  // namespace ctlsync::faults

using ctlsync::faults::Hit;
using ctlsync::faults::SystemCall;

// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  const SystemCall call = (flags & O_CREAT) != 0       ? SystemCall::kCreate
                          : (flags & O_DIRECTORY) != 0 ? SystemCall::kOpenDirectory
                                                       : SystemCall::kOpenExisting;
  if (Hit(call)) return -1;
  return __real_open(path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (Hit(SystemCall::kRead)) return -1;
  return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
  const size_t length = ctlsync::faults::WriteLength(count);
  if (length > 0 && length < count) return __real_write(fd, bytes, length);
  if (Hit(SystemCall::kWrite)) return -1;
  return __real_write(fd, bytes, count);
}

int __wrap_close(int fd) {
  if (Hit(SystemCall::kClose)) {
    __real_close(fd);  // as on Linux: the descriptor is gone even when close fails
    return -1;
  }
  return __real_close(fd);
}

int __wrap_fsync(int fd) {
  struct stat status {};
  const bool directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  if (Hit(directory ? SystemCall::kFsyncDirectory : SystemCall::kFsyncFile)) return -1;
  return __real_fsync(fd);
}

int __wrap_ftruncate(int fd, off_t length) {
  if (Hit(SystemCall::kFtruncate)) return -1;
  return __real_ftruncate(fd, length);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  if (Hit(SystemCall::kFchown)) return -1;
  return __real_fchown(fd, owner, group);
}

int __wrap_fchmod(int fd, mode_t mode) {
  if (Hit(SystemCall::kFchmod)) return -1;
  return __real_fchmod(fd, mode);
}

int __wrap_rename(const char* from, const char* to) {
  if (Hit(SystemCall::kRename)) return -1;
  return __real_rename(from, to);
}

int __wrap_stat(const char* path, struct stat* status) {
  if (Hit(SystemCall::kStat)) return -1;
  return __real_stat(path, status);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
