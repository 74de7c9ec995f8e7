// Realistic control-file lines for the benchmarks: records of every kind with
// blank padding, file-assignment records (drive-kept ones with and without a
// drive), the dropped C record and its near misses, comments and blank lines.
// The sequence is the same in every run, so that every measurement sees the
// same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ctlsync::bench {

class ControlFileLines {
 public:
  // The next line, without its terminator; valid until the next call.
  std::string_view Next();

 private:
  std::uint32_t Random(std::uint32_t below);
  void AppendBlanks(std::uint32_t most);
  void AppendDigits(int count);
  void AppendOtherRecord();
  void AppendFileAssignment();
  void AppendCRecord();
  void AppendNonRecord();

  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
  std::string line_;
};

}  // namespace ctlsync::bench
