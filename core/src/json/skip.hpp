// What the parser's byte machine (json/machine.hpp) reads in blocks, one type
// per kernel:
//
//   skip::string_body(p, end)  the first byte in [p, end) that a string body
//                              cannot pass over: `"`, `\`, a control
//                              character (below 0x20) or a byte of 0x80 or
//                              more (which the UTF-8 check then reads); end
//                              when there is none
//   skip::trusted_string_body(p, end)
//                              the same, but passing over the bytes of 0x80
//                              or more, for input taken to be well-formed
//   skip::white_space(p, end)  the first byte in [p, end) that is not space,
//                              tab, line feed or carriage return; or end
//   skip::count(p, end)        the continuation bytes (80 to BF) and the line
//                              feeds in [p, end), for the parser's position
//
// plain_skip looks at one byte at a time, and is what the others are checked
// against. block_skip<block, tally> is the same over a vector type of simd/,
// which supplies only primitives. The kernels read in 16-byte blocks first,
// not in the closing-string scan's 64-byte ones: most strings and runs of
// white space between tokens are short, and one 16-byte block finds the end
// of most of them. widening_skip goes on from its first 16-byte blocks in a
// wider vector, out of line, where a string body is long, and counts in the
// wider vector (the count covers whole chunks). The primitives block_skip
// uses:
//
//   block::load(p)        the block::width bytes at p
//   b.eq(c)               the bytes equal to c, as lanes; lanes | lanes, ~lanes
//   b.signed_below(c)     the bytes below c, both taken as signed (for c below
//                         0x80: those below c and all those of 0x80 or more;
//                         for c = 0xC0: 0x80 to 0xBF)
//   b.unsigned_below(c)   the bytes below c taken as unsigned
//   lanes.first()         the index of the first lane set, block::width when
//                         none is
//   tally.add(lanes)      one more in the counters where a lane is set;
//                         tally.take() the sum of the counters, which it
//                         clears (a counter may hold 255 at most)
//
// SSE2 is part of every x86-64 CPU and NEON of every aarch64 one, so neither
// needs a target region or a question to the CPU. The wider runs are
// compiled in a file of their own inside its target region (json/avx2.cpp),
// which includes this header there. Inside a target region what it defines
// is in an anonymous namespace, so that the region's copy is its own, built
// for its instruction set (simd/region_begin.hpp); elsewhere it is not, so
// that the baseline kernels' byte machine, instantiated with these types,
// keeps the linkage and the code it has always had (GCC splits a function
// of internal linkage into hot and cold parts, and not one that the linker
// may merge).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include "simd/sse2.hpp"
#elif defined(__aarch64__)
#include "simd/neon.hpp"
#endif

namespace kerbrin {
namespace json_detail {

// The bytes a string body passes over: `ordinary` when each byte of 0x80 or
// more is checked, `trusted` when none is.
struct string_byte_table {
  bool ordinary[256] = {};
  bool trusted[256] = {};
  constexpr string_byte_table() {
    for (int c = 0x20; c < 0x100; ++c) {
      trusted[c] = c != '"' && c != '\\';
      ordinary[c] = trusted[c] && c < 0x80;
    }
  }
};
inline constexpr string_byte_table string_bytes{};

struct byte_counts {
  std::uint64_t continuation = 0;
  std::uint64_t line_feeds = 0;
};

#if defined(__x86_64__)
// The skips over a wider vector that widening_skip goes on with, defined in
// a file of their own (json/avx2.cpp), and called only by the kernel of a
// scanner whose instruction sets the CPU has.
struct avx2_runs {
  static const unsigned char* string_body(const unsigned char* p,
                                          const unsigned char* end) noexcept;
  static const unsigned char* trusted_string_body(const unsigned char* p,
                                                  const unsigned char* end) noexcept;
  static byte_counts count(const unsigned char* p, const unsigned char* end) noexcept;
};
#endif

#ifdef KERBRIN_SIMD_REGION_OPEN
namespace {
#endif

inline bool is_white_space(unsigned char c) noexcept {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

struct plain_skip {
  static const unsigned char* string_body(const unsigned char* p,
                                          const unsigned char* end) noexcept {
    while (p != end && string_bytes.ordinary[*p]) ++p;
    return p;
  }
  static const unsigned char* trusted_string_body(const unsigned char* p,
                                                  const unsigned char* end) noexcept {
    while (p != end && string_bytes.trusted[*p]) ++p;
    return p;
  }
  static const unsigned char* white_space(const unsigned char* p,
                                          const unsigned char* end) noexcept {
    while (p != end && is_white_space(*p)) ++p;
    return p;
  }
  static byte_counts count(const unsigned char* p, const unsigned char* end) noexcept {
    byte_counts counts;
    for (; p != end; ++p) {
      counts.continuation += (*p & 0xC0) == 0x80;
      counts.line_feeds += *p == '\n';
    }
    return counts;
  }
};

template <class block, class tally>
struct block_skip {
  static constexpr std::ptrdiff_t width = block::width;

  [[gnu::always_inline]] static const unsigned char* string_body(
      const unsigned char* p, const unsigned char* end) noexcept {
    return body<false>(p, end);
  }

  [[gnu::always_inline]] static const unsigned char* trusted_string_body(
      const unsigned char* p, const unsigned char* end) noexcept {
    return body<true>(p, end);
  }

  // Most runs of white space between tokens are a single space or none, so
  // the first two bytes are looked at on their own before a vector is
  // loaded for the indentation of a line. Indentation is spaces: the blocks
  // are tested for spaces alone while they hold nothing else, and for all
  // four kinds from the first other byte on only when that byte is white
  // space too (a tab in the indentation, or a blank line).
  [[gnu::always_inline]] static const unsigned char* white_space(
      const unsigned char* p, const unsigned char* end) noexcept {
    if (p == end || !is_white_space(*p)) return p;
    ++p;
    if (p == end || !is_white_space(*p)) return p;
    while (end - p >= width) {
      const unsigned first = (~block::load(p).eq(' ')).first();
      if (first == width) {
        p += width;
        continue;
      }
      p += first;
      if (!is_white_space(*p)) return p;
      break;
    }
    while (end - p >= width) {
      const block b = block::load(p);
      const unsigned first = (~(b.eq(' ') | b.eq('\n') | b.eq('\r') | b.eq('\t'))).first();
      if (first != width) return p + first;
      p += width;
    }
    return plain_skip::white_space(p, end);
  }

  // Continuation bytes are those below C0 taken as signed.
  static byte_counts count(const unsigned char* p, const unsigned char* end) noexcept {
    byte_counts counts;
    while (end - p >= width) {
      const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>((end - p) / width, 255);
      const unsigned char* const stop = p + blocks * width;
      tally continuation;
      tally line_feeds;
      for (; p != stop; p += width) {
        const block b = block::load(p);
        continuation.add(b.signed_below(static_cast<char>(0xC0)));
        line_feeds.add(b.eq('\n'));
      }
      counts.continuation += continuation.take();
      counts.line_feeds += line_feeds.take();
    }
    const byte_counts rest = plain_skip::count(p, end);
    counts.continuation += rest.continuation;
    counts.line_feeds += rest.line_feeds;
    return counts;
  }

  // The index in the block at p of the first byte that a string body
  // cannot pass over; width when there is none. The two string bodies
  // differ only in the bytes of 0x80 or more: taken as signed they fall
  // below 0x20 and stop the body for the UTF-8 check, taken as unsigned they
  // pass.
  template <bool trusted>
  [[gnu::always_inline]] static unsigned string_stop(const unsigned char* p) noexcept {
    const block b = block::load(p);
    const auto control = trusted ? b.unsigned_below(0x20) : b.signed_below(0x20);
    return (b.eq('"') | b.eq('\\') | control).first();
  }

 private:
  template <bool trusted>
  [[gnu::always_inline]] static const unsigned char* body(const unsigned char* p,
                                                          const unsigned char* end) noexcept {
    while (end - p >= width) {
      const unsigned first = string_stop<trusted>(p);
      if (first != width) return p + first;
      p += width;
    }
    return trusted ? plain_skip::trusted_string_body(p, end) : plain_skip::string_body(p, end);
  }
};

// The skip of `narrow` (16-byte blocks, inline) for the first `narrow_blocks`
// blocks of a string body and for white space, and of `runs` (wider
// vectors, out of line) for the rest of a longer string body and for the
// counts: a call costs less than the blocks it saves only in a long run.
template <class narrow, class runs, int narrow_blocks>
struct widening_skip {
  [[gnu::always_inline]] static const unsigned char* string_body(
      const unsigned char* p, const unsigned char* end) noexcept {
    return body<false>(p, end);
  }
  [[gnu::always_inline]] static const unsigned char* trusted_string_body(
      const unsigned char* p, const unsigned char* end) noexcept {
    return body<true>(p, end);
  }
  [[gnu::always_inline]] static const unsigned char* white_space(
      const unsigned char* p, const unsigned char* end) noexcept {
    return narrow::white_space(p, end);
  }
  static byte_counts count(const unsigned char* p, const unsigned char* end) noexcept {
    return runs::count(p, end);
  }

 private:
  template <bool trusted>
  [[gnu::always_inline]] static const unsigned char* body(const unsigned char* p,
                                                          const unsigned char* end) noexcept {
    for (int k = 0; k != narrow_blocks; ++k) {
      if (end - p < narrow::width) {
        return trusted ? plain_skip::trusted_string_body(p, end) : plain_skip::string_body(p, end);
      }
      const unsigned first = narrow::template string_stop<trusted>(p);
      if (first != narrow::width) return p + first;
      p += narrow::width;
    }
    return trusted ? runs::trusted_string_body(p, end) : runs::string_body(p, end);
  }
};

#if defined(__x86_64__)
using sse2_skip = block_skip<simd::sse2_bytes, simd::sse2_tally>;
using avx2_skip = widening_skip<sse2_skip, avx2_runs, 2>;
#elif defined(__aarch64__)
using neon_skip = block_skip<simd::neon_bytes, simd::neon_tally>;
#endif

#ifdef KERBRIN_SIMD_REGION_OPEN
}  // namespace
#endif
}  // namespace json_detail
}  // namespace kerbrin
