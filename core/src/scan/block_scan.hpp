// The vectorized closing-string scan, written once over a per-CPU "block"
// type of simd/ that holds 64 input bytes and supplies only primitives:
//
//   block::load(p)        the 64 bytes at p
//   b.set_bits(m)         every byte ORed with m
//   b.eq(c)               the bytes equal to c, as lanes; lanes | lanes
//   lanes.bits()          bit i set where lane i is (bit i for byte i)
//   block::prefix_xor(x)  bit i of the result = xor of bits 0..i of x
//
// Each instruction-set file includes this header once, inside its target
// region (scan/begin.hpp), with the simd/ header of its block type. The algorithm lands
// in an anonymous namespace, so each file keeps its own copy, compiled for
// its own instruction set, and no copy can stand in for another at link
// time. Inputs shorter than a block are classified by the same code over an
// 8-byte block held in a general register (word_block below).
//
// The scan keeps the plain scanner's results to the byte. Per block:
//
// 1. Escapes, from the backslash mask and the carry of the previous block,
//    the way JSON parsers find them: in a run of backslashes the first
//    escapes the second, the third the fourth, and so on, and the byte after
//    an odd-length run is escaped.
// 2. The in-string mask: the prefix xor of the unescaped quotes, flipped when
//    the previous block ended inside a string. A quote that opens a string is
//    inside, the one that closes it outside.
// 3. The rule a JSON parser does not have: outside a string a backslash is an
//    ordinary byte, so `\"` there opens a string. Step 1 took every backslash
//    for an escape. Up to the first backslash that is really outside a string
//    the masks are exact, and at that backslash the in-string mask already
//    says "outside". So a block whose masks show no backslash outside a
//    string is exact as a whole; in any other block the masks hold up to the
//    first backslash they show outside, and the rest of the block is scanned
//    byte by byte from there, outside a string. Well-formed JSON never has
//    such a backslash.
// 4. The brackets outside strings, one bit at a time, in input order. A block
//    without any is passed over at once, and so is a block that lies wholly
//    inside a string.
//
// The scan never reads a byte outside the input: the last, partial block of
// a long input is read as the 64 bytes that end with the input, and an input
// shorter than a block in 8-byte words, the last one overlapping the one
// before it (or, below 8 bytes, in smaller pieces). Only the prefetch hints
// of a long input name addresses past its end, which reads nothing and
// never faults.
#pragma once

#ifndef KERBRIN_SCAN_REGION_OPEN
#error "include scan/block_scan.hpp after scan/begin.hpp"
#endif

namespace kerbrin {
namespace {

// The bytes `[`, `]`, `{` and `}`. `[` 0x5B and `{` 0x7B differ only in bit
// 5, as do `]` 0x5D and `}` 0x7D: with bit 5 set, two comparisons find all
// four.
template <class block>
[[gnu::always_inline]] inline std::uint64_t bracket_mask(const block& bytes) {
  const block folded = bytes.set_bits(0x20);
  return (folded.eq('{') | folded.eq('}')).bits();
}

constexpr std::uint64_t even_bits = 0x5555'5555'5555'5555;  // bits 0, 2, 4, ...

// The bytes escaped by a backslash inside the block, given the backslash mask
// and `carry` (1 when byte 0 is escaped by the previous block). Sets `carry`
// for the next block.
//
//   input            a \ \ \ " \ \ " b        (byte 0 not escaped)
//   backslash        0 1 1 1 0 1 1 0 0
//   starts           0 1 0 0 0 1 0 0 0        first backslash of each run
//   odd_starts       0 1 0 0 0 1 0 0 0        starts at an odd position
//   backslash +      0 0 0 0 1 0 0 1 0        the carry runs through each run
//     odd_starts                              and stops on the byte after it
//   ends at even     0 0 0 0 1 0 0 0 0        from an odd start, an even end
//                                             is an odd-length run: escaped
//   escaped          0 0 0 0 1 0 0 0 0        the first `"` is literal
//
// Runs that start at an even position are added separately, and end escaped
// at an odd position. A run that reaches bit 63 from an odd start has odd
// length: the addition carries out of the word, and that carry is the next
// block's byte 0 being escaped. A backslash that is itself escaped by the
// previous block starts nothing.
[[gnu::always_inline]] inline std::uint64_t escaped_bytes(std::uint64_t backslash,
                                                          std::uint64_t& carry) {
  const std::uint64_t escaping = backslash & ~carry;
  const std::uint64_t starts = escaping & ~(escaping << 1);
  const std::uint64_t even_starts = starts & even_bits;
  const std::uint64_t odd_starts = starts & ~even_bits;
  const std::uint64_t even_ends = (escaping + even_starts) & ~escaping;
  std::uint64_t odd_sum = 0;
  const bool odd_run_at_end = __builtin_add_overflow(escaping, odd_starts, &odd_sum);
  const std::uint64_t odd_ends = odd_sum & ~escaping;
  const std::uint64_t escaped = (even_ends & ~even_bits) | (odd_ends & even_bits) | carry;
  carry = odd_run_at_end ? 1 : 0;
  return escaped;
}

// Applies the brackets marked in `brackets` (bit i for p[i]), in input
// order, to the stack slots; false on the malformed outcome. There is room
// for 64 more entries above `depth`.
//
// `[` and `{` have bit 1 set, `]` and `}` clear; each opening bracket's closer
// is two above it. Whether a bracket opens or closes is as good as random in
// real documents, so the step has no branch on it: the slot above the top is
// written either way (a push keeps it), and a close compares with the top,
// which the sentinel in slot 0 makes fail at depth 0.
[[gnu::always_inline]] inline bool open_and_close(const char* p, std::uint64_t brackets,
                                                  char32_t* slots, std::size_t& depth) {
  while (brackets != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(brackets));
    brackets &= brackets - 1;
    const std::size_t c = static_cast<unsigned char>(p[i]);
    // 2 for `[` and `{`, 0 for `]` and `}`: the change of depth plus one, and
    // less two a mask that is zero for an opening bracket, which never
    // fails, and all ones but bit 0 for a closing one, which fails unless it
    // is the top entry (it differs from the other closer in bit 5 and from
    // the sentinel in more). Written as arithmetic so that the compiler keeps
    // it free of branches.
    const std::size_t opens = c & 2;
    if (((slots[depth] ^ c) & (opens - 2)) != 0) return false;
    slots[depth + 1] = static_cast<char32_t>(c + 2);
    depth = depth + opens - 1;
  }
  return true;
}

// The state carried from one block to the next.
struct scan_state {
  std::uint64_t in_string = 0;     // all ones when the previous block ended inside a string
  std::uint64_t escape_carry = 0;  // 1 when byte 0 of this block is escaped (only inside a string)
  // The stack's slots and their number, and its top, kept here while the scan
  // runs: a store through the slots could alias the stack's members, so
  // working on them would reload them after every push.
  char32_t* slots;
  std::size_t capacity;
  std::size_t depth = 0;

  explicit scan_state(const closing_stack& stack)
      : slots(stack.slots()), capacity(stack.capacity()) {}
};

// Makes room for the entries that `brackets` can push (one per bracket at
// most), in one test per block, so that the pushes need none. Counting
// rather than always asking for 64 keeps shallow documents in the stack's
// inline slots.
[[gnu::always_inline]] inline void make_room(std::uint64_t brackets, scan_state& state,
                                             closing_stack& stack) {
  if (state.capacity - state.depth > static_cast<std::size_t>(std::popcount(brackets))) [[likely]]
    return;
  stack.set_size(state.depth);
  state.slots = stack.reserve(64);
  state.capacity = stack.capacity();
}

// Scans the `length` bytes at `p` (1 <= length <= 64) into `state`, given
// their backslash and quote masks; `brackets()` gives their bracket mask,
// which is only computed when the block is not wholly inside a string. False
// on the malformed outcome.
template <class block, class bracket_mask_of>
[[gnu::always_inline]] inline bool scan_masks(const char* p, std::size_t length,
                                              std::uint64_t backslash, std::uint64_t quote,
                                              const bracket_mask_of& brackets_of, scan_state& state,
                                              closing_stack& stack) {
  // Every step is computed, even where it changes nothing (no backslash, no
  // quote): a branch on the kind of block would be mispredicted about as
  // often as the work it saves costs. The one exception is a block wholly
  // inside a string, as most blocks of a long string are: its only effect is
  // the escape carry.
  const std::uint64_t escaped = escaped_bytes(backslash, state.escape_carry);
  const std::uint64_t unescaped_quotes = quote & ~escaped;
  if (unescaped_quotes == 0 && state.in_string != 0) return true;
  const std::uint64_t inside = block::prefix_xor(unescaped_quotes) ^ state.in_string;
  if (const std::uint64_t stray = backslash & ~inside; stray != 0) [[unlikely]] {
    // A backslash outside a string: the masks are exact up to it, and it is
    // outside a string itself, so the brackets before it are taken from the
    // masks and the rest of the block byte by byte, starting outside a
    // string.
    const unsigned first = static_cast<unsigned>(__builtin_ctzll(stray));
    const std::uint64_t before = brackets_of() & ~inside & ((std::uint64_t{1} << first) - 1);
    if (before != 0) {
      make_room(before, state, stack);
      if (!open_and_close(p, before, state.slots, state.depth)) return false;
    }
    stack.set_size(state.depth);
    bool in_string = false;
    bool escaped_now = false;
    if (!scan_bytes(std::string_view(p + first + 1, length - first - 1), stack, in_string,
                    escaped_now)) {
      return false;
    }
    state.slots = stack.slots();
    state.capacity = stack.capacity();
    state.depth = stack.size();
    state.in_string = in_string ? ~std::uint64_t{0} : 0;
    state.escape_carry = escaped_now ? 1 : 0;
    return true;
  }
  state.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  const std::uint64_t brackets = brackets_of() & ~inside;
  if (brackets == 0) return true;
  make_room(brackets, state, stack);
  return open_and_close(p, brackets, state.slots, state.depth);
}

// The bracket mask of a loaded block, shifted like its other masks.
template <class block>
struct block_brackets {
  const block& bytes;
  unsigned skip;
  [[gnu::always_inline]] std::uint64_t operator()() const { return bracket_mask(bytes) >> skip; }
};

// Scans the `length` bytes at `p` (1 <= length <= 64). The block type is
// loaded from `p - skip`, 64 bytes that end where the `length` bytes do: the
// last block of a long input is read in place, overlapping the block before
// it, and its masks are shifted down by `skip` bits to start at `p`.
template <class block>
[[gnu::always_inline]] inline bool scan_block(const char* p, std::size_t length, unsigned skip,
                                              scan_state& state, closing_stack& stack) {
  const block bytes = block::load(p - skip);
  return scan_masks<block>(p, length, bytes.eq('\\').bits() >> skip, bytes.eq('"').bits() >> skip,
                           block_brackets<block>{bytes, skip}, state, stack);
}

// --- inputs shorter than a block ----------------------------------------------
//
// Nothing before or after the input may be read, and copying a short input
// into a block costs more than scanning it: the vector load of bytes just
// stored one by one has to wait for them to reach the cache. So a short input
// is read in 8-byte words, the last one overlapping the one before it (or,
// below 8 bytes, in smaller pieces), and each word is classified as a block
// of 8 bytes inside a general register, by the same bracket_mask.

static_assert(std::endian::native == std::endian::little, "words are read with byte 0 lowest");

// The lanes of a word block: the high bit of each byte.
struct word_lanes {
  std::uint64_t high;
  [[gnu::always_inline]] word_lanes operator|(word_lanes other) const {
    return {high | other.high};
  }
  // The high bits of the 8 bytes as bits 0 to 7: the multiplication moves
  // the bit of byte k to bit 56 + k, and no two products meet.
  [[gnu::always_inline]] std::uint64_t bits() const {
    return ((high >> 7) * 0x0102'0408'1020'4080) >> 56;
  }
};

struct word_block {
  std::uint64_t word;

  [[gnu::always_inline]] word_block set_bits(std::uint8_t m) const {
    return {word | 0x0101'0101'0101'0101 * m};
  }
  // Exact: no carry crosses from one byte into the next.
  [[gnu::always_inline]] word_lanes eq(char c) const {
    constexpr std::uint64_t low7 = 0x7F7F'7F7F'7F7F'7F7F;
    const std::uint64_t differ = word ^ (0x0101'0101'0101'0101 * static_cast<unsigned char>(c));
    // The high bit of each byte of `nonzero` is set where `differ` is not zero.
    const std::uint64_t nonzero = ((differ & low7) + low7) | differ;
    return {~nonzero & 0x8080'8080'8080'8080};
  }
};

// Bytes [0, length) of `p` (length < 8) in the low bytes of a word, zeros above.
[[gnu::always_inline]] inline std::uint64_t short_word(const char* p, std::size_t length) {
  const auto byte = [p](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  if (length >= 4) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + length - 4, 4);
    return static_cast<std::uint64_t>(low) | static_cast<std::uint64_t>(high) << (8 * (length - 4));
  }
  if (length == 0) return 0;
  return byte(0) | byte(length / 2) << (8 * (length / 2)) | byte(length - 1) << (8 * (length - 1));
}

struct word_masks {
  std::uint64_t backslash = 0;
  std::uint64_t quote = 0;
  std::uint64_t brackets = 0;

  [[gnu::always_inline]] void add(std::uint64_t word, unsigned shift) {
    const word_block bytes{word};
    backslash |= bytes.eq('\\').bits() << shift;
    quote |= bytes.eq('"').bits() << shift;
    brackets |= bracket_mask(bytes) << shift;
  }
};

struct given_brackets {
  std::uint64_t mask;
  [[gnu::always_inline]] std::uint64_t operator()() const { return mask; }
};

// Scans an input of 1 to 63 bytes.
template <class block>
[[gnu::always_inline]] inline bool scan_short(const char* p, std::size_t length, scan_state& state,
                                              closing_stack& stack) {
  word_masks masks;
  if (length < 8) {
    masks.add(short_word(p, length), 0);
  } else {
    std::size_t offset = 0;
    for (; offset + 8 <= length; offset += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + offset, 8);
      masks.add(word, static_cast<unsigned>(offset));
    }
    if (offset != length) {
      // The last 8 bytes; those already seen give the same bits again.
      std::uint64_t word = 0;
      std::memcpy(&word, p + length - 8, 8);
      masks.add(word, static_cast<unsigned>(length - 8));
    }
  }
  return scan_masks<block>(p, length, masks.backslash, masks.quote, given_brackets{masks.brackets},
                           state, stack);
}

// How far ahead of the block being scanned the full-block loop asks for the
// input, and from what input length it does. A block is one cache line (or
// spans two), and every mispredicted branch, on whether a block has brackets
// or on how many, throws away the loads the core had issued past it, so the
// hardware prefetchers alone leave the scan waiting on the next block's line.
// A prefetch 4 KiB ahead (about 64 blocks, more than the latency of memory at
// the scan's speed) keeps the lines coming. An input that fits in the core's
// own caches gains little from it and can lose, so inputs below 256 KiB are
// scanned without it (figures: benchmarks/RESULTS.md, "Measurements behind
// the code").
constexpr std::size_t prefetch_distance = 4096;
constexpr std::size_t prefetch_from = 256 * 1024;

// Scans the blocks of the `full_end` bytes at `data` (a multiple of 64).
template <class block, bool prefetch>
[[gnu::always_inline]] inline bool scan_full_blocks(const char* data, std::size_t full_end,
                                                    scan_state& state, closing_stack& stack) {
  for (std::size_t offset = 0; offset < full_end; offset += 64) {
    if constexpr (prefetch) {
      // The address may lie past the end of the input, where a pointer may
      // not point; a prefetch never faults, so it is formed as an integer.
      const std::uintptr_t ahead =
          reinterpret_cast<std::uintptr_t>(data + offset) + prefetch_distance;
      __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    }
    if (!scan_block<block>(data + offset, 64, 0, state, stack)) return false;
  }
  return true;
}

// Scans `input` into `stack` (which must be empty). Returns false on the
// malformed outcome; otherwise `open_string` tells whether the input ends
// inside a string.
//
// Inlined into each of its callers (the scanner's operations and its scan
// function), so that a short input's call makes no call of its own.
template <class block>
[[gnu::always_inline]] inline bool scan_blocks(std::string_view input, closing_stack& stack,
                                               bool& open_string) {
  const char* const data = input.data();
  const std::size_t size = input.size();
  scan_state state(stack);

  const std::size_t full_end = size & ~std::size_t{63};
  const bool scanned = size >= prefetch_from
                           ? scan_full_blocks<block, true>(data, full_end, state, stack)
                           : scan_full_blocks<block, false>(data, full_end, state, stack);
  if (!scanned) return false;
  if (const std::size_t length = size - full_end; length != 0) {
    if (size >= 64) {
      const unsigned skip = static_cast<unsigned>(64 - length);
      if (!scan_block<block>(data + full_end, length, skip, state, stack)) return false;
    } else if (!scan_short<block>(data, length, state, stack)) {
      return false;
    }
  }

  stack.set_size(state.depth);
  open_string = state.in_string != 0;
  return true;
}

}  // namespace
}  // namespace kerbrin
