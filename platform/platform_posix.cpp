// The POSIX (Linux) platform: files written beside their target and renamed
// into place, names matched as DOS matched them, the terminal as console
// through ECMA-48 sequences, the environment and the process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "services/failure.h"
#include "services/platform.h"

extern char** environ;

namespace ctlsync {

namespace {

// What a failing call was doing; the same error means different failures
// when opening a file to read it and when creating one.
enum class Operation { kOpenForReading, kOpenForWriting, kCreate, kTransfer };

// The one place where errno becomes a failure number.
int FailureFromErrno(int error, Operation operation) {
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

// ---- Temporary files, known to the signal handler -------------------------

// Paths of the files being written beside their targets. The signal handler
// removes them, so it may touch only these fixed arrays.
struct TemporarySlot {
  volatile std::sig_atomic_t in_use;
  char path[PATH_MAX];
};
TemporarySlot temporary_slots[8];

struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnInterrupt(int signal_number) {
  for (TemporarySlot& slot : temporary_slots)
    if (slot.in_use) unlink(slot.path);
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);  // delivered as the handler returns
}

// Holds the interrupt signals back while a temporary file and its slot are
// made or given up, so that none is ever left unrecorded.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : kInterruptSignals) sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t before_;
};

void InstallInterruptHandlers() {
  for (const int signal_number : kInterruptSignals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;  // started with it ignored: keep it so
    struct sigaction handler {};
    handler.sa_handler = OnInterrupt;
    sigemptyset(&handler.sa_mask);
    for (const int other : kInterruptSignals) sigaddset(&handler.sa_mask, other);
    sigaction(signal_number, &handler, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a refused console write is ignored, never fatal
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
std::string EntryIgnoringCase(const std::string& directory, const std::string& name) {
  std::string found;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (EqualIgnoringAsciiCase(entry_name, name) && (found.empty() || entry_name < found))
      found = entry_name;
  }
  closedir(listing);
  return found;
}

// The file that writing `path` replaces: `path` itself, or the file its
// chain of symbolic links ends at, so that a link stays a link.
int FollowLinks(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return kSucceeded;
    if (hops == 40) return FailureFromErrno(ELOOP, Operation::kOpenForWriting);
    char link[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), link, sizeof link);
    if (length < 0) return LastFailure(Operation::kOpenForWriting);
    if (static_cast<std::size_t>(length) == sizeof link)
      return FailureFromErrno(ENAMETOOLONG, Operation::kOpenForWriting);
    const std::string points_to(link, static_cast<std::size_t>(length));
    target = points_to.front() == '/' ? points_to : Joined(DirectoryOf(target), points_to);
  }
}

// ---- Files ----------------------------------------------------------------

struct PosixFile {
  int fd = -1;
  bool in_place = false;
  std::string target;     // the file that the commit replaces
  std::string temporary;  // beside the target, "" when written in place
  int slot = -1;
  bool existed = false;
  struct stat old_status {};
};

PosixFile* FileOf(Platform::Handle handle) { return reinterpret_cast<PosixFile*>(handle); }

Platform::Handle HandleOf(PosixFile* file) { return reinterpret_cast<Platform::Handle>(file); }

// Creates a new, unique file beside the target and records it for the signal
// handler. Gives 0 or the errno of the refusal.
int CreateTemporary(PosixFile& file) {
  static unsigned sequence = 0;
  std::string hidden_name = ".";  // built in steps: GCC 12 at -O3 warns about "." + string
  hidden_name += BaseOf(file.target);
  const std::string stem = Joined(DirectoryOf(file.target), hidden_name) + ".ctlsync-" +
                           std::to_string(getpid()) + "-";
  InterruptsHeld held;
  int slot = 0;
  while (slot < static_cast<int>(std::size(temporary_slots)) && temporary_slots[slot].in_use)
    ++slot;
  if (slot == static_cast<int>(std::size(temporary_slots))) return EMFILE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = stem + std::to_string(sequence++);
    if (candidate.size() >= PATH_MAX) return ENAMETOOLONG;
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    std::memcpy(temporary_slots[slot].path, candidate.c_str(), candidate.size() + 1);
    temporary_slots[slot].in_use = 1;
    file.fd = fd;
    file.slot = slot;
    file.temporary = std::move(candidate);
    return 0;
  }
  return EEXIST;
}

void RemoveTemporary(PosixFile& file) {
  if (file.slot < 0) return;
  InterruptsHeld held;
  unlink(file.temporary.c_str());
  temporary_slots[file.slot].in_use = 0;
  file.slot = -1;
}

int WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastFailure(Operation::kTransfer);
    }
    if (written == 0) return kDiskFull;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return kSucceeded;
}

// fsync where the file system supports it.
int Sync(int fd) {
  if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return kSucceeded;
  return LastFailure(Operation::kTransfer);
}

int SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kSucceeded;  // not readable: the rename stands all the same
  const int failure = Sync(fd);
  close(fd);
  return failure;
}

int CloseChecked(int fd) {
  if (close(fd) == 0 || errno == EINTR) return kSucceeded;
  return LastFailure(Operation::kTransfer);
}

// The fallback when the rename cannot replace the target (a file mounted on
// its own, say): the finished bytes are copied over it in place.
int CopyInPlace(const std::string& from, const std::string& to) {
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return LastFailure(Operation::kTransfer);
  const int destination = open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (destination < 0) {
    close(source);
    return LastFailure(Operation::kOpenForWriting);
  }
  int failure = ftruncate(destination, 0) == 0 ? kSucceeded : LastFailure(Operation::kTransfer);
  char block[512];
  while (failure == kSucceeded) {
    const ssize_t got = read(source, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = LastFailure(Operation::kTransfer);
    if (got <= 0) break;
    failure = WriteAll(destination, block, static_cast<std::size_t>(got));
  }
  if (failure == kSucceeded) failure = Sync(destination);
  close(source);
  const int closed = CloseChecked(destination);
  return failure != kSucceeded ? failure : closed;
}

// ---- Console --------------------------------------------------------------

void WriteIgnoringRefusal(int fd, std::string_view bytes) {
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// SGR colour digits of the PC palette, whose red and blue are swapped
// against ECMA-48's.
constexpr int kSgrColourOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

class PosixPlatform final : public Platform {
 public:
  PosixPlatform()
      : stdin_is_console_(isatty(STDIN_FILENO) == 1),
        stdout_is_console_(isatty(STDOUT_FILENO) == 1) {
    InstallInterruptHandlers();
  }

  int ResolveName(std::string_view name, std::string& path) override {
    const std::string given(name);
    const std::string directory = DirectoryOf(given);
    std::string base = BaseOf(given);
    struct stat status {};
    if (lstat(given.c_str(), &status) != 0 && errno == ENOENT) {
      std::string found = EntryIgnoringCase(directory, base);
      if (found.empty())
        for (char& c : base) c = AsciiLower(c);
      else
        base = std::move(found);
    }
    path = Joined(directory, base);
    if (path.front() != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) != nullptr) path = Joined(cwd, path);
    }
    return kSucceeded;
  }

  int OpenForReading(const std::string& path, Handle& handle) override {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return LastFailure(Operation::kOpenForReading);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      return kPathFileAccessError;  // a directory or device where a file is expected
    }
    auto* file = new (std::nothrow) PosixFile;
    if (file == nullptr) {
      close(fd);
      return kOutOfMemory;
    }
    file->fd = fd;
    handle = HandleOf(file);
    return kSucceeded;
  }

  int OpenForWriting(const std::string& path, Handle& handle) override {
    std::unique_ptr<PosixFile> file(new (std::nothrow) PosixFile);
    if (!file) return kOutOfMemory;
    if (const int failure = FollowLinks(path, file->target); failure != kSucceeded) return failure;
    // An existing file is opened for writing first, so that its refusals
    // (read-only, busy, not a file) are raised before anything is made.
    int existing = -1;
    if (stat(file->target.c_str(), &file->old_status) == 0) {
      if (!S_ISREG(file->old_status.st_mode)) return kPathFileAccessError;
      existing = open(file->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (existing < 0) return LastFailure(Operation::kOpenForWriting);
      file->existed = true;
    } else if (errno != ENOENT) {
      return LastFailure(Operation::kOpenForWriting);
    }
    const int refusal = CreateTemporary(*file);
    if (refusal == 0) {
      if (existing >= 0) close(existing);
    } else if (file->existed && (refusal == EACCES || refusal == EPERM)) {
      // The directory takes no new entry, but the file itself can be written.
      file->in_place = true;
      file->fd = existing;
    } else {
      if (existing >= 0) close(existing);
      return FailureFromErrno(refusal, Operation::kCreate);
    }
    handle = HandleOf(file.release());
    return kSucceeded;
  }

  bool WritesInPlace(Handle handle) override { return FileOf(handle)->in_place; }

  int Read(Handle handle, std::span<char> buffer, std::size_t& count) override {
    for (;;) {
      const ssize_t got = read(FileOf(handle)->fd, buffer.data(), buffer.size());
      if (got >= 0) {
        count = static_cast<std::size_t>(got);
        return kSucceeded;
      }
      if (errno != EINTR) return LastFailure(Operation::kTransfer);
    }
  }

  int Write(Handle handle, std::span<const char> bytes) override {
    return WriteAll(FileOf(handle)->fd, bytes.data(), bytes.size());
  }

  int Cut(Handle handle) override {
    if (ftruncate(FileOf(handle)->fd, 0) == 0) return kSucceeded;
    return LastFailure(Operation::kTransfer);
  }

  int CloseReading(Handle handle) override {
    std::unique_ptr<PosixFile> file(FileOf(handle));
    return CloseChecked(file->fd);
  }

  int CommitWriting(Handle handle) override {
    std::unique_ptr<PosixFile> file(FileOf(handle));
    int failure = Sync(file->fd);
    if (file->in_place) {
      const int closed = CloseChecked(file->fd);
      return failure != kSucceeded ? failure : closed;
    }
    if (failure == kSucceeded && file->existed) {
      // Owner and group where this process may set them; then the mode,
      // which a change of owner may have cleared bits of.
      if (fchown(file->fd, file->old_status.st_uid, file->old_status.st_gid) != 0 &&
          fchown(file->fd, static_cast<uid_t>(-1), file->old_status.st_gid) != 0) {
        // Not allowed: the new file keeps this process's owner.
      }
      if (fchmod(file->fd, file->old_status.st_mode & 07777) != 0)
        failure = LastFailure(Operation::kTransfer);
    }
    const int closed = CloseChecked(file->fd);
    if (failure == kSucceeded) failure = closed;
    if (failure == kSucceeded && rename(file->temporary.c_str(), file->target.c_str()) != 0) {
      if (errno == EXDEV || errno == EBUSY) {
        // The copy cuts the target first: an interrupt must not stop it half
        // way and remove the temporary file, the one whole copy left.
        InterruptsHeld held;
        failure = CopyInPlace(file->temporary, file->target);
      } else {
        failure = LastFailure(Operation::kTransfer);
      }
    }
    RemoveTemporary(*file);  // gone already when the rename took it
    if (failure == kSucceeded) failure = SyncDirectory(DirectoryOf(file->target));
    return failure;
  }

  void AbandonWriting(Handle handle) override {
    std::unique_ptr<PosixFile> file(FileOf(handle));
    close(file->fd);
    RemoveTemporary(*file);
  }

  bool StandardInputIsConsole() override { return stdin_is_console_; }
  bool StandardOutputIsConsole() override { return stdout_is_console_; }

  void SetDisplayColours(int foreground, int background) override {
    std::string sequence = "\x1b[0;";
    if (foreground >= 16) sequence += "5;";  // 16-31 blink
    const int colour = foreground % 16;
    sequence += std::to_string((colour < 8 ? 30 : 90) + kSgrColourOf[colour % 8]);
    sequence += ';';
    sequence += std::to_string((background < 8 ? 40 : 100) + kSgrColourOf[background % 8]);
    sequence += 'm';
    WriteIgnoringRefusal(DisplayFd(), sequence);
  }

  void ClearDisplay() override { WriteIgnoringRefusal(DisplayFd(), "\x1b[2J\x1b[H"); }

  void WriteDisplay(std::string_view text) override {
    WriteIgnoringRefusal(STDOUT_FILENO, text);
  }

  void WriteStandardOutput(std::string_view bytes) override {
    WriteIgnoringRefusal(STDOUT_FILENO, bytes);
  }

  void WaitForKeyPress(std::chrono::milliseconds pause) override {
    const std::timespec delay{static_cast<std::time_t>(pause.count() / 1000),
                              static_cast<long>(pause.count() % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
    tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed before the prompt do not count
    struct termios mode {};
    const bool have_mode = tcgetattr(STDIN_FILENO, &mode) == 0;
    if (have_mode) {
      saved_terminal = mode;
      terminal_saved = 1;
      mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    }
    char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcflush(STDIN_FILENO, TCIFLUSH);  // the rest of a key that sends several bytes
    if (have_mode) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
      terminal_saved = 0;
    }
  }

  std::vector<std::string> EnvironmentEntries() override {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      entries.emplace_back(*entry);
    return entries;
  }

  void EndProcess(int status) override { std::exit(status); }

 private:
  // Colours and clearing go to the terminal: standard output when it is one,
  // otherwise the process's terminal, otherwise nowhere. Never into a file.
  int DisplayFd() {
    if (stdout_is_console_) return STDOUT_FILENO;
    if (!tty_opened_) {
      tty_opened_ = true;
      tty_fd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    return tty_fd_;
  }

  const bool stdin_is_console_;
  const bool stdout_is_console_;
  bool tty_opened_ = false;
  int tty_fd_ = -1;
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace ctlsync
