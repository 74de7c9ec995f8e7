#include "services/line_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync {
namespace {

using test_support::FailureNumberOf;

// What the writer asked of its file, in order: "reserve N", "cut", and for
// each write its bytes; the write numbered `full_at` (from 1) is a full disk.
class RecordingOutput final : public OutputFile {
 public:
  RecordingOutput(std::vector<std::string>& calls, int full_at = 0) : calls_(calls), full_at_(full_at) {}
  int Write(std::span<const char> bytes) override {
    calls_.emplace_back(bytes.data(), bytes.size());
    return ++writes_ == full_at_ ? kDiskFull : kSucceeded;
  }
  int Reserve(std::uint64_t length) override {
    calls_.push_back("reserve " + std::to_string(length));
    return kSucceeded;
  }
  int Cut() override {
    calls_.push_back("cut");
    return kSucceeded;
  }
  bool WritesInPlace() const override { return true; }
  bool Changed() const override { return writes_ > 0; }
  int Commit() override { return kSucceeded; }

 private:
  std::vector<std::string>& calls_;
  int full_at_;
  int writes_ = 0;
};

// The calls that writing `bytes` makes by the time they are all put: the cut
// and every full block that a further byte has followed.
std::vector<std::string> CallsFor(const std::string& bytes) {
  std::vector<std::string> calls;
  // Strictly less, because a block that is just full still waits: 512 bytes give no calls, 513
  // give the cut and one block.
  for (std::size_t at = 0; at + kBlockSize < bytes.size(); at += kBlockSize) {
    if (calls.empty()) calls.push_back("cut");
    calls.push_back(bytes.substr(at, kBlockSize));
  }
  return calls;
}

TEST(LineWriter, WritesOutABlockOnlyWhenAFurtherByteComesAndTheRestAtTheEnd) {
  std::mt19937 random(20261224);  // NOLINT(cert-msc51-cpp): a fixed seed makes a failure repeatable
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> calls;
    LineWriter writer;
    writer.Start(std::make_unique<RecordingOutput>(calls));
    std::string bytes;
    for (std::size_t line = below(120); line > 0; --line) {
      std::vector<std::string> parts(1 + below(3));
      // Every byte its own, so that a byte copied from the wrong place shows.
      for (std::string& part : parts) {
        part.resize(below(8) == 0 ? below(1200) : below(60));
        for (char& byte : part) byte = static_cast<char>('a' + below(26));
      }
      // A line of one part half the time as the reader gives it, with slack
      // after it of a byte that no line holds, which must stay out of the file.
      const std::string read_line = parts[0] + std::string(kLineSlack, '#');
      const bool as_read = below(2) == 0;
      if (parts.size() == 1 && as_read) WriteReadLine(writer, std::string_view(read_line).substr(0, parts[0].size()));
      if (parts.size() == 1 && !as_read) WriteLine(writer, {parts[0]});
      if (parts.size() == 2) WriteLine(writer, {parts[0], parts[1]});
      if (parts.size() == 3) WriteLine(writer, {parts[0], parts[1], parts[2]});
      for (const std::string& part : parts) bytes += part;
      bytes += "\r\n";
      ASSERT_EQ(calls, CallsFor(bytes)) << "after line " << line;
    }
    writer.WriteOut(Location::current());
    std::vector<std::string> expected = CallsFor(bytes);
    if (expected.empty()) expected.push_back("cut");
    const std::size_t rest = bytes.empty() ? 0 : (bytes.size() - 1) % kBlockSize + 1;
    if (rest > 0) expected.push_back(bytes.substr(bytes.size() - rest));
    EXPECT_EQ(calls, expected);
  }
}

TEST(LineWriter, ReservesBeforeTheCut) {
  std::vector<std::string> calls;
  LineWriter writer;
  writer.Start(std::make_unique<RecordingOutput>(calls));
  const std::string line(700, 'c');
  writer.Reserve(1404, Location::current());
  WriteLine(writer, {line});
  WriteLine(writer, {line});
  EXPECT_EQ(calls, (std::vector<std::string>{"reserve 1404", "cut", std::string(512, 'c'), std::string(188, 'c') + "\r\n" + std::string(322, 'c')}));
}

TEST(LineWriter, AFullDiskClosesTheFile) {
  std::vector<std::string> calls;
  LineWriter writer;
  writer.Start(std::make_unique<RecordingOutput>(calls, 1));
  // With CR LF this fills the block exactly, so the write that fails comes only with the next
  // line.
  WriteLine(writer, {std::string(510, 'd')});
  EXPECT_FALSE(writer.Closed());
  EXPECT_EQ(FailureNumberOf([&] { WriteLine(writer, {"e"}); }), kDiskFull);
  EXPECT_TRUE(writer.Closed());
}

}  // namespace
}  // namespace ctlsync
