#include "services/line_reader.h"

#include "services/out_of_memory.h"

namespace ctlsync {

// Reads the next block. Nothing after an end-of-file mark is ever read, so
// the data is cut there and no later block is asked for.
bool LineReader::Fill(Location location) {
  if (!more_input_) return false;
  char* const block = Block();
  std::size_t count = 0;
  if (const int failure = input_->Read({block, kBlockSize}, count); failure != kSucceeded)
    Raise(failure, location);
  if (const void* mark = std::memchr(block, '\x1A', count)) {
    count = static_cast<std::size_t>(static_cast<const char*>(mark) - block);
    more_input_ = false;
  }
  if (count == 0) more_input_ = false;
  block[count] = '\0';
  next_ = block;
  end_ = block + count;
  return count > 0;
}

void LineReader::Append(const char* bytes, std::size_t count, Location location) {
  if (line_.size() + count > kMaxLineLength) Raise(kIllegalFunctionCall, location);
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line_.append(bytes, count); });
}

// `stop` is the first CR, LF or NUL of the line. A short line of ordinary
// bytes that the block's end cuts, before its CR LF or between them, is
// moved to the room before the block, which the next block then joins; any
// other line is gathered in the reader's own copy, a run of ordinary bytes
// at a time.
std::string_view LineReader::ReadLineByTheRules(const char* stop, Location location) {
  if (next_ == end_) {
    if (!Fill(location)) Raise(kInputPastEndOfFile, location);
    return ReadLine(location);
  }
  const std::size_t head = static_cast<std::size_t>(end_ - next_);
  if ((stop == end_ || (stop + 1 == end_ && *stop == '\r')) && head <= kRoom && more_input_) {
    char* const moved = Block() - head;
    std::memmove(moved, next_, head);
    Fill(location);
    next_ = moved;
    stop = FirstLineByte(moved);
    if (stop[0] == '\r' && stop[1] == '\n') {
      next_ = stop + 2;
      return {moved, stop};
    }
  }
  line_.clear();
  for (;;) {
    const char* const stop = FirstLineByte(next_);
    Append(next_, static_cast<std::size_t>(stop - next_), location);
    next_ = stop;
    if (!HasByte(location)) return line_;
    const char byte = *next_;
    if (byte == '\r') {
      ++next_;
      if (HasByte(location) && *next_ == '\n') ++next_;
      return line_;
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
