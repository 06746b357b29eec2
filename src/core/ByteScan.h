#pragma once

// Looking for a few byte values sixteen or eight bytes at a time, for the scans that run over
// every byte of a request line or a listing: a vector or a word is tested for the values at
// once, and the search goes byte by byte only in the last few bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorvale {

inline constexpr std::uint64_t eachByte = 0x0101010101010101ull;

// The top bit of each byte of `word` that equals `byte`: a zero byte of word ^ byte...byte is
// the only kind whose subtraction borrows into its own top bit. A borrow can mark a byte above
// a true match as well, never one below it, so the lowest bit set is exact.
constexpr std::uint64_t byteMatches(std::uint64_t word, unsigned char byte) {
  std::uint64_t x = word ^ (eachByte * byte);
  return (x - eachByte) & ~x & (eachByte << 7);
}

// The eight bytes at `at`, which may be unaligned.
inline std::uint64_t wordAt(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

#if defined(__SSE2__)
// The bit of each of the sixteen bytes at `at` that holds one of `bytes`.
template <class... Bytes>
[[gnu::always_inline]] inline unsigned vectorMatches(const char* at, Bytes... bytes) {
  __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(static_cast<char>(bytes))))),
   ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The first position in [from, to) of `data` that holds one of `bytes`, or `to`. The bytes
// [0, to) of `data` must be readable: the last few may be looked at with some before `from`.
template <class... Bytes>
[[gnu::always_inline]] inline std::size_t findAnyOf(const char* data, std::size_t from,
                                                    std::size_t to, Bytes... bytes) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the vector unit has them (every x86-64): a compare per value
  // and one mask, against a dozen steps per value and word.
  for (; from + 16 <= to; from += 16) {
    if (unsigned mask = vectorMatches(data + from, bytes...)) {
      return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  // The rest in one more vector, the sixteen bytes that end at `to`, of which those before
  // `from` are not counted: a request's lines are a few dozen bytes, so this tail is most of
  // their scan.
  if (from < to && to >= 16) {
    unsigned mask = vectorMatches(data + to - 16, bytes...) >> (from - (to - 16));
    return mask != 0 ? from + static_cast<std::size_t>(std::countr_zero(mask)) : to;
  }
#endif
  for (; from + 8 <= to; from += 8) {
    std::uint64_t word = wordAt(data + from);
    std::uint64_t matches = (byteMatches(word, static_cast<unsigned char>(bytes)) | ...);
    if (matches != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // The first byte in memory is the lowest of the word: its mark is the lowest bit set.
        return from + static_cast<std::size_t>(std::countr_zero(matches)) / 8;
      } else {
        break;
      }
    }
  }
  for (; from < to; ++from) {
    char c = data[from];
    if (((c == bytes) || ...)) {
      return from;
    }
  }
  return to;
}

}  // namespace dorvale
