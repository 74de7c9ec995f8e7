// Writes a large realistic control file with CR LF line ends, of a given
// number of lines or of at most a given number of bytes.
//
//   bench_make_control_file lines 1000000 control.fle
//   bench_make_control_file bytes 104857600 control.fle
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/control_file_lines.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "lines") != 0 && std::strcmp(argv[1], "bytes") != 0)) {
    std::fprintf(stderr, "usage: %s lines|bytes COUNT OUTPUT\n", argv[0]);
    return 2;
  }
  const bool by_lines = std::strcmp(argv[1], "lines") == 0;
  const unsigned long long limit = std::strtoull(argv[2], nullptr, 10);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  ctlsync::bench::ControlFileLines lines;
  unsigned long long count = 0;
  unsigned long long bytes = 0;
  for (;;) {
    const std::string_view line = lines.Next();
    if (by_lines ? count == limit : bytes + line.size() + 2 > limit) break;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fwrite("\r\n", 1, 2, out);
    ++count;
    bytes += line.size() + 2;
  }
  if (std::ferror(out) != 0 || std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
