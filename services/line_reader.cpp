#include "services/line_reader.h"

#include "services/out_of_memory.h"

namespace ctlsync {

// Reads the next block. Nothing after an end-of-file mark is ever read, so
// the data is cut there and no later block is asked for.
bool LineReader::Fill(const Location& location) {
  if (!more_input_) return false;
  std::size_t count = 0;
  if (const int failure = input_->Read({block_.data(), kBlockSize}, count); failure != kSucceeded)
    Raise(failure, location);
  if (const void* mark = std::memchr(block_.data(), '\x1A', count)) {
    count = static_cast<std::size_t>(static_cast<const char*>(mark) - block_.data());
    more_input_ = false;
  }
  if (count == 0) more_input_ = false;
  block_[count] = '\0';
  next_ = block_.data();
  end_ = block_.data() + count;
  return count > 0;
}

void LineReader::Append(const char* bytes, std::size_t count, const Location& location) {
  if (line_.size() + count > kMaxLineLength) Raise(kIllegalFunctionCall, location);
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { line_.append(bytes, count); });
}

// The line is gathered in the reader's own copy, a run of ordinary bytes at
// a time.
std::string_view LineReader::ReadLineByTheRules(const Location& location) {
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
