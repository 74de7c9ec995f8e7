/* The I/O floor of a run: the system calls that the job needs, with the byte
 * counts of a ctlsync run, and nothing parsed. It prints the start lines,
 * reads "control.fle" in 512-byte blocks and writes SCRATCH_BYTES to a new
 * file beside "control.tmp" in 512-byte blocks, syncs it, renames it over
 * "control.tmp" and syncs the directory; then the same from "control.tmp" to
 * "control.fle" with CONTROL_BYTES. Four fsyncs in all. The two counts are
 * the sizes of the files that a run of ctlsync on the same input leaves.
 *
 * It is plain C on purpose: it starts as any small C program does, without
 * the C++ run time, so a ratio to it holds what ctlsync costs beyond the job
 * itself. It is linked as the ctlsync of its build tree is: against the
 * shared C library, as in the Debian package, or statically in the fully
 * static build.
 *
 *   bench_io_floor SCRATCH_BYTES CONTROL_BYTES     (in the directory of control.fle)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kBlockSize = 512 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

static void SyncDirectory(void) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) Fail("fsync of the directory");
}

/* Writes at most one block, as long as bytes are left to write. */
static void WriteBlock(int to, const char* block, size_t count, unsigned long long* left) {
  if (count > *left) count = (size_t)*left;
  if (count > 0 && write(to, block, count) != (ssize_t)count) Fail("write");
  *left -= count;
}

/* Reads `from` to its end and writes `bytes` bytes through a temporary file
 * that then replaces `to`: the bytes read, as far as they go, then filler
 * for the table rows. */
static void Pass(const char* from_name, const char* to_name, unsigned long long bytes) {
  char temporary[64];
  snprintf(temporary, sizeof temporary, ".%s.floor", to_name);
  const int from = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from < 0) Fail(from_name);
  const int to = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (to < 0) Fail(temporary);
  char block[kBlockSize];
  ssize_t got;
  while ((got = read(from, block, sizeof block)) > 0) WriteBlock(to, block, (size_t)got, &bytes);
  if (got < 0) Fail("read");
  memset(block, ' ', sizeof block);
  while (bytes > 0) WriteBlock(to, block, sizeof block, &bytes);
  if (close(from) != 0) Fail("close");
  if (fsync(to) != 0 || close(to) != 0) Fail("fsync");
  if (rename(temporary, to_name) != 0) Fail("rename");
  SyncDirectory();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SCRATCH_BYTES CONTROL_BYTES\n", argv[0]);
    return 2;
  }
  static const char kStart[] = "Updating file names in control file ......\r\n\r\n";
  if (write(STDOUT_FILENO, kStart, sizeof kStart - 1) < 0) {
    /* a refused console write does not stop a run */
  }
  Pass("control.fle", "control.tmp", strtoull(argv[1], NULL, 10));
  Pass("control.tmp", "control.fle", strtoull(argv[2], NULL, 10));
  return 0;
}
