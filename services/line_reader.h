// The lines of a file read in 512-byte blocks, by the byte rules: CR ends a
// line and a LF right after it is consumed; a LF is part of the line and
// carries a CR right after it into the line too; NUL is dropped; 1Ah ends
// the data. The common line, ordinary bytes ending in CR LF within what has
// been read, is found inline and handed out where it lies; every other line
// is read out of line, by the rules.
#pragma once

#include <array>
#include <cstring>
#include <experimental/simd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "services/failure.h"
#include "services/platform.h"

namespace ctlsync {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kMaxLineLength = 32766;

class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads `input` from its start.
  void Start(std::unique_ptr<InputFile> input) { input_ = std::move(input); }

  // Reads `input` from its start instead, as if nothing had been read, and
  // gives back the file read so far.
  std::unique_ptr<InputFile> Restart(std::unique_ptr<InputFile> input) {
    next_ = end_ = block_.data();
    more_input_ = true;
    return std::exchange(input_, std::move(input));
  }

  // Whether the data is used up; reads the next block when the last one is.
  bool AtEnd(const Location& location) { return next_ == end_ && !Fill(location); }

  // The next line, when not AtEnd. The view is good until the next read or
  // the close: it shows the line where it lies in the block, or in the
  // reader's own copy when it does not lie within one block. Raises 5
  // "Illegal function call" for a line of more than 32,766 bytes.
  std::string_view ReadLine(const Location& location) {
    const char* const start = next_;
    const char* const stop = FirstLineByte(start);
    // The NUL after the data stops the test there.
    if (stop[0] == '\r' && stop[1] == '\n') {
      next_ = stop + 2;
      return {start, stop};
    }
    return ReadLineByTheRules(location);
  }

  // Closes the file; afterwards the reader reads nothing.
  int Close() { return input_->Close(); }

 private:
  // The first CR, LF or NUL from `from` on: every other byte is part of a
  // line as it is. The data is followed by a NUL and by room for the rest of
  // a chunk, so the scan, a chunk of 16 bytes at a time, ends there at the
  // latest. The bytes of a chunk are compared at once, in vector
  // instructions wherever the machine has them.
  static const char* FirstLineByte(const char* from) {
    for (;; from += Chunk::size()) {
      const Chunk bytes(reinterpret_cast<const unsigned char*>(from), std::experimental::element_aligned);
      const auto found = bytes == 0x0D || bytes == 0x0A || bytes == 0x00;  // CR, LF, NUL
      if (std::experimental::any_of(found)) return from + std::experimental::find_first_set(found);
    }
  }
  using Chunk = std::experimental::fixed_size_simd<unsigned char, 16>;

  bool Fill(const Location& location);
  bool HasByte(const Location& location) { return next_ != end_ || Fill(location); }
  void Append(const char* bytes, std::size_t count, const Location& location);
  std::string_view ReadLineByTheRules(const Location& location);

  std::unique_ptr<InputFile> input_;
  std::array<char, kBlockSize + Chunk::size()> block_{};  // the data is followed by a NUL
  const char* next_ = block_.data();  // the next byte of the data
  const char* end_ = block_.data();   // the end of the data in the block
  bool more_input_ = true;
  std::string line_;  // a line that does not lie within one block
};

}  // namespace ctlsync
