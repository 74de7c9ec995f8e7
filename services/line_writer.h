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
    if (waiting > kBlockSize + kRoomAfter) return false;
    char* at = block_.data() + waiting_;
    waiting_ = static_cast<std::uint16_t>(waiting);
    for (const std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    at[0] = '\r';
    at[1] = '\n';
    if (waiting > kBlockSize) WriteOutFullBlock(location);
    return true;
  }

  // The same for a line as the reader gave it, or a part of one, which the
  // reader's room after it lets the copy take in whole chunks: a record, at
  // most 48 bytes, in three at once whatever its length, with no choice to
  // guess wrong, and a longer line sixteen bytes at a time.
  bool PutReadLineWithinRoom(std::string_view line, Location location) {
    const std::size_t count = line.size();
    const std::size_t waiting = waiting_ + count + 2;
    if (waiting > kBlockSize + kRoomAfter) return false;
    char* const at = block_.data() + waiting_;
    waiting_ = static_cast<std::uint16_t>(waiting);
    CopyInChunks(at, line.data(), count);
    at[count] = '\r';
    at[count + 1] = '\n';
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
  // Copies `count` bytes, and what follows them up to 48 bytes or to the
  // next chunk: `from` has kLineSlack bytes after them that may be read,
  // `to` room for them, and the two do not meet.
  static void CopyInChunks(char* to, const char* from, std::size_t count) {
    static_assert(kLineSlack >= 3 * kChunk);
    std::memcpy(to, from, kChunk);
    std::memcpy(to + kChunk, from + kChunk, kChunk);
    std::memcpy(to + 2 * kChunk, from + 2 * kChunk, kChunk);
    for (std::size_t done = 3 * kChunk; done < count; done += kChunk)
      std::memcpy(to + done, from + done, kChunk);
  }

  void Put(std::string_view bytes, const Location& location);
  void WriteOutFullBlock(Location location);

  std::unique_ptr<OutputFile> output_;
  static constexpr std::size_t kChunk = 16;
  // The block, room after it for the rest of a line that goes past it, and
  // for the chunks that a read line's last one, or a short line's, takes
  // past the line's end.
  static constexpr std::size_t kRoomAfter = kBlockSize;
  std::array<char, kBlockSize + kRoomAfter + kLineSlack> block_;
  std::uint16_t waiting_ = 0;  // bytes that wait to be written out, a block at most between lines
  bool pending_cut_ = true;
};

}  // namespace ctlsync
