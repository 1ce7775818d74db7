// UTF-8 both ways, written once: the form of a code point for the parser (the
// characters of \u escapes) and for kerbrin_stream (a Python `str`'s code
// units on their way to the parser), and the reading of well-formed UTF-8
// back into code units for kerbrin_stream's making of a `str`.
//
// Everything here is pure C++ over the baseline instruction set of the target
// (SSE2 on x86-64): the bulk functions run in every build without asking the
// CPU, and read and write nothing outside the ranges they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kerbrin/text_words.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kerbrin {

// Writes the UTF-8 form of `code` (below 0x110000) at `out`, one to four
// bytes, and returns the end of what it wrote. A surrogate (U+D800 to U+DFFF)
// gets its three-byte form, as Python's "surrogatepass" error handler writes
// it and as the parser's utf8_with_surrogates input holds it.
[[gnu::always_inline]] inline char* write_utf8(std::uint32_t code, char* out) noexcept {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

namespace utf8_detail {

#if defined(__SSE2__)
// 16 code units narrowed to 16 bytes, each unit below 0x80 kept as it is and
// each above it made a byte of 0x80 or more, by packing with saturation: so
// the byte mask of the result marks the units that are not ASCII. A unit of
// 1, 2 or 4 bytes; UCS2:
//
//   units      0x0041 0x00E9 0x3042 ...   (UCS2, 8 to a register)
//   at most FF 0x0041 0x00E9 0x00FF ...   min(unit, 0xFF)
//   packus     0x41   0xE9   0xFF   ...   to a byte
//   movemask   0      1      1      ...   the units that are not ASCII
//
// UCS4 goes to 16 bits first with signed saturation, which keeps a code
// point (at most 0x10FFFF) positive.
[[gnu::always_inline]] inline __m128i narrowed(const std::uint8_t* units) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
}

[[gnu::always_inline]] inline __m128i narrowed(const std::uint16_t* units) noexcept {
  // packus reads its 16-bit lanes as signed, and would make a unit of 0x8000
  // or more a zero byte: each unit is first made at most 0xFF, as
  // min(unit, 0xFF) = unit - (unit - 0xFF, saturated at 0), two instructions
  // of SSE2 (which has no unsigned 16-bit min).
  const auto* at = reinterpret_cast<const __m128i*>(units);
  const auto clamped = [](__m128i lanes) {
    return _mm_sub_epi16(lanes, _mm_subs_epu16(lanes, _mm_set1_epi16(0xFF)));
  };
  return _mm_packus_epi16(clamped(_mm_loadu_si128(at)), clamped(_mm_loadu_si128(at + 1)));
}

[[gnu::always_inline]] inline __m128i narrowed(const std::uint32_t* units) noexcept {
  const auto* at = reinterpret_cast<const __m128i*>(units);
  const __m128i low = _mm_packs_epi32(_mm_loadu_si128(at), _mm_loadu_si128(at + 1));
  const __m128i high = _mm_packs_epi32(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3));
  return _mm_packus_epi16(low, high);
}

// The 16 bytes of `block` stored at `out` as 16 code units, each byte its
// own unit.
[[gnu::always_inline]] inline void store_widened(__m128i block, std::uint8_t* out) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
}

[[gnu::always_inline]] inline void store_widened(__m128i block, std::uint16_t* out) noexcept {
  const __m128i zero = _mm_setzero_si128();
  auto* at = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(at, _mm_unpacklo_epi8(block, zero));
  _mm_storeu_si128(at + 1, _mm_unpackhi_epi8(block, zero));
}

[[gnu::always_inline]] inline void store_widened(__m128i block, std::uint32_t* out) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(block, zero);
  const __m128i high = _mm_unpackhi_epi8(block, zero);
  auto* at = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(at, _mm_unpacklo_epi16(low, zero));
  _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(low, zero));
  _mm_storeu_si128(at + 2, _mm_unpacklo_epi16(high, zero));
  _mm_storeu_si128(at + 3, _mm_unpackhi_epi16(high, zero));
}
#endif

}  // namespace utf8_detail

// Writes the UTF-8 form of `length` code units of `units` (a Python `str`'s
// UCS1, UCS2 or UCS4 data) at `out`, which has room for (unit size + 1) bytes
// a unit (4 for UCS4), and returns the end of what it wrote. A lone surrogate
// gets its three-byte form, as write_utf8 says. Runs of ASCII, the bulk of
// most texts however wide their str, go 16 units at a time: a block's bytes
// are stored whole and as many of them kept as lead the block in ASCII (the
// room for 16 units is at least 32 bytes, so the store never leaves it),
// then the characters beyond ASCII that follow one by one.
template <class Unit>
char* write_utf8_units(const Unit* units, std::size_t length, char* out) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (length - i >= 16) {
    const __m128i bytes = utf8_detail::narrowed(units + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (others == 0) {
      i += 16;
      out += 16;
      continue;
    }
    const auto ascii = static_cast<std::size_t>(__builtin_ctz(others));
    i += ascii;
    out += ascii;
    for (; i < length && units[i] >= 0x80; ++i) {
      // A run of three-byte characters (most of Chinese, Japanese and
      // Korean text) stays in the loop of its own form.
      if constexpr (sizeof(Unit) > 1) {
        while (units[i] >= 0x800 && units[i] < 0x10000) {
          const std::uint32_t code = units[i];
          out[0] = static_cast<char>(0xE0 | (code >> 12));
          out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out[2] = static_cast<char>(0x80 | (code & 0x3F));
          out += 3;
          if (++i == length) return out;
        }
        if (units[i] < 0x80) break;
      }
      out = write_utf8(units[i], out);
    }
  }
#endif
  for (; i < length; ++i) out = write_utf8(units[i], out);
  return out;
}

// Whether every byte of `text` is below 0x80. A text shorter than a register
// is read as its two ends (text_words.hpp), which touch nothing outside it.
inline bool is_ascii(const char* text, std::size_t size) noexcept {
  if (size < 16) {
    const text_ends ends = ends_of(text, size);
    return ((ends.first | ends.last) & 0x8080808080808080ULL) == 0;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i any = _mm_setzero_si128();
  for (; size - i >= 16; i += 16) {
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)));
  }
  // The last block, overlapping the one before, covers the tail.
  any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + size - 16)));
  return _mm_movemask_epi8(any) == 0;
#else
  std::uint64_t any = load_word<std::uint64_t>(text + size - 8);
  for (; size - i >= 8; i += 8) any |= load_word<std::uint64_t>(text + i);
  return (any & 0x8080808080808080ULL) == 0;
#endif
}

// What a run of UTF-8 holds, from one pass over its bytes: its largest byte,
// which for well-formed text says the widest character (below 0x80: all
// ASCII; below 0xC4: all below U+0100; below 0xF0: all below U+10000), and
// the number of continuation bytes, which the length less is the number of
// characters.
struct utf8_shape {
  std::uint8_t largest_byte = 0;
  std::size_t continuation_bytes = 0;
};

inline utf8_shape shape_of_utf8(const char* text, std::size_t size) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  utf8_shape shape;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (size >= 16) {
    // A continuation byte is 0x80 to 0xBF: as a signed byte, below -0x40.
    // Each block's matches, 0xFF each, are masked to 1 and summed by
    // _mm_sad_epu8 into two 64-bit lanes.
    __m128i largest = _mm_setzero_si128();
    __m128i counts = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi8(-0x40);
    const __m128i one = _mm_set1_epi8(1);
    for (; size - i >= 16; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      largest = _mm_max_epu8(largest, block);
      const __m128i continuation = _mm_and_si128(_mm_cmplt_epi8(block, below), one);
      counts = _mm_add_epi64(counts, _mm_sad_epu8(continuation, _mm_setzero_si128()));
    }
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
    for (const std::uint8_t lane : lanes) {
      if (lane > shape.largest_byte) shape.largest_byte = lane;
    }
    alignas(16) std::uint64_t sums[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), counts);
    shape.continuation_bytes = static_cast<std::size_t>(sums[0] + sums[1]);
  }
#endif
  for (; i < size; ++i) {
    const std::uint8_t byte = bytes[i];
    if (byte > shape.largest_byte) shape.largest_byte = byte;
    shape.continuation_bytes += (byte & 0xC0) == 0x80;
  }
  return shape;
}

// Reads the well-formed UTF-8 at `text` into code units at `out`, which has
// room for `units` of them: one a character, a three-byte surrogate one
// character too (as Python's "surrogatepass" reads it). Returns the largest
// code point read, or 0x110000 when the text is not such UTF-8 (a stray or
// missing continuation byte, a form too long, a lead byte no character
// begins with) or holds more or fewer characters than `units`; then what was
// written is to be ignored. Nothing outside the two ranges is touched.
template <class Unit>
std::uint32_t read_utf8_units(const char* text, std::size_t size, Unit* out,
                              std::size_t units) noexcept {
  constexpr std::uint32_t malformed = 0x110000;
  const auto* at = reinterpret_cast<const std::uint8_t*>(text);
  const auto* const end = at + size;
  Unit* const out_end = out + units;
  std::uint32_t largest = 0;
  // After an ASCII character (and at the start), the next 16 bytes are tried
  // as a run of ASCII: stored whole, widened, and as many kept as lead them
  // in ASCII, where there is room for 16 units. After another character, the
  // next is read alone: a text of other characters pays no failed test for
  // each. An ASCII run leaves `largest` as it is: a text that has nothing
  // else is not read here.
  [[maybe_unused]] bool run_may_follow = true;
  while (at < end) {
#if defined(__SSE2__)
    if (run_may_follow && end - at >= 16 && out_end - out >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      utf8_detail::store_widened(block, out);
      const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(block));
      const auto ascii = static_cast<std::size_t>(others == 0 ? 16 : __builtin_ctz(others));
      at += ascii;
      out += ascii;
      if (ascii == 16) continue;
    }
#endif
    if (at == end) break;
    if (out == out_end) return malformed;
    const std::uint32_t lead = *at;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Text of three-byte characters (most of Chinese, Japanese and Korean)
    // goes two characters at a time: both lead bytes (1110xxxx) and all four
    // continuation bytes (10xxxxxx) checked by one comparison of the first
    // six of eight bytes loaded at once, then each code point checked for
    // the overlong form, as one read alone below is.
    //
    //   byte      0         1         2         3         4         5
    //   mask      11110000  11000000  11000000  11110000  11000000  11000000
    //   wanted    1110....  10......  10......  1110....  10......  10......
    if (lead - 0xE0 < 0x10 && end - at >= 8 && out_end - out >= 2) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if ((word & 0xC0C0F0C0C0F0ULL) == 0x8080E08080E0ULL) {
        const auto first = static_cast<std::uint32_t>(
            ((word & 0x0F) << 12) | ((word >> 2) & 0xFC0) | ((word >> 16) & 0x3F));
        const auto second = static_cast<std::uint32_t>(
            ((word >> 12) & 0xF000) | ((word >> 26) & 0xFC0) | ((word >> 40) & 0x3F));
        if (first >= 0x800 && second >= 0x800) {
          out[0] = static_cast<Unit>(first);
          out[1] = static_cast<Unit>(second);
          out += 2;
          at += 6;
          const std::uint32_t wider = first > second ? first : second;
          if (wider > largest) largest = wider;
          run_may_follow = false;
          continue;
        }
      }
    }
#endif
    std::uint32_t code;
    if (lead < 0x80) {
      code = lead;
      at += 1;
    } else if (lead < 0xC2) {
      return malformed;  // a continuation byte, or an overlong two-byte form
    } else if (lead < 0xE0) {
      if (end - at < 2 || (at[1] & 0xC0) != 0x80) return malformed;
      code = ((lead & 0x1F) << 6) | (at[1] & 0x3F);
      at += 2;
    } else if (lead < 0xF0) {
      if (end - at < 3 || (at[1] & 0xC0) != 0x80 || (at[2] & 0xC0) != 0x80) return malformed;
      code = ((lead & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
      if (code < 0x800) return malformed;
      at += 3;
    } else if (lead < 0xF5) {
      if (end - at < 4 || (at[1] & 0xC0) != 0x80 || (at[2] & 0xC0) != 0x80 ||
          (at[3] & 0xC0) != 0x80) {
        return malformed;
      }
      code =
          ((lead & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
      if (code < 0x10000 || code > 0x10FFFF) return malformed;
      at += 4;
    } else {
      return malformed;
    }
    if (code > largest) largest = code;
    *out++ = static_cast<Unit>(code);
    run_may_follow = code < 0x80;
  }
  return out == out_end ? largest : malformed;
}

}  // namespace kerbrin
