#include "services/line_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "services/line_writer.h"
#include "services/text_files.h"

namespace ctlsync {
namespace {

// A file of `bytes` that counts the blocks asked of it.
class CountingInput final : public InputFile {
 public:
  CountingInput(std::string_view bytes, int& reads) : bytes_(bytes), reads_(reads) {}
  int Read(std::span<char> buffer, std::size_t& count) override {
    ++reads_;
    count = bytes_.copy(buffer.data(), buffer.size());
    bytes_.remove_prefix(count);
    return kSucceeded;
  }
  int Close() override { return kSucceeded; }

 private:
  std::string_view bytes_;
  int& reads_;
};

// A file that keeps what is written to it.
class StringOutput final : public OutputFile {
 public:
  explicit StringOutput(std::string& bytes) : bytes_(bytes) {}
  int Write(std::span<const char> bytes) override {
    bytes_.append(bytes.data(), bytes.size());
    return kSucceeded;
  }
  int Reserve(std::uint64_t) override { return kSucceeded; }
  int Cut() override { return kSucceeded; }
  bool WritesInPlace() const override { return false; }
  bool Changed() const override { return !bytes_.empty(); }
  int Commit() override { return kSucceeded; }

 private:
  std::string& bytes_;
};

// The reader as the rules tell it, a byte at a time from 512-byte blocks:
// the model the reader is held to, the blocks it reads counted too.
class ByteAtATimeModel {
 public:
  explicit ByteAtATimeModel(std::string_view bytes) : bytes_(bytes) {}

  bool AtEnd() {
    char byte;
    if (!Take(byte)) return true;
    --position_;
    return false;
  }

  // The next line, or the number of the failure its reading raises.
  int ReadLine(std::string& line) {
    line.clear();
    char byte;
    if (!Take(byte)) return kInputPastEndOfFile;
    for (;;) {
      if (byte == '\r') {
        if (Take(byte) && byte != '\n') --position_;
        return 0;
      }
      if (byte != '\0' && !Store(byte, line)) return kIllegalFunctionCall;
      if (byte == '\n') {
        if (!Take(byte)) return 0;
        if (byte == '\r') {
          if (!Store(byte, line)) return kIllegalFunctionCall;
          if (!Take(byte)) return 0;
        }
        continue;
      }
      if (!Take(byte)) return 0;
    }
  }

  int Reads() const { return reads_; }

 private:
  static bool Store(char byte, std::string& line) {
    if (line.size() == kMaxLineLength) return false;
    line += byte;
    return true;
  }

  bool Take(char& byte) {
    if (!more_input_) return false;
    if (position_ == block_.size()) {
      ++reads_;
      block_ = bytes_.substr(0, kBlockSize);
      bytes_.remove_prefix(block_.size());
      position_ = 0;
      if (block_.empty()) {
        more_input_ = false;
        return false;
      }
    }
    byte = block_[position_++];
    if (byte != '\x1A') return true;
    --position_;
    more_input_ = false;
    return false;
  }

  std::string_view bytes_;
  std::string_view block_;
  std::size_t position_ = 0;
  bool more_input_ = true;
  int reads_ = 0;
};

// Bytes that meet every rule often: the four bytes that matter, other low
// bytes and high ones, lines of every length up to past the limit, and the
// byte after a block's end of every kind.
std::string RandomBytes(std::mt19937& random) {
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::string bytes;
  const std::size_t length = below(20) == 0 ? below(70000) : below(2000);
  while (bytes.size() < length) {
    switch (below(12)) {
      case 0: bytes += '\r'; break;
      case 1: bytes += '\n'; break;
      case 2: bytes += "\r\n"; break;
      case 3: bytes += std::string(1, '\0'); break;
      case 4:
        if (below(8) == 0) bytes += '\x1A';
        break;
      case 5: bytes += static_cast<char>(below(256)); break;
      case 6:  // up to a block's end, or a byte or two before it
        bytes.append(kBlockSize - 1 - bytes.size() % kBlockSize, 'b');
        bytes.resize(bytes.size() + 1 - below(3), 'b');
        break;
      case 7: bytes.append(below(20) == 0 ? kMaxLineLength - 2 + below(4) : below(300), 'l'); break;
      default: bytes.append(below(40), static_cast<char>('A' + below(26))); break;
    }
  }
  return bytes;
}

// Reads `bytes`, the file `reader` has just been given, to the end or to the
// failure, with the reader and with the model, which must give the same
// lines and failure and ask for the same blocks at each step. Each line is
// read after an end test, as the updater reads, but for the first when
// `first_without_end_test`.
void ExpectReadAsTheModel(LineReader& reader, const std::string& bytes, const int& reads,
                          bool first_without_end_test = false) {
  ByteAtATimeModel model(bytes);
  std::string expected;
  // Each line is written on as the passes write it, whose copy takes the
  // reader's slack after the line too: the sanitizers' build holds that
  // read to the reader's storage, and only the lines may reach the file.
  std::string written, expected_written;
  LineWriter writer;
  writer.Start(std::make_unique<StringOutput>(written));
  for (int line = 0;; ++line) {
    if (line > 0 || !first_without_end_test) {
      const bool at_end = model.AtEnd();
      ASSERT_EQ(AtEnd(reader), at_end) << "line " << line;
      ASSERT_EQ(reads, model.Reads()) << "blocks read by the end test before line " << line;
    }
    int failure = 0;
    std::string read;
    try {
      const std::string_view view = ReadLine(reader);
      read = view;
      WriteReadLine(writer, view);
    } catch (const Failure& raised) {
      failure = raised.number;
    }
    ASSERT_EQ(failure, model.ReadLine(expected)) << "line " << line;
    ASSERT_EQ(reads, model.Reads()) << "blocks read for line " << line;
    if (failure != 0) break;
    ASSERT_EQ(read, expected) << "line " << line;
    expected_written += expected + "\r\n";
  }
  writer.WriteOut(Location::current());
  EXPECT_EQ(written, expected_written);
}

void ExpectReadAsTheModel(const std::string& bytes) {
  int reads = 0;
  LineReader reader;
  reader.Start(std::make_unique<CountingInput>(bytes, reads));
  ExpectReadAsTheModel(reader, bytes, reads);
}

TEST(LineReader, ReadsRandomBytesAsTheRulesTellItAndBlocksOnlyWhenTheirBytesAreNeeded) {
  std::mt19937 random(20261224);  // NOLINT(cert-msc51-cpp): a fixed seed makes a failure repeatable
  for (int round = 0; round < 20000; ++round) {
    const std::string bytes = RandomBytes(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(bytes.size()) + " bytes");
    ExpectReadAsTheModel(bytes);
    if (HasFatalFailure()) return;
  }
}

// Started again on another file after reading part of one, the reader reads
// the new file from its start, with nothing of what it read before, its
// first line with or without an end test before it.
TEST(LineReader, RestartedReadsTheNewFileAsTheRulesTellIt) {
  std::mt19937 random(20270104);  // NOLINT(cert-msc51-cpp): a fixed seed makes a failure repeatable
  for (int round = 0; round < 5000; ++round) {
    const std::string first = RandomBytes(random), second = RandomBytes(random);
    const int lines = std::uniform_int_distribution<int>(0, 40)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(lines) + " lines read before");
    int first_reads = 0, reads = 0;
    LineReader reader;
    reader.Start(std::make_unique<CountingInput>(first, first_reads));
    try {
      for (int line = 0; line < lines && !AtEnd(reader); ++line) ReadLine(reader);
    } catch (const Failure&) {
      // a line too long: what was read so far is given up all the same
    }
    reader.Restart(std::make_unique<CountingInput>(second, reads));
    ExpectReadAsTheModel(reader, second, reads, round % 2 == 0);
    if (HasFatalFailure()) return;
  }
}

// The reader finds the lines of a block by one scan of the whole block, in
// words of 64 bytes: each byte that matters, in every position of three
// blocks (so at every place in a word, at each end of a word and of a
// block), among lines of ordinary bytes that end in CR LF, short, of about
// a record, and longer than a word.
TEST(LineReader, ReadsEachByteThatMattersInEveryPositionOfThreeBlocksAsTheRulesTellIt) {
  const std::string kinds[] = {"\r", "\n", std::string(1, '\0'), "\x1A", "\t", "\r\n", "\n\r", "\r\r", "\xFF"};
  for (const std::size_t line_length : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{70}}) {
    std::string lines;
    while (lines.size() < 4 * kBlockSize) {
      lines.append(line_length, static_cast<char>('A' + lines.size() % 26));
      lines += "\r\n";
    }
    for (const std::string& kind : kinds) {
      for (std::size_t position = 0; position < 3 * kBlockSize; ++position) {
        std::string bytes = lines;
        bytes.replace(position, kind.size(), kind);
        SCOPED_TRACE("lines of " + std::to_string(line_length) + " bytes, byte " +
                     std::to_string(static_cast<unsigned char>(kind[0])) + " of " + std::to_string(kind.size()) +
                     " at " + std::to_string(position));
        ExpectReadAsTheModel(bytes);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace ctlsync
