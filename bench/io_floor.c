/* The I/O floor of a run: the system calls that the job needs, with the byte
 * counts of a ctlsync run, and nothing parsed. It prints the start lines,
 * reads "control.fle" in 512-byte blocks and writes SCRATCH_BYTES to a new
 * file beside "control.tmp" in 512-byte blocks, syncs it, renames it over
 * "control.tmp" and syncs the directory; then the same from "control.tmp" to
 * "control.fle" with CONTROL_BYTES. Four fsyncs in all. The two counts are
 * the sizes of the files that a run of ctlsync on the same input leaves.
 *
 * With --promises it also makes, in the order of a run and with the same
 * arguments, every further call that a run of ctlsync makes for what it
 * promises: the handlers of the terminating signals and the signals held
 * around them, the test of closed standard descriptors, the console tests,
 * the lock on the control file (whose descriptor the first pass reads, at
 * each block's offset as a run reads), the looks at a name before it is
 * used and at a complete copy beside the control file, the DOS name match
 * of a missing "control.tmp", the tests of the directory and of the
 * replaced file's names, the random temporary names with the signals held,
 * the protection given to each new file from the locked one, the signals
 * held around each rename, and one directory handle for both syncs. What
 * is left between ctlsync and this floor is then the work on the lines and
 * the program's own start. The calls are those of a run of the version
 * named in docs/performance.md; the benchmark prints the count of both side
 * by side, so that a change of the program's calls shows.
 *
 * It is plain C on purpose: it starts as any small C program does, without
 * the C++ run time, so a ratio to it holds what ctlsync costs beyond the job
 * itself. It is linked as the ctlsync of its build tree is: against the
 * shared C library, as in the Debian package, or statically in the fully
 * static build.
 *
 *   bench_io_floor [--promises] SCRATCH_BYTES CONTROL_BYTES     (in the directory of control.fle)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

enum { kBlockSize = 512 };

static int promises;

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

static void SyncDirectory(void) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) Fail("fsync of the directory");
}

/* ---- The calls of a run's promises */

static sigset_t held;

static void OnSignal(int number) { (void)number; }

/* The signals a run holds: all but those that do not end a process, that
 * cannot be caught, and SIGPIPE and SIGXFSZ, which it ignores. */
static void MakeHeldSet(void) {
  sigfillset(&held);
  const int kept[] = {SIGKILL, SIGPIPE, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGXFSZ, SIGWINCH};
  for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) sigdelset(&held, kept[i]);
}

static void Hold(void) { sigprocmask(SIG_BLOCK, &held, NULL); }
static void Release(void) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

static void StartCalls(void) {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) fcntl(descriptor, F_GETFD);
  MakeHeldSet();
  Hold();
  struct sigaction handler;
  memset(&handler, 0, sizeof handler);
  handler.sa_handler = OnSignal;
  handler.sa_mask = held;
  for (int number = 1; number <= SIGRTMAX; ++number) {
    if (!sigismember(&held, number) || (number > 31 && number < SIGRTMIN)) continue;
    struct sigaction before;
    sigaction(number, &handler, &before);
  }
  Release();
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &ignore, NULL);
  sigaction(SIGXFSZ, &ignore, NULL);
  struct termios modes;
  ioctl(STDIN_FILENO, TCGETS, &modes);
  ioctl(STDOUT_FILENO, TCGETS, &modes);
  const int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal >= 0) close(terminal);
}

enum { kOpenFlags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC };

/* A look at a name, not followed if it is a link; whether it is there. */
static int Look(const char* name) {
  struct stat status;
  return fstatat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

/* The status of an open file. */
static void Status(int file) {
  struct stat status;
  if (fstat(file, &status) != 0) Fail("fstat");
}

static int OpenChecked(const char* name, int flags) {
  const int file = open(name, flags | kOpenFlags);
  if (file < 0) Fail(name);
  return file;
}

/* The test of the directory that a new file goes into: its mode and owner. */
static void TestDirectory(void) {
  struct statx status;
  if (statx(AT_FDCWD, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MODE | STATX_UID, &status) != 0)
    Fail("statx of the directory");
}

/* The run's lock on the control file, held to the end; its descriptor
 * serves the first pass's reads and the protection of the new files. Then
 * the looks at the control file and at a complete copy beside it. */
static int TakeLock(void) {
  Look("control.fle");
  const int lock = OpenChecked("control.fle", O_RDONLY);
  Status(lock);
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) Fail("flock");
  if (!Look("control.fle")) Fail("control.fle");
  Look(".control.fle.ctlsync-complete");
  return lock;
}

/* The DOS name match of "control.tmp", which is not there yet. */
static void MatchMissingName(void) {
  Look("control.tmp");
  const int descriptor = open(".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (descriptor < 0) Fail("open of the directory");
  DIR* const directory = fdopendir(descriptor);
  if (directory == NULL) Fail("fdopendir");
  while (readdir(directory) != NULL) {
  }
  closedir(directory);
}

/* The test of the replaced file: the count of its names. */
static int TestReplacedFile(void) {
  const int replaced = OpenChecked("control.fle", O_WRONLY);
  struct statx status;
  if (statx(replaced, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_NLINK, &status) != 0) Fail("statx");
  return replaced;
}

static void TemporaryName(const char* to_name, char* name, size_t size) {
  const pid_t process = getpid();
  Hold();
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) Fail("getrandom");
  snprintf(name, size, ".%s.floor-%d-%llx", to_name, (int)process, random);
}

/* The protection of the replaced file, by the lock's descriptor, given to
 * the new one. */
static void Protect(int file, int lock, int with_owner) {
  struct stat status;
  if (fstat(lock, &status) != 0) Fail("fstat");
  if (fchown(file, with_owner ? status.st_uid : (uid_t)-1, status.st_gid) != 0) Fail("fchown");
  flistxattr(lock, NULL, 0);
  fremovexattr(file, "system.posix_acl_access");
  if (fchmod(file, status.st_mode & 07777) != 0) Fail("fchmod");
}

/* ---- The job's own calls */

/* Writes at most one block, as long as bytes are left to write. */
static void WriteBlock(int to, const char* block, size_t count, unsigned long long* left) {
  if (count > *left) count = (size_t)*left;
  if (count > 0 && write(to, block, count) != (ssize_t)count) Fail("write");
  *left -= count;
}

/* The next block of `from`: with the promises at its offset, as a run reads. */
static ssize_t ReadBlock(int from, char* block, off_t* offset) {
  const ssize_t got = promises ? pread(from, block, kBlockSize, *offset) : read(from, block, kBlockSize);
  if (got > 0) *offset += got;
  return got;
}

/* Reads `from` to its end and writes `bytes` bytes through a temporary file
 * that then replaces `to`: the bytes read, as far as they go, then filler
 * for the table rows. The directory is synced after the rename, by
 * `*directory` with the promises, opened the first time. */
static void Pass(const char* from_name, const char* to_name, unsigned long long bytes, int first, int lock,
                 int* directory) {
  char temporary[96];
  int from, replaced = -1;
  if (promises) {
    if (first) {
      from = fcntl(lock, F_DUPFD_CLOEXEC, 0);
      if (from < 0) Fail("fcntl");
      MatchMissingName();
    } else {
      Look(from_name);
      from = OpenChecked(from_name, O_RDONLY);
      Status(from);
      replaced = TestReplacedFile();
    }
    TestDirectory();
    if (!first) (void)geteuid();
    TemporaryName(to_name, temporary, sizeof temporary);
  } else {
    snprintf(temporary, sizeof temporary, ".%s.floor", to_name);
    from = open(from_name, O_RDONLY | O_CLOEXEC);
    if (from < 0) Fail(from_name);
  }
  const int to = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (promises ? O_NOCTTY | O_NOFOLLOW : 0),
                      promises ? 0600 : 0666);
  if (to < 0) Fail(temporary);
  if (promises) Release();
  if (replaced >= 0) close(replaced);
  char block[kBlockSize];
  ssize_t got;
  off_t offset = 0;
  while ((got = ReadBlock(from, block, &offset)) > 0) WriteBlock(to, block, (size_t)got, &bytes);
  if (got < 0) Fail("read");
  if (close(from) != 0) Fail("close");
  memset(block, ' ', sizeof block);
  while (bytes > 0) WriteBlock(to, block, sizeof block, &bytes);
  if (fsync(to) != 0) Fail("fsync");
  if (promises) Protect(to, lock, !first);
  if (close(to) != 0) Fail("close");
  if (promises) {
    Hold();
    if (renameat(AT_FDCWD, temporary, AT_FDCWD, to_name) != 0) Fail("rename");
    Release();
    if (*directory < 0) *directory = open(".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (*directory < 0 || fsync(*directory) != 0) Fail("fsync of the directory");
  } else {
    if (rename(temporary, to_name) != 0) Fail("rename");
    SyncDirectory();
  }
}

int main(int argc, char** argv) {
  promises = argc == 4 && strcmp(argv[1], "--promises") == 0;
  if (argc != 3 + promises) {
    fprintf(stderr, "usage: %s [--promises] SCRATCH_BYTES CONTROL_BYTES\n", argv[0]);
    return 2;
  }
  if (promises) StartCalls();
  static const char kStart[] = "Updating file names in control file ......\r\n\r\n";
  /* A refused console write does not stop a run. */
  if (promises) {
    if (write(STDOUT_FILENO, kStart, sizeof kStart - 3) < 0 || write(STDOUT_FILENO, "\r\n", 2) < 0) {
    }
  } else if (write(STDOUT_FILENO, kStart, sizeof kStart - 1) < 0) {
  }
  const int lock = promises ? TakeLock() : -1;
  int directory = -1;
  Pass("control.fle", "control.tmp", strtoull(argv[1 + promises], NULL, 10), 1, lock, &directory);
  Pass("control.tmp", "control.fle", strtoull(argv[2 + promises], NULL, 10), 0, lock, &directory);
  if (directory >= 0) close(directory);
  if (lock >= 0) close(lock);
  return 0;
}
