#include "services/low_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

namespace ctlsync {
namespace {

std::uint32_t MaskByteByByte(const std::array<char, kLowBytesChunk>& chunk) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i)
    if (static_cast<unsigned char>(chunk[i]) <= 0x1A) mask |= 1u << i;
  return mask;
}

// Both forms against the byte-by-byte test, and the plain bytes as the
// others: every byte value in every position among ordinary text, then
// random chunks.
TEST(LowBytesMask, EitherFormMarksExactlyTheBytesUpTo1Ah) {
  std::array<char, kLowBytesChunk> chunk;
  const auto expect_both = [&] {
    const std::uint32_t expected = MaskByteByByte(chunk);
    EXPECT_EQ(LowBytesMask(chunk.data()), expected);
    EXPECT_EQ(LowBytesMaskOfVectors(chunk.data()), expected);
    EXPECT_EQ(PlainBytesMask(chunk.data()), expected ^ 0xFFFFu);
  };
  for (std::size_t position = 0; position < chunk.size(); ++position) {
    for (int value = 0; value < 256; ++value) {
      chunk.fill('A');
      chunk[position] = static_cast<char>(value);
      expect_both();
    }
  }
  std::mt19937 random(1);  // NOLINT(cert-msc51-cpp): the same chunks on every run
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    for (char& c : chunk) c = static_cast<char>(byte(random));
    expect_both();
  }
}

}  // namespace
}  // namespace ctlsync
