/* Times commands against each other, round by round, and prints the medians
 * of the paired ratios:
 *
 *   bench_alternate ROUNDS INPUT DIRECTORY -- COMMAND [ARGUMENT...] [-- COMMAND ...]...
 *
 * Each round runs every command once, in the given order in even rounds and
 * in the reverse order in odd ones, after one round that is not counted.
 * Every run gets a fresh copy of INPUT as "control.fle" in DIRECTORY (made
 * durable, and everything synced, before the clock starts), and runs there
 * with standard input and output on /dev/null and no controlling terminal.
 * The clock covers fork to exit. A round's ratio is one command's time over
 * another's in the same round, so a drift of the machine weighs on both
 * alike; the ratios of many rounds are summed up by their median, minimum and
 * maximum. Printed, commands numbered from 0 in the given order:
 *
 *   command I MEDIAN_NANOSECONDS PEAK_KIB     one line a command; the peak is
 *                                             the most resident memory of any
 *                                             of its counted runs
 *   ratio I J MEDIAN LEAST GREATEST           one line for each I and J
 *                                             apart: the ratios of I's time
 *                                             to J's
 *
 * Plain C and linked statically, so that its own start and memory stay out
 * of the way: the peak the kernel reports for a child is also at least what
 * the child held between fork and exec. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMostCommands = 12, kMostRounds = 1001 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

static int64_t Nanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void CopyDurably(const char* from_path, const char* to_path) {
  const int from = open(from_path, O_RDONLY | O_CLOEXEC);
  if (from < 0) Fail(from_path);
  const int to = open(to_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (to < 0) Fail(to_path);
  static char block[1 << 16];
  ssize_t got;
  while ((got = read(from, block, sizeof block)) > 0)
    if (write(to, block, (size_t)got) != got) Fail("write");
  if (got < 0) Fail("read");
  if (fsync(to) != 0 || close(to) != 0) Fail("fsync");
  close(from);
}

/* One run of a command on a fresh copy of the input: its wall time, and its
 * peak resident memory in *peak_kib. */
static int64_t TimedRun(char** command, const char* input, const char* directory, long* peak_kib) {
  char control_file[4096], scratch_file[4096];
  snprintf(control_file, sizeof control_file, "%s/control.fle", directory);
  snprintf(scratch_file, sizeof scratch_file, "%s/control.tmp", directory);
  unlink(control_file);
  unlink(scratch_file);
  CopyDurably(input, control_file);
  sync();
  const int64_t start = Nanoseconds();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(directory) != 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execv(command[0], command);
    perror(command[0]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) Fail("wait4");
  const int64_t elapsed = Nanoseconds() - start;
  *peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s did not end normally (status %d)\n", command[0], status);
    exit(1);
  }
  return elapsed;
}

static int ByValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, ByValue);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[4], "--") != 0) {
    fprintf(stderr, "usage: %s ROUNDS INPUT DIRECTORY -- COMMAND [ARGUMENT...] [-- COMMAND ...]...\n",
            argv[0]);
    return 2;
  }
  const int rounds = atoi(argv[1]);
  if (rounds < 1 || rounds > kMostRounds) {
    fprintf(stderr, "ROUNDS must be 1 to %d\n", kMostRounds);
    return 2;
  }
  char** commands[kMostCommands];
  int count = 0;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL; /* ends the command before it */
    if (i + 1 < argc) {
      if (count == kMostCommands) {
        fprintf(stderr, "at most %d commands\n", kMostCommands);
        return 2;
      }
      commands[count++] = argv + i + 1;
    }
  }
  static double times[kMostCommands][kMostRounds];
  long peaks_kib[kMostCommands] = {0};
  for (int round = -1; round < rounds; ++round) {
    for (int k = 0; k < count; ++k) {
      const int which = round % 2 == 0 ? k : count - 1 - k;
      long peak_kib = 0;
      const int64_t elapsed = TimedRun(commands[which], argv[2], argv[3], &peak_kib);
      if (round < 0) continue;
      times[which][round] = (double)elapsed;
      if (peak_kib > peaks_kib[which]) peaks_kib[which] = peak_kib;
    }
  }
  for (int which = 0; which < count; ++which) {
    double own[kMostRounds];
    memcpy(own, times[which], sizeof(double) * (size_t)rounds);
    printf("command %d %.0f %ld\n", which, Median(own, rounds), peaks_kib[which]);
  }
  for (int first = 0; first < count; ++first) {
    for (int second = 0; second < count; ++second) {
      if (second == first) continue;
      double ratios[kMostRounds];
      double least = 1e300, greatest = 0;
      for (int round = 0; round < rounds; ++round) {
        ratios[round] = times[first][round] / times[second][round];
        if (ratios[round] < least) least = ratios[round];
        if (ratios[round] > greatest) greatest = ratios[round];
      }
      printf("ratio %d %d %.3f %.3f %.3f\n", first, second, Median(ratios, rounds), least, greatest);
    }
  }
  return 0;
}
