// The POSIX (Linux) file primitives under the services' write policy: the
// one error mapping, names matched as DOS matched them, every file reached
// by a walk of its name (platform/posix_walk.h) and opened, created and
// renamed relative to the directory it was found in, the attributes and
// ACLs a new file takes, and the lock on a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix_platform.h"
#include "platform/posix_system_calls.h"
#include "platform/posix_walk.h"
#include "services/failure.h"
#include "services/system_files.h"

namespace ctlsync::posix {

namespace {

// The system calls of the file primitives: the real ones, unless a test has
// put others in their place.
PosixSystemCalls sys = {
    .openat = &::openat,
    .close = &::close,
    .pread = &::pread,
    .write = &::write,
    .fsync = &::fsync,
    .ftruncate = &::ftruncate,
    .fallocate = &::fallocate,
    .lseek = &::lseek,
    .fstat = &::fstat,
    .fstatat = &::fstatat,
    .statx = &::statx,
    .faccessat = &::faccessat,
    .readlinkat = &::readlinkat,
    .renameat = &::renameat,
    .unlinkat = &::unlinkat,
    .unlink = &::unlink,
    .fchown = &::fchown,
    .fchmod = &::fchmod,
    .flistxattr = &::flistxattr,
    .fgetxattr = &::fgetxattr,
    .fsetxattr = &::fsetxattr,
    .fremovexattr = &::fremovexattr,
    .flock = &::flock,
    .fcntl = &::fcntl,
    .fdopendir = &::fdopendir,
    .readdir = &::readdir,
    .getrandom = &::getrandom,
};

// What a failing call was doing; the same error means different failures
// when opening a file to read it and when creating one.
enum class Operation { kOpenForReading, kOpenForWriting, kCreate, kTransfer };

// The error the mapping below last turned into a failure, for its words.
struct MappedError {
  int error = 0;
  Operation operation = Operation::kTransfer;
} last_mapped;

// The one place where errno becomes a failure number.
int FailureFromErrno(int error, Operation operation) {
  last_mapped = {error, operation};
  if (error == EACCES || error == EPERM || error == EISDIR || error == ELOOP)
    return kPathFileAccessError;
  if (error == EROFS || error == EAGAIN || error == EWOULDBLOCK || error == ETXTBSY ||
      error == EBUSY)
    return kPermissionDenied;
  if (error == ENOTDIR || error == ENAMETOOLONG) return kPathNotFound;
  if (error == ENOENT)
    return operation == Operation::kOpenForReading ? kFileNotFound : kPathNotFound;
  if (error == ENOSPC || error == EDQUOT || error == EFBIG)
    return operation == Operation::kTransfer ? kDiskFull : kTooManyFiles;
  if (error == EMFILE || error == ENFILE) return kTooManyFiles;
  if (error == ENOMEM) return kOutOfMemory;
  if (error == EIO) return kDeviceIoError;
  if (error == ENXIO || error == ENODEV) return kDeviceUnavailable;
  if (error == ENOMEDIUM) return kDiskNotReady;
  if (error == EMEDIUMTYPE) return kDiskMediaError;
  switch (operation) {
    case Operation::kOpenForReading: return kFileNotFound;
    case Operation::kOpenForWriting:
    case Operation::kCreate: return kTooManyFiles;
    case Operation::kTransfer: break;
  }
  return kPathFileAccessError;
}

int LastFailure(Operation operation) { return FailureFromErrno(errno, operation); }

// Sixteen hexadecimal digits from the system's random bytes. They make a
// temporary name that no other run picks, not even one of the same process
// id in another PID namespace or on another machine that shares the
// directory.
std::string RandomDigits() {
  std::uint64_t value = 0;
  if (sys.getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // No random bytes yet, early in a boot: the clock's nanoseconds stand in.
    static std::uint64_t sequence = 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    value = (static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
             static_cast<std::uint64_t>(now.tv_nsec)) ^ (++sequence << 48);
  }
  std::string digits(16, '0');
  for (char& digit : digits) {
    digit = "0123456789abcdef"[value >> 60];
    value <<= 4;
  }
  return digits;
}

// ---- Paths ----------------------------------------------------------------

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Joined(const std::string& directory, const std::string& name) {
  if (directory == ".") return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The entry of `directory` equal to `name` ignoring ASCII case, the first in
// byte order when several are; "" when there is none.
std::string EntryIgnoringCase(const Descriptor& directory, const std::string& name) {
  std::string found;
  const int fd = sys.openat(directory.At(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* listing = sys.fdopendir(fd);
  if (listing == nullptr) {
    sys.close(fd);
    return found;
  }
  while (const dirent* entry = sys.readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (EqualIgnoringAsciiCase(entry_name, name) && (found.empty() || entry_name < found))
      found = entry_name;
  }
  closedir(listing);
  return found;
}

// Whether two statuses are of one file.
bool SameIdentity(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

FileIdentity IdentityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), 0, static_cast<std::uint64_t>(status.st_ino)};
}

// The name, beside the file of the name `name`, of a complete copy of the
// bytes it is being overwritten with: hidden, and the same for every run,
// so that the next run finds it.
std::string CompleteCopyOf(const std::string& name) {
  std::string hidden_name = ".";  // built in steps: GCC 12 at -O3 warns about "." + string
  hidden_name += name;
  hidden_name += ".ctlsync-complete";
  return hidden_name;
}

// The process that holds a whole-file lock (flock) on the file of
// `status`, as /proc/locks tells it; 0 when it does not.
// Takes a number in `base` off the front of `text`; false when none is there.
template <typename Number>
bool TakeNumber(std::string_view& text, Number& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return error == std::errc{};
}

// Whether `file`, as /proc/locks gives it ("08:01:1234567": the device's
// numbers in hexadecimal, the inode), is the file of `status`.
bool IsFileOf(std::string_view file, const struct stat& status) {
  unsigned device_major = 0;
  unsigned device_minor = 0;
  unsigned long long inode = 0;
  if (!TakeNumber(file, device_major, 16) || !file.starts_with(':')) return false;
  file.remove_prefix(1);
  if (!TakeNumber(file, device_minor, 16) || !file.starts_with(':')) return false;
  file.remove_prefix(1);
  return TakeNumber(file, inode, 10) && file.empty() && inode == static_cast<unsigned long long>(status.st_ino) &&
         device_major == major(status.st_dev) && device_minor == minor(status.st_dev);
}

// One reading of /proc/locks: the process holding a whole-file lock on the
// file of `status`, 0 where none is seen.
long LockHolderSeen(const struct stat& status) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  long holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"; a run that
    // waits for the lock has "->" before FLOCK.
    std::string_view words[6];
    std::string_view rest = line;
    for (std::string_view& word : words) {
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      word = rest.substr(0, rest.find_first_of(" \t\n"));
      rest.remove_prefix(word.size());
    }
    long process = 0;
    if (words[1] == "FLOCK" && TakeNumber(words[4], process, 10) && IsFileOf(words[5], status)) holder = process;
  }
  std::fclose(locks);
  return holder;
}

// The kernel gives /proc/locks a page at a time, each from the place in
// its list where the last one ended: a lock let go meanwhile by a process
// listed before shifts the list, and the holder's line can be passed over.
// A try of the lock has just been refused, so it is looked for again; a
// few readings are enough even where hundreds of locks come and go, and
// they cost nothing on the way of a run that does not wait.
long LockHolderOf(const struct stat& status) {
  constexpr int kReadings = 32;
  long holder = 0;
  for (int reading = 0; holder == 0 && reading < kReadings; ++reading) holder = LockHolderSeen(status);
  return holder;
}

// ---- What the run knows of its names --------------------------------------
//
// A name is looked at once where nothing can have changed what it gives
// since; both memories below are kept only for names in the run's own
// directory, which a run never leaves, so that no directory on the way can
// have been put in another's place meanwhile. Elsewhere every call walks.

// A file whose lock this run holds, as the look after the lock found it.
// Every run renames over a name or removes it only under the lock of the
// file the name gives (HoldFile), so while this run holds it the name gives
// that file: later calls on the name use what the look found, and read and
// take the protection through the lock's descriptor. This run's own renames
// and removals in the directory say when the name no longer gives it.
struct HeldName {
  std::string path;   // as the run gave it to the lock
  std::string given;  // the name the run resolved to `path`, in another letter case maybe
  Place place;        // where the look after the lock found the file
  int fd = -1;        // the lock's, opened for reading
  bool names_it = true;
};

std::vector<HeldName*> held_names;

// A readable descriptor of the run's directory, opened at its first sync
// while the run holds a lock and kept until it holds none, for every sync
// of the directory after it.
Descriptor kept_directory;

bool InRunDirectory(const Place& place) { return place.directory.At() == AT_FDCWD; }

Place CopyOf(const Place& place) {
  Place copy;
  copy.name = place.name;
  copy.path = place.path;
  copy.exists = place.exists;
  copy.status = place.status;
  copy.last_is_link = place.last_is_link;
  return copy;
}

// The held file `path` names, by the name the run gave or the path through
// its links; nullptr when none does.
const HeldName* HeldAt(const std::string& path) {
  for (const HeldName* held : held_names)
    if (held->names_it && (held->path == path || held->place.path == path)) return held;
  return nullptr;
}

// The held file that `given` resolved to. Its name gives it still, and no
// run makes a file of the name given, which resolves to the held one as
// long as it is missing, without that file's lock, which this run holds.
const HeldName* HeldResolving(const std::string& given) {
  for (const HeldName* held : held_names)
    if (held->names_it && held->given == given) return held;
  return nullptr;
}

// This run renamed over or removed the entry `name` of `directory`: a held
// file of that name is no longer what it gives. In another directory, which
// may be the run's own by another path, no held name is trusted again.
void EntryChanged(const Descriptor& directory, const std::string& name) {
  for (HeldName* held : held_names)
    if (directory.At() != AT_FDCWD || held->place.name == name) held->names_it = false;
}

// The last look at a name in the run's directory, for the calls of one
// open that come straight after it: the lock, the test for a second name,
// the target's open and the new file beside it (ResolveName, LockFile,
// SameFile, OpenTarget, CreateBeside), or, after an open for reading, the
// test for a second name of it. No call of this run changes a name in
// between; every other primitive and every transfer of bytes forgets it, so
// that it never stands for a name longer than the calls of one open, and a
// name it says is missing is not looked for again within them. It is kept
// so only while the run holds a lock (the run's directory cannot be another
// one then); before the first, a look serves the lock's open that comes
// next, and nothing else: the look after the lock finds whatever changed.
struct LastLook {
  bool known = false;
  bool for_the_lock_only = false;
  std::string path;  // the name it was looked at by
  Place place;       // what was found, in the run's directory; a link is never kept
  // The last resolution of a name, for the lock that comes next.
  bool resolution_known = false;
  std::string given;
  std::string resolved;
} last_look;

// The look at the directory of the target an open for writing found, for
// the new file beside it that comes next, within a run that holds a lock.
struct DirectoryLook {
  bool known = false;
  std::string target;  // the target's path, through its links
  struct statx status {};
} directory_look;

void ForgetLastLook() {
  last_look.known = false;
  last_look.resolution_known = false;
  directory_look.known = false;
}

void RememberDirectory(const std::string& target, const Place& place, const struct statx& status) {
  if (held_names.empty() || !InRunDirectory(place)) return;
  directory_look.target = target;
  directory_look.status = status;
  directory_look.known = true;
}

bool DirectoryLookedAt(const std::string& target, struct statx& status) {
  if (!directory_look.known || directory_look.target != target) return false;
  status = directory_look.status;
  return true;
}

void Remember(const std::string& path, const Place& place, bool for_the_lock_only) {
  ForgetLastLook();
  if (!InRunDirectory(place) || (place.exists && S_ISLNK(place.status.st_mode))) return;
  last_look.path = path;
  last_look.place = CopyOf(place);
  last_look.for_the_lock_only = for_the_lock_only;
  last_look.known = true;
}

// The last look, when it was at `path`; one that served only the lock's
// open is gone at any other call.
const Place* LookedAt(const std::string& path, bool by_the_lock = false) {
  if ((last_look.known || last_look.resolution_known) && last_look.for_the_lock_only && !by_the_lock)
    ForgetLastLook();
  return last_look.known && last_look.path == path ? &last_look.place : nullptr;
}

// ---- Files ----------------------------------------------------------------

// Writes all of `bytes`, adding to `written_so_far` what reached the file.
int WriteAll(int fd, const char* bytes, std::size_t count, std::uint64_t& written_so_far) {
  while (count > 0) {
    const ssize_t written = sys.write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastFailure(Operation::kTransfer);
    }
    if (written == 0) return kDiskFull;
    written_so_far += static_cast<std::uint64_t>(written);
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return kSucceeded;
}

// fsync where the file system supports it.
int SyncDescriptor(int fd) {
  if (sys.fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return kSucceeded;
  return LastFailure(Operation::kTransfer);
}

int CloseChecked(int fd) {
  if (sys.close(fd) == 0 || errno == EINTR) return kSucceeded;
  return LastFailure(Operation::kTransfer);
}

mode_t CreationMask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// ---- Extended attributes ---------------------------------------------------

// The attribute that holds a file's POSIX access ACL. Where a file has one,
// the group bits of its mode are the ACL's mask, not the owning group's
// access.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// What a call of the xattr family gives in `bytes`, sized by asking first;
// false with errno set when it fails.
template <typename Call>
bool AttributeBytes(Call call, std::vector<char>& bytes) {
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    if (size == 0) {
      bytes.clear();
      return true;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = call(bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew in between
  }
}

// Refusals that leave an attribute out rather than fail: the file system
// keeps none, or this process may not set that one (a trusted or security
// attribute for a user who is not privileged).
bool AttributeRefused(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES ||
         error == ENODATA;
}

// Gives the open file `fd` the access ACL of the open file `from` (none
// when it has none) and the permission bits `mode`, so that everyone has the
// same access to it as to `from`, but for what `mode` adds to `from`'s bits;
// with `all`, the other extended attributes of `from` too. The ACL is set first and the mode
// after it: the group bits of `from`'s mode are its ACL's mask, so the mode
// leaves the ACL as it is in `from`, with the owner's entry as `mode` says.
int CopyAttributes(int fd, int from, bool all, mode_t mode) {
  std::vector<char> names;
  if (!AttributeBytes([&](char* buffer, std::size_t size) { return sys.flistxattr(from, buffer, size); }, names)) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return LastFailure(Operation::kTransfer);
    names.clear();
  }
  bool has_access_acl = false;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1)
    has_access_acl = has_access_acl || std::strcmp(&names[at], kAccessAcl) == 0;
  // A new file in a directory with a default ACL was given one of its own.
  if (!has_access_acl && sys.fremovexattr(fd, kAccessAcl) != 0 && !AttributeRefused(errno))
    return LastFailure(Operation::kTransfer);
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    const bool access_acl = std::strcmp(name, kAccessAcl) == 0;
    if (!all && !access_acl) continue;
    if (!AttributeBytes([&](char* buffer, std::size_t size) { return sys.fgetxattr(from, name, buffer, size); },
                        value)) {
      if (AttributeRefused(errno)) continue;
      return LastFailure(Operation::kTransfer);
    }
    if (sys.fsetxattr(fd, name, value.data(), value.size(), 0) == 0) continue;
    // Without its ACL the file would give other access than the old one.
    if (access_acl || !AttributeRefused(errno)) return LastFailure(Operation::kTransfer);
  }
  if (sys.fchmod(fd, mode) != 0) return LastFailure(Operation::kTransfer);
  return kSucceeded;
}

class PosixFile final : public SystemFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) sys.close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // At the file's own place, not the descriptor's: a file held is read
  // through a copy of the lock's descriptor, which every reader of it shares.
  int Read(std::span<char> buffer, std::size_t& count) override {
    ForgetLastLook();
    for (;;) {
      const ssize_t got = sys.pread(fd_, buffer.data(), buffer.size(), read_at_);
      if (got >= 0) {
        count = static_cast<std::size_t>(got);
        read_at_ += got;
        return kSucceeded;
      }
      if (errno != EINTR) return LastFailure(Operation::kTransfer);
    }
  }

  int Write(std::span<const char> bytes) override {
    ForgetLastLook();
    return WriteAll(fd_, bytes.data(), bytes.size(), bytes_written_);
  }

  std::uint64_t BytesWritten() const override { return bytes_written_; }

  // The allocation keeps the size: readers never see the reserve.
  bool EndMovedByReserve() const override { return false; }

  int Status(FileStatus& file_status) override {
    struct stat status {};
    if (sys.fstat(fd_, &status) != 0) return LastFailure(Operation::kTransfer);
    file_status = {IdentityOf(status), static_cast<std::uint64_t>(status.st_size)};
    return kSucceeded;
  }

  // Blocks of the file from its start to `length`, allocated without a
  // change of its size, and within the process's file-size limit (which the
  // allocation itself does not check). A file system without the call (ext4
  // on a file of ext3's form, NFS before 4.2, most FUSE ones), or one that
  // reports an allocation it does not make (the file's blocks do not grow),
  // refuses, as any other refusal of a transfer, unless the file holds that
  // many bytes already: it overwrites them in their own blocks.
  int Reserve(std::uint64_t length) override {
    if (length == 0) return kSucceeded;
    rlimit limit {};
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur))
      return FailureFromErrno(EFBIG, Operation::kTransfer);
    int error = 0;
    do {
      error = sys.fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0 ? 0 : errno;
    } while (error == EINTR);
    struct stat status {};
    if (sys.fstat(fd_, &status) != 0) return LastFailure(Operation::kTransfer);
    const bool allocated = static_cast<std::uint64_t>(status.st_blocks) * 512 >= length;
    if ((error == 0 && allocated) ||
        ((error == 0 || error == EOPNOTSUPP || error == ENOSYS) && static_cast<std::uint64_t>(status.st_size) >= length))
      return kSucceeded;
    return FailureFromErrno(error == 0 ? EOPNOTSUPP : error, Operation::kTransfer);
  }

  int Cut() override {
    const off_t written = sys.lseek(fd_, 0, SEEK_CUR);
    if (written >= 0 && sys.ftruncate(fd_, written) == 0) return kSucceeded;
    return LastFailure(Operation::kTransfer);
  }

  int Sync() override { return SyncDescriptor(fd_); }

  int Close() override {
    const int fd = std::exchange(fd_, -1);
    return CloseChecked(fd);
  }

  int TakeProtectionOf(const std::string& file, bool replacing_it) override {
    ForgetLastLook();
    // A file held is the one its name gives: its lock's descriptor serves.
    const HeldName* held = file.empty() ? nullptr : HeldAt(file);
    Place place;
    int error = file.empty() ? ENOENT : 0;
    if (error == 0 && held == nullptr) error = Walk(file, LastLink::kFollowed, place);
    if (error != 0 && error != ENOENT) return FailureFromErrno(error, Operation::kTransfer);
    if (held == nullptr && (error == ENOENT || !place.exists)) {
      if (sys.fchmod(fd_, 0666 & ~CreationMask()) == 0) return kSucceeded;
      return LastFailure(Operation::kTransfer);
    }
    // Its attributes are read through a descriptor of its own, or its lock's.
    int from = -1;
    if (held != nullptr)
      from = held->fd;
    else
      for (const int access : {O_RDONLY, O_WRONLY}) {
        from = sys.openat(place.directory.At(), place.name.c_str(),
                          access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (from >= 0 || errno != EACCES) break;
      }
    if (from < 0) return LastFailure(Operation::kTransfer);
    const Descriptor source(held != nullptr ? -1 : from);
    struct stat status {};
    if (sys.fstat(from, &status) != 0) return LastFailure(Operation::kTransfer);
    // Owner and group where this process may set them; then the extended
    // attributes, the access ACL among them, and the mode, which a change of
    // owner may have cleared bits of (see CopyAttributes). A file made anew
    // stays writable by its owner, so that a run that fails after making it
    // never stands in the way of the next one.
    if ((!replacing_it || sys.fchown(fd_, status.st_uid, status.st_gid) != 0) &&
        sys.fchown(fd_, static_cast<uid_t>(-1), status.st_gid) != 0) {
      // Not allowed: the new file keeps this process's owner and group.
    }
    const mode_t mode = (status.st_mode & 07777) | (replacing_it ? 0 : S_IWUSR);
    try {
      return CopyAttributes(fd_, from, replacing_it, mode);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }

 private:
  int fd_;
  std::uint64_t bytes_written_ = 0;
  off_t read_at_ = 0;
};

int Opened(int fd, std::unique_ptr<SystemFile>& file) {
  file.reset(new (std::nothrow) PosixFile(fd));
  if (file) return kSucceeded;
  sys.close(fd);
  return kOutOfMemory;
}

// Opens the existing regular file `path` names for reading, as `fd` of
// `status`, found at `place`. What the walk finds is looked at before it is
// opened, so that nothing but a regular file is opened; a link put in its
// place since is walked again, once. `looked` is a look at `path` made just
// before, which serves as the walk's.
int OpenRegularFile(const std::string& path, const Place* looked, int& fd, struct stat& status, Place& place) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  for (int walk = 0;; ++walk) {
    if (walk == 0 && looked != nullptr)
      place = CopyOf(*looked);
    else if (const int error = Walk(path, LastLink::kFollowed, place); error != 0)
      return FailureFromErrno(error, Operation::kOpenForReading);
    if (!place.exists) return FailureFromErrno(ENOENT, Operation::kOpenForReading);
    // A directory, a device, a FIFO or a socket where a file is expected.
    if (S_ISDIR(place.status.st_mode)) return FailureFromErrno(EISDIR, Operation::kOpenForReading);
    if (!S_ISREG(place.status.st_mode)) return kPathFileAccessError;
    fd = sys.openat(place.directory.At(), place.name.c_str(), kFlags);
    if (fd < 0 && errno == ELOOP && walk == 0) continue;
    if (fd < 0) return LastFailure(Operation::kOpenForReading);
    if (sys.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      sys.close(fd);
      return kPathFileAccessError;
    }
    return kSucceeded;
  }
}

// The status of `directory` itself (its mode, owner and attributes): one
// look for all that the calls below ask of it; false with errno set.
bool DirectoryStatus(const Descriptor& directory, struct statx& status) {
  return sys.statx(directory.At(), "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &status) == 0;
}

// Whether the entries of the directory of `status` can be removed again:
// not in an append-only one (chattr +a), where a file made beside a target
// could be neither renamed over it nor removed, and would stay for good.
bool EntriesRemovable(const struct statx& directory) { return (directory.stx_attributes & STATX_ATTR_APPEND) == 0; }

// Whether this user may make an entry in `directory`, as creating one would
// find without creating it: kNoNewEntry where not (no write or search
// permission, an immutable directory), otherwise the refusal a creation
// would meet (a read-only mount).
int MayMakeEntries(const Descriptor& directory) {
  if (sys.faccessat(directory.At(), ".", W_OK | X_OK, AT_EACCESS) == 0) return kSucceeded;
  const int failure = LastFailure(Operation::kCreate);  // its words, should the refusal stand
  return errno == EACCES || errno == EPERM ? kNoNewEntry : failure;
}

// Whether a rename could replace the file of `status` in `directory`, as
// Replace would find by renaming: not a file mounted on its own (EBUSY),
// nor, in a sticky directory, a file of another user's in a directory of
// another user's (EPERM), unless this process may act for every owner
// (root). `attributes` are the file's own, from statx; `holder` the
// directory's status. Where the directory cannot be looked at (none), the
// rename finds out.
bool Renames(const struct statx* holder, const struct stat& status, std::uint64_t attributes) {
  if ((attributes & STATX_ATTR_MOUNT_ROOT) != 0) return false;
  if (holder == nullptr) return true;
  const uid_t user = geteuid();
  return (holder->stx_mode & S_ISVTX) == 0 || status.st_uid == user || holder->stx_uid == user || user == 0;
}

// Whether `path` names the file of `status` (not another one put in its
// place since), as found at `place`.
bool Names(const std::string& path, const struct stat& status, Place& place) {
  return Walk(path, LastLink::kFollowed, place) == 0 && place.exists && SameIdentity(place.status, status);
}

// flock on a descriptor of the file itself: it takes no new entry, works
// through every name of the file (hard and symbolic links, bind mounts) and
// for every user who may read it, and goes with the descriptor. While it is
// held, a file in the run's directory is known by its name (HeldName).
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, const struct stat& status) : identity_(IdentityOf(status)) { held_.fd = fd; }
  ~PosixFileLock() override {
    const auto listed = std::find(held_names.begin(), held_names.end(), &held_);
    if (listed != held_names.end()) held_names.erase(listed);
    if (held_names.empty()) {
      // The run is over: what it knew of its directory goes with it.
      kept_directory = Descriptor();
      ForgetLastLook();
    }
    sys.close(held_.fd);  // and the lock with it
  }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

  // Known by `path` from now on, as found at `place`; without the memory for
  // it, every later call looks again.
  void Know(const std::string& path, const std::string& given, Place place) {
    if (!InRunDirectory(place)) return;
    try {
      held_.path = path;
      held_.given = given;
      held_.place = std::move(place);
      held_names.push_back(&held_);
    } catch (const std::bad_alloc&) {
    }
  }

  const FileIdentity& Identity() const override { return identity_; }

 private:
  HeldName held_;
  FileIdentity identity_;
};

class PosixFiles final : public SystemFiles {
 public:
  std::string_view TakeFailureReason(int failure) override {
    const MappedError mapped = std::exchange(last_mapped, {});
    if (mapped.error == 0 || FailureFromErrno(mapped.error, mapped.operation) != failure) return {};
    last_mapped = {};
    return std::strerror(mapped.error);
  }

  int ResolveName(std::string_view name, std::string& path) override {
    const std::string given(name);
    std::string base = BaseOf(given);
    // A relative name stays relative: a run never changes its directory.
    path = Joined(DirectoryOf(given), base);
    // A file held exists by that very name (HeldName), and gives the name
    // the run resolved to it before.
    if (HeldAt(path) != nullptr) return kSucceeded;
    if (const HeldName* held = HeldResolving(given)) {
      path = held->path;
      return kSucceeded;
    }
    // Followed to its end, as the lock and the opens after it follow it, so
    // that they need not look again; a link that the name gives makes the
    // name exist, whatever it leads to.
    Place place;
    const int error = Walk(given, LastLink::kFollowed, place);
    const bool exists = place.last_is_link || (error == 0 && place.exists);
    if (!exists && (error == ENOENT || error == 0)) {
      std::string found = error == 0 ? EntryIgnoringCase(place.directory, base) : "";
      if (found.empty())
        for (char& c : base) c = AsciiLower(c);
      else
        base = std::move(found);
      path = Joined(DirectoryOf(given), base);
    }
    // No other name in any case: the name is missing by the look and by
    // the listing after it.
    if (error == 0 && path == given)
      Remember(path, place, held_names.empty());
    else
      ForgetLastLook();
    last_look.given = given;
    last_look.resolved = path;
    last_look.for_the_lock_only = held_names.empty();
    last_look.resolution_known = true;
    return kSucceeded;
  }

  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override {
    // A file held is read through a copy of its lock's descriptor: the file
    // the name gives (HeldName), which every reader reads at its own place.
    if (const HeldName* held = HeldAt(path)) {
      ForgetLastLook();
      const int fd = sys.fcntl(held->fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return LastFailure(Operation::kOpenForReading);
      return Opened(fd, file);
    }
    int fd = -1;
    struct stat status {};
    Place place;
    const int failure = OpenRegularFile(path, LookedAt(path), fd, status, place);
    ForgetLastLook();
    if (failure != kSucceeded) return failure;
    // What was opened is what the name gave: for the test for a second name
    // of it that may come next, within a run that holds a lock.
    place.status = status;
    if (!held_names.empty()) Remember(path, place, false);
    return Opened(fd, file);
  }

  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    Place place;
    const int error = Found(path, place);
    target.path = error == 0 ? place.path : path;
    // Nothing there yet, or no directory for it: the creation meets that.
    if (error == ENOENT || (error == 0 && !place.exists)) return kSucceeded;
    if (error != 0) return FailureFromErrno(error, Operation::kOpenForWriting);
    if (S_ISDIR(place.status.st_mode)) return FailureFromErrno(EISDIR, Operation::kOpenForWriting);
    if (!S_ISREG(place.status.st_mode)) return kPathFileAccessError;
    // A link put in the target's place since it was walked is refused.
    const int fd = sys.openat(place.directory.At(), place.name.c_str(),
                              O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return LastFailure(Operation::kOpenForWriting);
    target.exists = true;
    // A rename would give only this name the new bytes (a file of several
    // names, hard links), or cannot replace it. A look that fails leaves it
    // to the rename.
    struct statx opened {};
    if (sys.statx(fd, "", AT_EMPTY_PATH, STATX_NLINK, &opened) == 0) {
      target.several_names = opened.stx_nlink > 1;
      struct statx holder {};
      const bool looked = DirectoryStatus(place.directory, holder);
      target.replaceable = Renames(looked ? &holder : nullptr, place.status, opened.stx_attributes);
      if (looked) RememberDirectory(target.path, place, holder);
    }
    return Opened(fd, file);
  }

  int ProbeTarget(const std::string& path, Target& target) override {
    Place place;
    const int error = Found(path, place);
    const HeldName* held = HeldAt(path);
    ForgetLastLook();
    target.path = error == 0 ? place.path : path;
    // No directory for it: the creation beside it meets that.
    if (error == ENOENT) return FailureFromErrno(error, Operation::kCreate);
    if (error != 0) return FailureFromErrno(error, Operation::kOpenForWriting);
    const int may_make = MayMakeEntries(place.directory);
    // A new file is made beside the target, or in its own place where the
    // directory's entries cannot be removed; where none can be made, the
    // run refuses it.
    if (!place.exists) return may_make == kNoNewEntry ? kPathFileAccessError : may_make;
    if (S_ISDIR(place.status.st_mode)) return FailureFromErrno(EISDIR, Operation::kOpenForWriting);
    if (!S_ISREG(place.status.st_mode)) return kPathFileAccessError;
    // The refusals the open for writing meets: the access rules (the mode,
    // the ACL, the immutable flag, a read-only mount) and the append-only
    // flag, which only that open checks.
    const int directory = place.directory.At();
    if (sys.faccessat(directory, place.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return LastFailure(Operation::kOpenForWriting);
    // A file held, through its lock's descriptor: the file its name gives.
    struct statx status {};
    if ((held != nullptr ? sys.statx(held->fd, "", AT_EMPTY_PATH, STATX_NLINK, &status)
                         : sys.statx(directory, place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_NLINK, &status)) != 0)
      return LastFailure(Operation::kOpenForWriting);
    if ((status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
      return FailureFromErrno(EPERM, Operation::kOpenForWriting);
    target.exists = true;
    target.identity = IdentityOf(place.status);
    if (may_make != kSucceeded && may_make != kNoNewEntry) return may_make;
    struct statx holder {};
    if (!DirectoryStatus(place.directory, holder)) return LastFailure(Operation::kCreate);
    // Written in place or copied over, as the run would: one in a directory
    // that takes no new entry, one the rename cannot replace, and a file of
    // several names where its role says so.
    target.several_names = status.stx_nlink > 1;
    target.no_new_entry = may_make == kNoNewEntry || !EntriesRemovable(holder);
    target.replaceable = !target.no_new_entry && Renames(&holder, place.status, status.stx_attributes);
    return kSucceeded;
  }

  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override {
    Place place;
    const int error = Found(target, place);
    struct statx holder {};
    const bool looked = DirectoryLookedAt(target, holder);
    ForgetLastLook();  // a name is made from here on
    if (error != 0) return FailureFromErrno(error, Operation::kCreate);
    if (!looked && !DirectoryStatus(place.directory, holder)) return LastFailure(Operation::kCreate);
    const bool removable = EntriesRemovable(holder);
    if (!removable) return place.exists ? kNoNewEntry : CreateInItsPlace(place, file, temporary);
    std::string hidden_name = ".";  // built in steps: GCC 12 at -O3 warns about "." + string
    hidden_name += place.name;
    hidden_name += ".ctlsync-" + std::to_string(getpid()) + "-";
    const std::string directory = DirectoryOf(place.path);
    InterruptsHeld held;  // the file and its slot are made together
    TemporaryFiles::Slot* slot = temporary_files.FreeSlot();
    if (slot == nullptr) return FailureFromErrno(EMFILE, Operation::kCreate);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = hidden_name + RandomDigits();
      std::string candidate = Joined(directory, name);
      if (candidate.size() >= PATH_MAX) return FailureFromErrno(ENAMETOOLONG, Operation::kCreate);
      // Private until its commit gives it the mode it is to have.
      const int fd = sys.openat(place.directory.At(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        if (errno == EACCES || errno == EPERM) {
          LastFailure(Operation::kCreate);  // its words, should the refusal stand
          return kNoNewEntry;
        }
        return LastFailure(Operation::kCreate);
      }
      TemporaryFiles::Fill(*slot, candidate);
      temporary = std::move(candidate);
      if (const int failure = Opened(fd, file); failure != kSucceeded) {
        Forget(temporary, true);
        return failure;
      }
      return kSucceeded;
    }
    return FailureFromErrno(EEXIST, Operation::kCreate);
  }

  int Replace(const std::string& temporary, const std::string& target) override {
    ForgetLastLook();
    // The entry the target's name holds is replaced, whatever it is, a link
    // as it is; the temporary file lies beside it.
    Place place;
    if (const int error = Walk(target, LastLink::kNotLookedAt, place); error != 0)
      return FailureFromErrno(error, Operation::kTransfer);
    const std::string name = BaseOf(temporary);
    // Held from the rename until the slot is given up: an interrupt between
    // them would remove the name, which another run may have taken since.
    InterruptsHeld held;
    const int directory = place.directory.At();
    if (sys.renameat(directory, name.c_str(), directory, place.name.c_str()) == 0) {
      EntryChanged(place.directory, place.name);
      Forget(temporary, false);
      return kSucceeded;
    }
    // A file mounted on its own (EBUSY, EXDEV), or one in a sticky directory
    // that only its owner may replace (EPERM, EACCES): it can be copied over.
    if (errno == EXDEV || errno == EBUSY || errno == EPERM || errno == EACCES)
      return kNotReplaceable;
    return LastFailure(Operation::kTransfer);
  }

  void Remove(const std::string& temporary) override { Forget(temporary, true); }

  int SyncDirectoryOf(const std::string& path) override {
    ForgetLastLook();
    Place place;
    // Not found or not readable: the rename stands all the same.
    if (Walk(path, LastLink::kNotLookedAt, place) != 0) return kSucceeded;
    return SyncDirectory(place.directory);
  }

  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override {
    // The name's look just before serves the first open: whatever changed
    // since, the look after the lock finds.
    const Place* looked = LookedAt(path, true);
    const bool resolved = last_look.resolution_known && last_look.resolved == path;
    const std::string given = resolved ? last_look.given : path;
    if (looked == nullptr || held_names.empty()) ForgetLastLook();  // copied below, if it serves
    Place first;
    if (looked != nullptr) first = CopyOf(*looked);
    for (bool first_open = looked != nullptr;; first_open = false) {
      int fd = -1;
      struct stat status {};
      Place place;
      // Nothing to hold: the open that follows meets the refusal. A name
      // the look found missing is not looked for again.
      if (first_open && !first.exists) return kSucceeded;
      if (OpenRegularFile(path, first_open ? &first : nullptr, fd, status, place) != kSucceeded) return kSucceeded;
      ForgetLastLook();  // it served its open
      const int operation = wait == LockWait::kNot ? LOCK_EX | LOCK_NB : LOCK_EX;
      while (sys.flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        sys.close(fd);
        if (error != EWOULDBLOCK) return kSucceeded;  // a file system without locks (ENOLCK, EOPNOTSUPP)
        holder = {IdentityOf(status), LockHolderOf(status)};
        return kHeldElsewhere;
      }
      // The run before may have renamed a new file over the name while this
      // one waited, or between the open and the lock: then that file is the
      // one to hold. This second look is the one a held name's calls rely on.
      if (!Names(path, status, place)) {
        sys.close(fd);
        continue;
      }
      auto* taken = new (std::nothrow) PosixFileLock(fd, status);
      if (taken == nullptr) {
        sys.close(fd);
        return kOutOfMemory;
      }
      taken->Know(path, given, std::move(place));
      lock.reset(taken);
      return kSucceeded;
    }
  }

  int MakeComplete(const std::string& temporary, const std::string& target, std::string& complete) override {
    ForgetLastLook();
    Place place;
    if (const int error = Found(target, place); error != 0) return FailureFromErrno(error, Operation::kTransfer);
    const std::string name = CompleteCopyOf(place.name);
    {
      InterruptsHeld held;  // renamed and given up together, as Replace does
      const int directory = place.directory.At();
      if (sys.renameat(directory, BaseOf(temporary).c_str(), directory, name.c_str()) != 0)
        return LastFailure(Operation::kTransfer);
      Forget(temporary, false);
    }
    EntryChanged(place.directory, name);
    complete = Joined(DirectoryOf(place.path), name);
    return SyncDirectory(place.directory);
  }

  int FindComplete(const std::string& target, std::string& complete) override {
    ForgetLastLook();
    complete.clear();
    Place place;
    if (const int error = Found(target, place); error != 0)
      return error == ENOENT ? kSucceeded : FailureFromErrno(error, Operation::kOpenForReading);
    const std::string name = CompleteCopyOf(place.name);
    // Only a copy a run of this user's made counts: one another user put
    // there is no copy of anything this run may put in place.
    struct stat status {};
    if (sys.fstatat(place.directory.At(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid()) {
      complete = Joined(DirectoryOf(place.path), name);
      // For its open to be copied over the target, which comes next.
      if (InRunDirectory(place) && !held_names.empty()) {
        Place found;
        found.name = name;
        found.path = complete;
        found.exists = true;
        found.status = status;
        Remember(complete, found, false);
      }
    }
    return kSucceeded;
  }

  bool SameFile(const std::string& first, const std::string& second) override {
    Place one;
    Place other;
    return Found(first, one) == 0 && one.exists && Found(second, other) == 0 && other.exists &&
           SameIdentity(one.status, other.status);
  }

  void HoldInterrupts() override { interrupt_mask.Hold(); }
  void ReleaseInterrupts() override { interrupt_mask.Release(); }

 private:
  // Where `path` leads, links followed, as Walk finds it: for a held file,
  // where the look after its lock found it (HeldName); for the name of the
  // last look, what that found (LastLook); otherwise by a walk.
  static int Found(const std::string& path, Place& place) {
    if (const HeldName* held = HeldAt(path)) {
      place = CopyOf(held->place);
      return 0;
    }
    if (const Place* looked = LookedAt(path)) {
      place = CopyOf(*looked);
      return 0;
    }
    ForgetLastLook();
    return Walk(path, LastLink::kFollowed, place);
  }

  // Makes the entries of `directory` durable, through the run's kept
  // descriptor of its own directory where it has one. The run's directory
  // is the same one for the whole run: the descriptor is kept while the run
  // holds a lock and let go with the last one.
  static int SyncDirectory(const Descriptor& directory) {
    const bool keep = directory.At() == AT_FDCWD && !held_names.empty();
    if (keep && kept_directory.At() != AT_FDCWD) return SyncDescriptor(kept_directory.At());
    const int fd = sys.openat(directory.At(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kSucceeded;  // not readable: the rename stands all the same
    const int failure = SyncDescriptor(fd);
    if (keep)
      kept_directory = Descriptor(fd);
    else
      sys.close(fd);
    return failure;
  }

  // In a directory whose entries cannot be removed, a target that does not
  // exist yet is made in its own place, private until its commit, and is
  // the new file itself: the replace leaves it where it is, and a failure
  // leaves it there, empty or written in part, for the next run, which
  // writes it in place. Nothing else is made beside anything, ever.
  static int CreateInItsPlace(const Place& place, std::unique_ptr<SystemFile>& file, std::string& temporary) {
    if (place.path.size() >= PATH_MAX) return FailureFromErrno(ENAMETOOLONG, Operation::kCreate);
    InterruptsHeld held;  // the file and its slot are made together
    TemporaryFiles::Slot* slot = temporary_files.FreeSlot();
    if (slot == nullptr) return FailureFromErrno(EMFILE, Operation::kCreate);
    const int fd = sys.openat(place.directory.At(), place.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Refused, or made by another run since it was looked for.
      const int failure = LastFailure(Operation::kCreate);  // its words, should the refusal stand
      return errno == EACCES || errno == EPERM || errno == EEXIST ? kNoNewEntry : failure;
    }
    TemporaryFiles::Fill(*slot, place.path);
    temporary = place.path;
    if (const int failure = Opened(fd, file); failure != kSucceeded) {
      Forget(temporary, true);
      return failure;
    }
    return kSucceeded;
  }

  // Gives up the slot of a temporary file, removing the file when asked:
  // the entry of that name in the directory its path leads to, whatever it
  // is (a file, or a link as it is), not looked at first. Out of memory for
  // the walk, the path is removed as the signal handler removes it, by its
  // text.
  static void Forget(const std::string& temporary, bool remove) {
    InterruptsHeld held;
    if (remove) {
      ForgetLastLook();
      try {
        Place place;
        if (Walk(temporary, LastLink::kNotLookedAt, place) == 0 &&
            sys.unlinkat(place.directory.At(), place.name.c_str(), 0) == 0)
          EntryChanged(place.directory, place.name);
      } catch (const std::bad_alloc&) {
        sys.unlink(temporary.c_str());
      }
    }
    temporary_files.Release(temporary);
  }
};

}  // namespace

SystemFiles& TheFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace ctlsync::posix

namespace ctlsync {

PosixSystemCalls& ThePosixSystemCalls() { return posix::sys; }

}  // namespace ctlsync
