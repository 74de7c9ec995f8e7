/* The job of a run as a tight C loop, with the floor's system calls: how
 * near the floor a program that parses can come. It does what the peers do
 * (bench/peer.py), on control files with CR LF line ends (the benchmark's
 * own): it prints the start lines, reads "control.fle" in 512-byte blocks,
 * keeps the drive prefixes of the five drive-kept files' F records and
 * writes the other lines to a new file beside "control.tmp" in 512-byte
 * blocks, syncs it, renames it over "control.tmp" and syncs the directory;
 * then from "control.tmp" to "control.fle" the trimmed records A to Z (but
 * the dropped C record) and the 58 table rows, in the same way. Each block
 * is scanned once for its CRs, sixteen bytes at a time, and its lines are
 * taken by bit scans of that mask; blanks are trimmed eight at a time. The
 * benchmark checks that it leaves exactly ctlsync's files.
 *
 * Plain C, linked as the ctlsync of its build tree is, like the floor.
 *
 *   bench_tight_loop     (in the directory of control.fle)
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum { kBlockSize = 512, kWords = kBlockSize / 64, kLongestLine = 32766 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

/* ---- Writing in 512-byte blocks */

/* A line goes into the block with one copy: the room after the block takes
 * what goes past its end, which the next block then begins with. Lines are
 * copied sixteen bytes at a time, so every buffer a line lies in has sixteen
 * bytes to spare after it. */
static int out_fd;
static char out_block[kBlockSize + kLongestLine + 2 + 16];
static size_t out_count;

static void WriteOutFullBlocks(void) {
  size_t done = 0;
  for (; out_count - done >= kBlockSize; done += kBlockSize)
    if (write(out_fd, out_block + done, kBlockSize) != kBlockSize) Fail("write");
  memmove(out_block, out_block + done, out_count - done);
  out_count -= done;
}

static void Put(const char* bytes, size_t count) {
  memcpy(out_block + out_count, bytes, count);
  out_count += count;
  if (out_count >= kBlockSize) WriteOutFullBlocks();
}

static inline void CopyLine(char* to, const char* from, size_t count) {
  for (size_t done = 0; done < count; done += 16) memcpy(to + done, from + done, 16);
}

static inline void PutLine(const char* bytes, size_t count) {
  CopyLine(out_block + out_count, bytes, count);
  memcpy(out_block + out_count + count, "\r\n", 2);
  out_count += count + 2;
  if (out_count >= kBlockSize) WriteOutFullBlocks();
}

/* ---- The two passes' work on a line */

static const char* const kTable[][3] = {
    {"AREAFL", "AREAFL.FLE", "-"},   {"BUSDET", "BUSFILE.FLE", "-"},  {"CARDES", "CARDESC.FLE", "-"},
    {"DATEFL", "DATE.FLE", "-"},     {"MAKEIN", "MAKEDESC.FLE", "-"}, {"MISSNG", "MISSING.FLE", "-"},
    {"MNOTES", "MNOTES.FLE", "-"},   {"NEXTMT", "NEXTMNTH.FLE", "-"}, {"OCCDET", "OCCFILE.FLE", "-"},
    {"PANEL", "PANEL.FLE", "-"},     {"PCODFL", "PCODLKP.FLE", "-"},  {"QDETIN", "QDETSINP", "d"},
    {"QDETOT", "QDETSOUT", "d"},     {"QSAVEO", "QSAVEOUT", "d"},     {"QUOOUT", "QUOOUT", "d"},
    {"SORTNT", "SORTNOTE.FLE", "d"}, {"SQUCAR", "SQUCAR.FLE", "-"},   {"SQUPAT", "SQUPAT.FLE", "-"},
    {"D01012", "RVC01012.DAT", "-"}, {"D01013", "RVC01013.DAT", "-"}, {"D01014", "RVC01014.DAT", "-"},
    {"D01019", "RVC01019.DAT", "-"}, {"D01020", "RVC01020.DAT", "-"}, {"D01024", "RVC01024.DAT", "-"},
    {"D01025", "RVC01025.DAT", "-"}, {"D01026", "RVC01026.DAT", "-"}, {"D01027", "RVC01027.DAT", "-"},
    {"D01030", "RVC01030.DAT", "-"}, {"D01031", "RVC01031.TXT", "-"}, {"D01032", "RVC01032.DAT", "-"},
    {"D01033", "RVC01033.DAT", "-"}, {"D01034", "RVC01034.DAT", "-"}, {"D01035", "RVC01035.DAT", "-"},
    {"D01037", "RVC01037.DAT", "-"}, {"D01038", "RVC01038.DAT", "-"}, {"D01039", "RVC01039.DAT", "-"},
    {"D01040", "RVC01040.DAT", "-"}, {"D01041", "RVC01041.DAT", "-"}, {"D01042", "RVC01042.DAT", "-"},
    {"D01043", "RVC01043.DAT", "-"}, {"D01049", "RVC01049.DAT", "-"}, {"D01050", "RVC01050.DAT", "-"},
    {"D01051", "RVC01051.DAT", "-"}, {"D01052", "RVC01052.DAT", "-"}, {"D01053", "RVC01053.DAT", "-"},
    {"D01054", "RVC01054.DAT", "-"}, {"D01055", "RVC01055.DAT", "-"}, {"D00102", "RVC00102.DAT", "D"},
    {"D00130", "RVC00130.DAT", "D"}, {"D00139", "RVC00139.DAT", "-"}, {"D00142", "RVC00142.DAT", "D"},
    {"D00148", "RVC00148.DAT", "-"}, {"D00149", "RVC00149.DAT", "-"}, {"D01003", "RVC01003.DAT", "-"},
    {"HELPDB", "KWHELPDB.DTA", "-"}, {"KWCONV", "KWCONV.FLE", "-"},   {"KWHELP", "KWHELP.DTA", "-"},
    {"LETOUT", "D:LETTOUT.DAT", "-"}};
enum { kRows = sizeof kTable / sizeof kTable[0] };

/* The drive prefix of each row, two bytes; empty when none was found. */
static char drives[kRows][2];
static int has_drive[kRows];

/* "F NAME  " of a row: the record's head, eight bytes, the name padded. */
static void HeadOf(int row, char head[13]) {
  memset(head, ' ', 13);
  head[0] = 'F';
  memcpy(head + 2, kTable[row][0], strlen(kTable[row][0]));
}

static uint64_t Word(const char* from) {
  uint64_t word;
  memcpy(&word, from, sizeof word);
  return word;
}

/* The first eight bytes of the F records of the drive-kept files, and their rows. */
static uint64_t drive_kept_heads[5];
static int drive_kept_rows[5];

static void FindDriveKeptRows(void) {
  int found = 0;
  for (int row = 0; row < kRows; ++row) {
    if (kTable[row][2][0] != 'd') continue;
    char head[13];
    HeadOf(row, head);
    drive_kept_heads[found] = Word(head);
    drive_kept_rows[found++] = row;
  }
}

static inline void FirstPassLine(const char* line, size_t length) {
  if (length == 0 || line[0] != 'F') {
    PutLine(line, length);
    return;
  }
  if (length < 8) return;
  const uint64_t head = Word(line);
  for (int i = 0; i < 5; ++i) {
    if (head != drive_kept_heads[i] || memchr(line, ':', length) == NULL) continue;
    const int row = drive_kept_rows[i];
    drives[row][0] = length > 13 ? line[13] : ' ';
    drives[row][1] = length > 14 ? line[14] : ' ';
    has_drive[row] = (length > 13) + (length > 14);
  }
}

static const uint64_t kBlanks = 0x2020202020202020u;
static const char kDroppedRecord[] = "C          B0000 0000 0000";

static inline void RewriteLine(const char* line, size_t length) {
  const char* end = line + length;
  /* A word's first byte that is no blank, and its last, by a bit scan of
   * the word against blanks. */
  while (end - line >= 8) {
    const uint64_t others = Word(line) ^ kBlanks;
    if (others != 0) {
      line += __builtin_ctzll(others) / 8;
      break;
    }
    line += 8;
  }
  while (line < end && *line == ' ') ++line;
  while (end - line >= 8) {
    const uint64_t others = Word(end - 8) ^ kBlanks;
    if (others != 0) {
      end -= __builtin_clzll(others) / 8;
      break;
    }
    end -= 8;
  }
  while (end > line && end[-1] == ' ') --end;
  length = (size_t)(end - line);
  if (length == 0 || line[0] < 'A' || line[0] > 'Z') return;
  if (length >= sizeof kDroppedRecord - 1 && memcmp(line, kDroppedRecord, sizeof kDroppedRecord - 1) == 0) return;
  PutLine(line, length);
}

/* ---- Reading: one mask of the CRs per block, lines by bit scans */

static uint32_t CrMask(const char* from) {
#if defined(__SSE2__)
  const __m128i chunk = _mm_loadu_si128((const __m128i*)from);
  return (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= (uint32_t)(from[i] == '\r') << i;
  return mask;
#endif
}

/* A line that a block's end cuts is gathered here. */
static char carried[kLongestLine + 2 + 16];
static size_t carried_count;

static void Carry(const char* bytes, size_t count) {
  if (carried_count + count > kLongestLine + 2) {
    fprintf(stderr, "a line is longer than %d bytes\n", kLongestLine);
    exit(1);
  }
  memcpy(carried + carried_count, bytes, count);
  carried_count += count;
}

static inline void Line(int first_pass, const char* line, size_t length) {
  if (first_pass) {
    FirstPassLine(line, length);
  } else {
    RewriteLine(line, length);
  }
}

/* Every line of `from`, split at CR LF; a last line without it too. */
static void ReadLines(int from, int first_pass) {
  static char block[kBlockSize + 16];
  int cr_at_end = 0; /* the last block ended with a CR, as yet unpaired */
  carried_count = 0;
  for (;;) {
    const ssize_t got = read(from, block, kBlockSize);
    if (got < 0) Fail("read");
    const size_t count = (size_t)got;
    size_t start = 0;
    if (cr_at_end) {
      cr_at_end = 0;
      if (count > 0 && block[0] == '\n') {
        Line(first_pass, carried, carried_count - 1);
        carried_count = 0;
        start = 1;
      }
    }
    if (count == 0) break;
    const size_t words = (count + 63) / 64;
    uint64_t crs[kWords];
    for (size_t word = 0; word < words; ++word)
      crs[word] = (uint64_t)CrMask(block + word * 64) | (uint64_t)CrMask(block + word * 64 + 16) << 16 |
                  (uint64_t)CrMask(block + word * 64 + 32) << 32 | (uint64_t)CrMask(block + word * 64 + 48) << 48;
    if (count % 64 != 0) crs[words - 1] &= ~(~(uint64_t)0 << count % 64);
    if (block[count - 1] == '\r') {
      cr_at_end = 1; /* its LF, if any, begins the next block */
      crs[words - 1] &= ~((uint64_t)1 << (count - 1) % 64);
    }
    for (size_t word = 0; word < words; ++word) {
      for (uint64_t bits = crs[word]; bits != 0; bits &= bits - 1) {
        const size_t at = word * 64 + (size_t)__builtin_ctzll(bits);
        if (block[at + 1] != '\n' || at < start) continue;
        if (carried_count > 0) {
          Carry(block + start, at - start);
          Line(first_pass, carried, carried_count);
          carried_count = 0;
        } else {
          Line(first_pass, block + start, at - start);
        }
        start = at + 2;
      }
    }
    Carry(block + start, count - start);
  }
  if (carried_count > 0) Line(first_pass, carried, carried_count);
}

/* ---- The floor's calls around each pass */

static void SyncDirectory(void) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) Fail("fsync of the directory");
}

static void Pass(const char* from_name, const char* to_name, int first_pass) {
  char temporary[64];
  snprintf(temporary, sizeof temporary, ".%s.loop", to_name);
  const int from = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from < 0) Fail(from_name);
  out_fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out_fd < 0) Fail(temporary);
  out_count = 0;
  ReadLines(from, first_pass);
  if (close(from) != 0) Fail("close");
  if (!first_pass) {
    const char* data_directory = getenv("DD_DIR");
    const int with_directory = data_directory != NULL && data_directory[0] != '\0';
    for (int row = 0; row < kRows; ++row) {
      char head[13];
      HeadOf(row, head);
      Put(head, sizeof head);
      const char kind = kTable[row][2][0];
      if (kind == 'd') Put(drives[row], (size_t)has_drive[row]);
      if (kind == 'D' && with_directory) Put("$DD_DIR\\", 8);
      PutLine(kTable[row][1], strlen(kTable[row][1]));
    }
  }
  if (out_count > 0 && write(out_fd, out_block, out_count) != (ssize_t)out_count) Fail("write");
  if (fsync(out_fd) != 0 || close(out_fd) != 0) Fail("fsync");
  if (rename(temporary, to_name) != 0) Fail("rename");
  SyncDirectory();
}

int main(void) {
  const char* data_directory = getenv("DD_DIR");
  const char* start = data_directory != NULL && data_directory[0] != '\0'
                          ? "Updating file names in control file ......\r\n\r\n$DD_DIR being added\r\n\r\n"
                          : "Updating file names in control file ......\r\n\r\n";
  if (write(STDOUT_FILENO, start, strlen(start)) < 0) {
    /* a refused console write does not stop a run */
  }
  FindDriveKeptRows();
  Pass("control.fle", "control.tmp", 1);
  Pass("control.tmp", "control.fle", 0);
  return 0;
}
