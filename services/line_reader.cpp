#include "services/line_reader.h"

#include <algorithm>

#include "services/out_of_memory.h"

namespace ctlsync {

namespace {

// Copies `count` bytes sixteen at a time to `to`, before `from`: each
// chunk is loaded before it is stored, and no store reaches a chunk not yet
// loaded. The last chunk reads and writes up to fifteen bytes past them.
void MoveBack(char* to, const char* from, std::size_t count) {
  for (std::size_t done = 0; done < count; done += kLowBytesChunk) {
    char chunk[kLowBytesChunk];
    std::memcpy(chunk, from + done, sizeof chunk);
    std::memcpy(to + done, chunk, sizeof chunk);
  }
}

}  // namespace

// Reads the next block.
bool LineReader::Fill(Location location) {
  if (!more_input_) return false;
  char* const block = Block();
  std::size_t count = 0;
  RaiseIfFailed(input_->Read({block, kBlockSize}, count), location);
  if (count == 0) more_input_ = false;
  block[count] = '\0';
  next_ = block;
  end_ = block + count;
  MarkLowBytes();
  return count > 0;
}

// The one scan of the block, sixteen bytes at a time, of the whole block
// whatever the data's length: a fixed count of steps. The NUL after the
// data is marked too, unless it begins a word of its own, so that the bit
// scan never goes past the data into what an earlier block left.
void LineReader::MarkLowBytes() {
  const auto count = static_cast<std::size_t>(end_ - Block());
  words_ = (count + kWordBits - 1) / kWordBits;
#pragma GCC unroll 32
  for (std::size_t chunk = 0; chunk < plain_.size(); ++chunk)
    plain_[chunk] = static_cast<std::uint16_t>(PlainBytesMask(Block() + chunk * kLowBytesChunk));
  marks_left_ = words_ > 0 ? MarksOf(0) : 0;
  next_word_ = words_ > 0 ? 1 : 0;
  word_ = Block() - kWordBits + next_word_ * kWordBits;
}

// Takes the lines from `next` on, a byte of the block or its end.
void LineReader::ResumeAt(const char* next) {
  const auto at = static_cast<std::size_t>(next - Block());
  next_word_ = std::min(at / kWordBits, words_);
  marks_left_ = next_word_ < words_ ? MarksOf(next_word_++) & ~std::uint64_t{0} << at % kWordBits : 0;
  word_ = Block() - kWordBits + next_word_ * kWordBits;
}

// Whether a byte of the data is next; reads the next block when the last one
// is used up. Nothing from an end-of-file mark on is ever read: when the
// mark is next, the data is cut there and no later block is asked for.
bool LineReader::HasByte(Location location) {
  if (next_ == end_ && !Fill(location)) return false;
  if (*next_ != kEndOfFileMark) return true;
  end_ = next_;
  *end_ = '\0';
  more_input_ = false;
  return false;
}

void LineReader::Append(const char* bytes, std::size_t count, Location location) {
  if (line_.size() + count > kMaxLineLength) Raise(kIllegalFunctionCall, location);
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line_.append(bytes, count); });
}

// The block's end, where the marks ran out: most often it cuts a short line
// of ordinary bytes before its CR LF. The line is moved to the room before
// the block, which the next block then joins, and when the first mark of
// that block ends it, the lines go on from the marks as they are.
std::string_view LineReader::ReadLineAcross(Location location) {
  const auto head = static_cast<std::size_t>(end_ - next_);
  if (head == 0 || head > kRoom) return ReadLineSlowly(end_, location);
  char* const moved = Block() - head;
  MoveBack(moved, next_, head);
  const bool joined = Fill(location);
  next_ = moved;
  std::uint64_t marks = marks_left_;
  if (joined && marks != 0) {
    char* const found = Block() + std::countr_zero(marks);
    if (EndsInCrLf(found)) {
      marks &= marks - 1;
      if (marks != 0) {
        marks &= marks - 1;
      } else {
        plain_[next_word_ * kChunksInWord] |= 1;
      }
      marks_left_ = marks;
      next_ = found + 2;
      return {moved, found};
    }
  }
  return ReadJoinedLine(moved, Block(), location);
}

// The slow path, from `stop`, the first CR, LF, NUL or end-of-file mark
// from the next byte on (the marks' bit scan found it), or the block's end.
// A short line that the block's end cuts between its CR and LF is joined
// as above; any other line is gathered in the reader's own copy, after
// which the lines of the block are taken from where it ended.
std::string_view LineReader::ReadLineSlowly(char* stop, Location location) {
  const auto head = static_cast<std::size_t>(end_ - next_);
  if (stop + 1 == end_ && *stop == '\r' && head <= kRoom) {
    char* const moved = Block() - head;
    char* const cr = moved + (head - 1);
    MoveBack(moved, next_, head);
    const bool joined = Fill(location);
    next_ = moved;
    if (joined && *Block() == '\n') {
      marks_left_ &= ~std::uint64_t{1};
      next_ = Block() + 1;
      return {moved, cr};
    }
    return ReadJoinedLine(moved, cr, location);
  }
  const std::string_view line = ReadLineByTheRules(location);
  ResumeAt(next_);
  return line;
}

// The rest of a joined line, which the block's end cut at `resume`, the
// first byte not yet scanned.
std::string_view LineReader::ReadJoinedLine(char* moved, char* resume, Location location) {
  char* const stop = FirstLineByte(resume);
  if (EndsInCrLf(stop)) {
    next_ = stop + 2;
    ResumeAt(next_);
    return {moved, stop};
  }
  const std::string_view line = ReadLineByTheRules(location);
  ResumeAt(next_);
  return line;
}

// The line gathered, followed by its slack.
std::string_view LineReader::Gathered(Location location) {
  const std::size_t count = line_.size();
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line_.append(kLineSlack, '\0'); });
  return {line_.data(), count};
}

// A line by the rules, gathered in the reader's own copy a run of ordinary
// bytes at a time.
std::string_view LineReader::ReadLineByTheRules(Location location) {
  if (next_ == end_ || *next_ == kEndOfFileMark) {
    if (!HasByte(location)) Raise(kInputPastEndOfFile, location);
    return ReadLine(location);
  }
  line_.clear();
  for (;;) {
    char* const stop = FirstLineByte(next_);
    Append(next_, static_cast<std::size_t>(stop - next_), location);
    next_ = stop;
    if (!HasByte(location)) return Gathered(location);
    const char byte = *next_;
    if (byte == '\r') {
      ++next_;
      if (HasByte(location) && *next_ == '\n') ++next_;
      return Gathered(location);
    }
    if (byte == '\n') {
      Append(next_++, 1, location);
      if (HasByte(location) && *next_ == '\r') Append(next_++, 1, location);
    } else if (byte == '\0') {
      ++next_;
    }
    // Otherwise the block ended within the run, which goes on in the next one.
  }
}

}  // namespace ctlsync
