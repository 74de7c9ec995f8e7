#include "services/line_writer.h"

#include <cstring>

namespace ctlsync {

void LineWriter::WriteOut(const Location& location) {
  if (pending_cut_) {
    RaiseIfFailed(output_->Cut(), location);
    pending_cut_ = false;
  }
  if (waiting_ == 0) return;
  const int failure = output_->Write({block_.data(), waiting_});
  if (failure == kDiskFull) output_.reset();
  RaiseIfFailed(failure, location);
  waiting_ = 0;
}

// The line just put went past the end of the block: the block is written
// out and the rest moved to its start, in whole chunks as a read line is
// put (the room after the block has the slack).
void LineWriter::WriteOutFullBlock(Location location) {
  const std::size_t rest = waiting_ - kBlockSize;
  waiting_ = kBlockSize;
  WriteOut(location);
  CopyInChunks(block_.data(), block_.data() + kBlockSize, rest);
  waiting_ = static_cast<std::uint16_t>(rest);
}

// A full block is written out only when a further byte comes.
void LineWriter::Put(std::string_view bytes, const Location& location) {
  while (bytes.size() > kBlockSize - waiting_) {
    const std::size_t count = kBlockSize - waiting_;
    std::memcpy(block_.data() + waiting_, bytes.data(), count);
    waiting_ = kBlockSize;
    bytes.remove_prefix(count);
    WriteOut(location);
  }
  std::copy(bytes.begin(), bytes.end(), block_.data() + waiting_);
  waiting_ += bytes.size();
}

void LineWriter::PutByBlocks(std::initializer_list<std::string_view> parts, Location location) {
  for (const std::string_view part : parts) Put(part, location);
  Put("\r\n", location);
}

}  // namespace ctlsync
