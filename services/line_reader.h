// The lines of a file read in 512-byte blocks, by the byte rules: CR ends a
// line and a LF right after it is consumed; a LF is part of the line and
// carries a CR right after it into the line too; NUL is dropped; 1Ah ends
// the data. One scan of each block as it is read marks every byte in it up
// to 1Ah: the CR LFs that end lines, and the few bytes that the rules treat
// otherwise (a CR or LF alone, NUL, 1Ah) or that a line keeps (a tab). The
// common line, ordinary bytes ending in CR LF within the block, is then
// taken inline by a bit scan and handed out where it lies; every other line
// is read out of line, by the rules.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "services/failure.h"
#include "services/low_bytes.h"
#include "services/platform.h"

namespace ctlsync {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kMaxLineLength = 32766;
// The bytes after each line that the reader gives that may be read too, of
// no meaning: a copy of the line can take it in whole chunks.
inline constexpr std::size_t kLineSlack = 48;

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
    next_ = end_ = Block();
    *end_ = '\0';
    words_ = next_word_ = 0;
    word_ = Block() - kWordBits;
    marks_left_ = 0;
    more_input_ = true;
    return std::exchange(input_, std::move(input));
  }

  // Whether the data is used up; reads the next block when the last one is.
  // Its end and the end-of-file mark are low bytes, the one test inline.
  bool AtEnd(Location location) {
    return static_cast<unsigned char>(*next_) <= kEndOfFileMark && !HasByte(location);
  }

  // The next line. The view is good until the next read or the close: it
  // shows the line where it lies in the block (a short line that the
  // block's end cuts is joined to the rest of it there), or in the reader's
  // own copy, with kLineSlack bytes after it either way. Raises 62 "Input
  // past end of file" at the end, 5 "Illegal function call" for a line of
  // more than 32,766 bytes.
  std::string_view ReadLine(Location location) {
    std::uint64_t marks = marks_left_;
    char* word = word_;
    for (;;) {
      while (marks == 0) {
        // The block's end: the rest of the line, if any, is in the next one.
        if (next_word_ == words_) return ReadLineAcross(location);
        marks = MarksOf(next_word_++);
        word_ = word += kWordBits;
      }
      char* const stop = word + std::countr_zero(marks);
      marks &= marks - 1;
      if (EndsInCrLf(stop)) {
        // The LF's mark is the next one, or the first of the next word.
        if (marks != 0) [[likely]] {
          marks &= marks - 1;
        } else {
          plain_[next_word_ * kChunksInWord] |= 1;
        }
        marks_left_ = marks;
        char* const start = next_;
        next_ = stop + 2;
        return {start, stop};
      }
      if (kLineBytes >> static_cast<unsigned char>(*stop) & 1) return ReadLineSlowly(stop, location);
      // A tab or another control byte that the line keeps.
    }
  }

  // Closes the file; afterwards the reader reads nothing.
  int Close() { return input_->Close(); }

 private:
  static constexpr char kEndOfFileMark = 0x1A;

  // Whether CR LF are the two bytes at `stop`, tested as one pair.
  static bool EndsInCrLf(const char* stop) {
    static constexpr std::uint16_t kCrLf = std::bit_cast<std::uint16_t>(std::array<char, 2>{'\r', '\n'});
    std::uint16_t pair;
    std::memcpy(&pair, stop, sizeof pair);
    return pair == kCrLf;
  }

  // The first CR, LF, NUL or end-of-file mark from `from` on: every other
  // byte is part of a line as it is. The data is followed by a NUL and by
  // room for the rest of a chunk, so the scan, a chunk at a time, ends there
  // at the latest. The bytes of a chunk are compared at once for the first
  // byte up to 1Ah, which ordinary text lacks; that byte is then one of the
  // four, or a tab or another control byte that the line keeps.
  static char* FirstLineByte(char* from) {
    for (;;) {
      std::uint32_t low = LowBytesMask(from);
      while (low == 0) low = LowBytesMask(from += kLowBytesChunk);
      char* const found = from + std::countr_zero(low);
      if (kLineBytes >> static_cast<unsigned char>(*found) & 1) return found;
      from = found + 1;
    }
  }
  // CR, LF, NUL and the mark, by their values, all below 32.
  static constexpr std::uint32_t kLineBytes = 1u << 0x0D | 1u << 0x0A | 1u << 0x00 | 1u << 0x1A;

  // Room before the block for the start of a line that the block's end
  // cuts: records are far shorter.
  static constexpr std::size_t kRoom = 256;
  char* Block() { return bytes_.data() + kRoom; }

  // The block's marks come in words of 64 bytes, bit i for byte i of the word.
  static constexpr std::size_t kWordBits = 64;
  static constexpr std::size_t kChunksInWord = kWordBits / kLowBytesChunk;
  std::uint64_t MarksOf(std::size_t word) const {
    std::uint64_t plain;
    std::memcpy(&plain, &plain_[word * kChunksInWord], sizeof plain);
    return ~plain;
  }

  bool Fill(Location location);
  void MarkLowBytes();
  void ResumeAt(const char* next);
  bool HasByte(Location location);
  void Append(const char* bytes, std::size_t count, Location location);
  std::string_view ReadLineAcross(Location location);
  std::string_view ReadLineSlowly(char* stop, Location location);
  std::string_view ReadJoinedLine(char* moved, char* resume, Location location);
  std::string_view ReadLineByTheRules(Location location);
  std::string_view Gathered(Location location);

  std::unique_ptr<InputFile> input_;
  // The room, the block, and after the data a NUL and the rest of a chunk,
  // and the slack after a line.
  static_assert(kLineSlack >= kLowBytesChunk);
  std::array<char, kRoom + kBlockSize + kLineSlack> bytes_{};
  char* next_ = Block();  // the next byte of the data
  char* end_ = Block();   // the end of the data in the block, a NUL
  bool more_input_ = true;
  // The bytes above 1Ah of the block, a chunk's mask at a time; the marks,
  // the others, of the data are those of its first `words_` words. The
  // marks from `next_` on are the ones left in `marks_left_`, of word
  // `next_word_ - 1`, and all of the words after it.
  std::array<std::uint16_t, kBlockSize / kLowBytesChunk> plain_{};
  std::size_t words_ = 0;
  std::size_t next_word_ = 0;
  char* word_ = Block() - kWordBits;  // the first byte of word `next_word_ - 1`
  std::uint64_t marks_left_ = 0;
  std::string line_;  // a line that does not lie within one block, and the slack
};

}  // namespace ctlsync
