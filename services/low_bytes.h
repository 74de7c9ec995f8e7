// Which of sixteen bytes are up to 1Ah, as a mask with a bit for each, the
// first byte's the lowest, and which are plain, above it. Text has few low
// bytes, so the scan for the bytes that end or change a line tests sixteen
// at a time and looks closer only where this finds one. With SSE2, which
// every x86-64 processor has and so every build of this program, the test is
// an add and a move of the mask; on other processors GCC's and clang's
// vector types compare the bytes and a multiplication gathers the mask.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ctlsync {

inline constexpr std::size_t kLowBytesChunk = 16;

// With the top bit of each byte flipped, a signed comparison orders the
// bytes as unsigned ones.
inline constexpr char kTopBit = static_cast<char>(0x80);
inline constexpr char kFlippedLimit = static_cast<char>(0x1B ^ 0x80);

// Any processor. `from` has at least sixteen bytes.
inline std::uint32_t LowBytesMaskOfVectors(const char* from) {
  using Chunk = signed char __attribute__((vector_size(kLowBytesChunk)));
  static_assert(std::endian::native == std::endian::little);
  Chunk chunk;
  std::memcpy(&chunk, from, sizeof chunk);
  const Chunk low = (chunk ^ kTopBit) < kFlippedLimit;
  std::uint64_t words[2];
  std::memcpy(words, &low, sizeof words);
  // The top bit of each byte of a word, gathered into the word's top byte.
  const auto gathered = [](std::uint64_t word) {
    return static_cast<std::uint32_t>(((word & 0x8080808080808080u) * 0x0002040810204081u) >> 56);
  };
  return gathered(words[0]) | gathered(words[1]) << 8;
}

inline constexpr std::uint32_t kChunkBits = (1u << kLowBytesChunk) - 1;

#if defined(__SSE2__)
// The bytes above 1Ah: an add that stops at FFh takes them, and only them,
// to 80h or more, whose top bits the mask move gathers.
inline std::uint32_t PlainBytesMask(const char* from) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_adds_epu8(chunk, _mm_set1_epi8(0x80 - 0x1B))));
}
#else
inline std::uint32_t PlainBytesMask(const char* from) {
  return LowBytesMaskOfVectors(from) ^ kChunkBits;
}
#endif

inline std::uint32_t LowBytesMask(const char* from) { return PlainBytesMask(from) ^ kChunkBits; }

}  // namespace ctlsync
