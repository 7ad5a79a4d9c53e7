// Byte searches eight bytes at a time in a 64-bit word ("SWAR"), for the readers that step
// over long runs of plain text: JSON strings and values, event-stream lines.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bm::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Marks the bytes of `w` that are `b` (anyByte), or that lie below `n`, at most 0x80
// (anyBelow). Only the lowest mark is exact: a borrow may mark a byte above it as well.
inline std::uint64_t anyByte(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighBits;
}
inline std::uint64_t anyBelow(std::uint64_t w, unsigned char n) {
  return (w - kOnes * n) & ~w & kHighBits;
}

// Whether all eight bytes of `w` are ASCII digits: each has 3 as its high half, and still
// has after 6 is added to it.
inline bool allDigits(std::uint64_t w) {
  constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kThrees = kOnes * 0x30;
  return (w & kHighHalves) == kThrees && ((w + kOnes * 6) & kHighHalves) == kThrees;
}

// The index of the lowest byte marked in a result of the two above.
inline std::size_t firstMarked(std::uint64_t marks) {
  static_assert(std::endian::native == std::endian::little);
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace bm::words
