// Fuzz target: the line reader over arbitrary bytes, through the real text
// file services on a file held in memory. Every line read must be free of
// NUL, at most 32,766 bytes long, and exactly what the byte rules give; a
// longer line must raise "Illegal function call" and nothing else may be
// raised.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/text_model.h"
#include "services/failure.h"
#include "services/memory_files.h"
#include "services/text_files.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "line reader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ctlsync;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem memory;
  memory.Files()["input.txt"] = bytes;
  TextFiles files(memory);
  std::vector<std::string> expected = fuzz::LinesOf(bytes);
  std::vector<std::string> lines;
  int failure = 0;
  try {
    OpenForReading(files, "input.txt", 1);
    while (!AtEnd(files, 1)) {
      std::string line(ReadLine(files, 1));
      if (line.find('\0') != std::string::npos) Finding("a line holds NUL");
      if (line.size() > fuzz::kLongestLine) Finding("a line is longer than 32,766 bytes");
      lines.push_back(std::move(line));
    }
  } catch (const Failure& raised) {
    failure = raised.number;
  }
  CloseAll(files);
  if (fuzz::AnyTooLong(expected)) {
    if (failure != kIllegalFunctionCall) Finding("an overlong line did not raise Illegal function call");
    std::size_t before = 0;
    while (expected[before].size() <= fuzz::kLongestLine) ++before;
    expected.resize(before);
  } else if (failure != 0) {
    Finding("a failure was raised");
  }
  if (lines != expected) Finding("the lines differ from the byte rules");
  return 0;
}
