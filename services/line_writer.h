// The lines of a file written in 512-byte blocks: each line's parts one
// after the other, then CR LF, nothing else. A full block is written out
// when a further byte comes, and what waits at the close; the file is cut to
// zero length at the first write-out. The common line, one that fits in what
// is left of the block and the room after it, is put inline, and the block it
// fills is written out then; a longer line is put out of line.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "services/failure.h"
#include "services/line_reader.h"
#include "services/platform.h"

namespace ctlsync {

class LineWriter {
 public:
  LineWriter() = default;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `output` from empty.
  void Start(std::unique_ptr<OutputFile> output) { output_ = std::move(output); }

  // Puts the line when it fits in what is left of the block and the room
  // after it, writing out the block when the line goes past its end; false,
  // with nothing put, when it does not fit.
  bool PutWithinRoom(std::initializer_list<std::string_view> parts, Location location) {
    std::size_t waiting = waiting_ + 2;
    for (const std::string_view part : parts) waiting += part.size();
    if (waiting > block_.size()) return false;
    char* at = block_.data() + waiting_;
    waiting_ = static_cast<std::uint16_t>(waiting);
    for (const std::string_view part : parts) at = CopyPart(at, part);
    at[0] = '\r';
    at[1] = '\n';
    if (waiting > kBlockSize) WriteOutFullBlock(location);
    return true;
  }

  // Puts the line, writing out each block it fills. After "Disk full" the
  // file is closed, as far as the disk took it.
  void PutByBlocks(std::initializer_list<std::string_view> parts, Location location);

  // Writes out what waits, cutting the file first at the first write-out.
  void WriteOut(const Location& location);

  // Makes sure of room for `length` bytes before the first write-out: what
  // a file written in place needs before its cut (see OutputFile).
  void Reserve(std::uint64_t length, const Location& location) {
    RaiseIfFailed(output_->Reserve(length), location);
  }

  bool WritesInPlace() const { return output_->WritesInPlace(); }
  // Whether the file is closed after "Disk full".
  bool Closed() const { return output_ == nullptr; }
  // Whether the file on disk is still as it was before the open.
  bool Untouched() const { return !output_->Changed(); }
  int Commit() { return output_->Commit(); }

 private:
  // A part of a line, most often a few dozen bytes, copied inline: sixteen
  // bytes at a time and the last sixteen over the ones before, the first two
  // chunks of a record without a loop; a shorter part by two pieces that may
  // overlap.
  static char* CopyPart(char* to, std::string_view part) {
    const char* const from = part.data();
    const std::size_t count = part.size();
    if (count >= 16) {
      std::memcpy(to, from, 16);
      if (count > 32) {
        std::memcpy(to + 16, from + 16, 16);
        for (std::size_t done = 32; done + 16 < count; done += 16) std::memcpy(to + done, from + done, 16);
      }
      std::memcpy(to + count - 16, from + count - 16, 16);
    } else if (count >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + count - 4, from + count - 4, 4);
    } else if (count > 0) {
      to[0] = from[0];
      to[count / 2] = from[count / 2];
      to[count - 1] = from[count - 1];
    }
    return to + count;
  }

  void Put(std::string_view bytes, const Location& location);
  void WriteOutFullBlock(Location location);

  std::unique_ptr<OutputFile> output_;
  // The block, and room after it for the rest of a line that goes past it.
  std::array<char, 2 * kBlockSize> block_;
  std::uint16_t waiting_ = 0;  // bytes that wait to be written out, a block at most between lines
  bool pending_cut_ = true;
};

}  // namespace ctlsync
