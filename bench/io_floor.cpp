// The I/O floor of a run: the same bytes moved with the same system calls as
// ctlsync makes on Linux, and nothing parsed. It reads "control.fle" in
// 512-byte blocks and writes SCRATCH_BYTES of them to "control.tmp", then
// reads that back and writes CONTROL_BYTES to "control.fle", each file written
// as ctlsync writes it: a temporary file beside the target, the first block
// preceded by a cut, fsync, owner and mode of the file replaced, close,
// rename, fsync of the directory. The two counts are the sizes of the files a
// run of ctlsync on the same input leaves behind.
//
//   bench_io_floor SCRATCH_BYTES CONTROL_BYTES     (in the directory of control.fle)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBlockSize = 512;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// ctlsync resolves each name against the directory: an lstat, a listing when
// the exact name is missing, and the working directory.
std::string Resolve(const char* name) {
  struct stat status {};
  if (lstat(name, &status) != 0) {
    if (DIR* listing = opendir(".")) {
      while (readdir(listing) != nullptr) {
      }
      closedir(listing);
    }
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) Fail("getcwd");
  return std::string(cwd) + "/" + name;
}

void HoldInterrupts(sigset_t& before) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigprocmask(SIG_BLOCK, &held, &before);
}

class Writer {
 public:
  explicit Writer(const std::string& target) : target_(target) {
    struct stat link {};
    lstat(target_.c_str(), &link);
    existed_ = stat(target_.c_str(), &old_status_) == 0;
    if (existed_) {
      const int existing = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (existing < 0) Fail(target_.c_str());
      close(existing);
    }
    const auto slash = target_.rfind('/');
    directory_ = target_.substr(0, slash);
    temporary_ = directory_ + "/." + target_.substr(slash + 1) + ".floor";
    sigset_t before;
    HoldInterrupts(before);
    fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) Fail(temporary_.c_str());
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }

  // Takes bytes from `from` until `budget` bytes are taken in all.
  void Put(const char* from, std::size_t count) {
    while (count > 0 && budget_taken_ < budget_) {
      if (waiting_ == kBlockSize) WriteOut();
      std::size_t take = std::min({count, kBlockSize - waiting_, budget_ - budget_taken_});
      std::memcpy(buffer_ + waiting_, from, take);
      waiting_ += take;
      budget_taken_ += take;
      from += take;
      count -= take;
    }
  }

  void SetBudget(std::size_t budget) { budget_ = budget; }

  // The rest of the budget, as the table's rows are written after the last
  // line of the scratch file.
  void PutRest() {
    static const char kFiller[kBlockSize] = {};
    while (budget_taken_ < budget_) Put(kFiller, kBlockSize);
  }

  void Commit() {
    WriteOut();
    if (fsync(fd_) != 0) Fail("fsync");
    if (existed_) {
      if (fchown(fd_, old_status_.st_uid, old_status_.st_gid) != 0) {
      }
      if (fchmod(fd_, old_status_.st_mode & 07777) != 0) Fail("fchmod");
    }
    if (close(fd_) != 0) Fail("close");
    if (rename(temporary_.c_str(), target_.c_str()) != 0) Fail("rename");
    sigset_t before;
    HoldInterrupts(before);
    unlink(temporary_.c_str());  // ctlsync removes its temporary after the rename too
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const int directory = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0) Fail("fsync of the directory");
    close(directory);
  }

 private:
  void WriteOut() {
    if (!cut_ && ftruncate(fd_, 0) != 0) Fail("ftruncate");
    cut_ = true;
    if (waiting_ == 0) return;
    if (write(fd_, buffer_, waiting_) != static_cast<ssize_t>(waiting_)) Fail("write");
    waiting_ = 0;
  }

  std::string target_;
  std::string directory_;
  std::string temporary_;
  bool existed_ = false;
  struct stat old_status_ {};
  int fd_ = -1;
  bool cut_ = false;
  char buffer_[kBlockSize];
  std::size_t waiting_ = 0;
  std::size_t budget_ = 0;
  std::size_t budget_taken_ = 0;
};

void Pass(const char* from_name, const char* to_name, std::size_t bytes_to_write) {
  const std::string from_path = Resolve(from_name);
  const int from = open(from_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status {};
  if (from < 0 || fstat(from, &status) != 0) Fail(from_name);
  Writer to(Resolve(to_name));
  to.SetBudget(bytes_to_write);
  char block[kBlockSize];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got < 0) Fail("read");
    if (got == 0) break;
    to.Put(block, static_cast<std::size_t>(got));
  }
  to.PutRest();
  if (close(from) != 0) Fail("close");
  to.Commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRATCH_BYTES CONTROL_BYTES\n", argv[0]);
    return 2;
  }
  // ctlsync's start: whether both ends are the console, and its handlers
  // for the interrupt signals.
  isatty(STDIN_FILENO);
  isatty(STDOUT_FILENO);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    struct sigaction handler {};
    handler.sa_handler = SIG_DFL;
    sigaction(signal_number, &handler, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  // The start lines as ctlsync prints them with standard output redirected:
  // the colours go to the terminal, when there is one, and two lines out.
  const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  for (const char* line : {"Updating file names in control file ......\r\n", "\r\n"})
    if (write(STDOUT_FILENO, line, std::strlen(line)) < 0) {
    }
  if (terminal >= 0) close(terminal);
  Pass("control.fle", "control.tmp", std::strtoull(argv[1], nullptr, 10));
  Pass("control.tmp", "control.fle", std::strtoull(argv[2], nullptr, 10));
  return 0;
}
