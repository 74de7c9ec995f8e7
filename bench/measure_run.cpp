// Runs a command once on a fresh copy of a control file and prints its wall
// time in nanoseconds, its peak resident memory in KiB, and its user and
// system CPU times in microseconds:
//
//   bench_measure_run INPUT DIRECTORY COMMAND [ARGUMENT...]
//
// DIRECTORY is emptied of "control.fle" and "control.tmp", INPUT is copied to
// "control.fle" there and made durable, and then COMMAND runs in DIRECTORY
// with standard input and output on /dev/null and no controlling terminal
// (so that no colours reach the terminal of whoever runs the benchmark). The
// clock covers fork to exit. This program is linked statically and touches
// little memory, because the peak the kernel reports for a child is also at
// least what the child held between fork and exec.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void CopyDurably(const char* from_path, const std::string& to_path) {
  const int from = open(from_path, O_RDONLY | O_CLOEXEC);
  if (from < 0) Fail(from_path);
  const int to = open(to_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (to < 0) Fail(to_path.c_str());
  static char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got < 0) Fail("read");
    if (got == 0) break;
    if (write(to, block, static_cast<std::size_t>(got)) != got) Fail("write");
  }
  if (fsync(to) != 0) Fail("fsync");
  close(to);
  close(from);
}

std::int64_t Nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s INPUT DIRECTORY COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[2];
  const std::string control_file = directory + "/control.fle";
  unlink(control_file.c_str());
  unlink((directory + "/control.tmp").c_str());
  CopyDurably(argv[1], control_file);
  sync();  // nothing of the copy, nor of anything else, is written back while the clock runs

  const std::int64_t start = Nanoseconds();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(directory.c_str()) != 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) Fail("wait4");
  const std::int64_t elapsed = Nanoseconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not end normally (status %d)\n", argv[3], status);
    return 1;
  }
  const auto microseconds = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
  };
  std::printf("%lld %ld %lld %lld\n", static_cast<long long>(elapsed), usage.ru_maxrss,
              microseconds(usage.ru_utime), microseconds(usage.ru_stime));
  return 0;
}
