// The vectorized closing-string scan, written once over a per-CPU "block"
// type that classifies 64 input bytes into bitmasks (bit i for byte i):
//
//   block::load(p)      the 64 bytes at p
//   b.eq(c)             the bytes equal to c
//   b.brackets()        the bytes `[`, `]`, `{` and `}`
//   block::prefix_xor   bit i of the result = xor of bits 0..i of the argument
//
// Each instruction-set file defines its block type, then KERBRIN_SCAN_TARGET
// (the function attribute that lets the compiler use that instruction set
// here, or nothing for the baseline) and includes this header once. The
// algorithm lands in an anonymous namespace, so each file keeps its own copy,
// compiled for its own instruction set, and no copy can stand in for another
// at link time.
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
// shorter than a block is scanned byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "compact_closing_stack.hpp"

#ifndef KERBRIN_SCAN_TARGET
#error "define KERBRIN_SCAN_TARGET before including block_scan.hpp"
#endif

namespace kerbrin {
namespace {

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
[[gnu::always_inline]] KERBRIN_SCAN_TARGET inline std::uint64_t escaped_bytes(std::uint64_t backslash,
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
// order, to the stack; false on the malformed outcome. The stack has room for
// 64 more entries.
//
// `[` and `{` have bit 1 set, `]` and `}` clear; each opening bracket's closer
// is two above it. Whether a bracket opens or closes is as good as random in
// real documents, so the step has no branch on it: the entry above the top is
// written either way (a push keeps it), and a close compares with the top,
// which the sentinel makes fail at depth 0.
[[gnu::always_inline]] KERBRIN_SCAN_TARGET inline bool open_and_close(const char* p, std::uint64_t brackets,
                                                                     char* entries, std::size_t& depth) {
  while (brackets != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(brackets));
    brackets &= brackets - 1;
    const unsigned c = static_cast<unsigned char>(p[i]);
    // All ones for `]` and `}`, zero for `[` and `{`: an opening bracket
    // never fails, a closing one fails unless it is the top entry. Written
    // as arithmetic so that the compiler keeps it free of branches.
    const unsigned closes = ((c >> 1) & 1) - 1;
    if (((static_cast<unsigned char>(entries[depth]) ^ c) & closes) != 0) return false;
    entries[depth + 1] = static_cast<char>(c + 2);
    depth = depth + 1 - (closes & 2);
  }
  return true;
}

// The plain scan of p[from..length), from the given state; false on the
// malformed outcome. The stack has room for 64 more entries.
[[gnu::always_inline]] KERBRIN_SCAN_TARGET inline bool scan_bytes(const char* p, std::size_t from,
                                                                 std::size_t length, char* entries,
                                                                 std::size_t& depth, bool& string_open,
                                                                 bool& escaped) {
  for (std::size_t i = from; i < length; ++i) {
    const char c = p[i];
    if (string_open) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        string_open = false;
      } else if (c == '\\') {
        escaped = true;
      }
    } else if (c == '"') {
      string_open = true;
    } else if (c == '[' || c == '{') {
      entries[++depth] = static_cast<char>(c + 2);
    } else if (c == ']' || c == '}') {
      if (entries[depth] != c) return false;
      --depth;
    }
  }
  return true;
}

// The state carried from one block to the next.
struct scan_state {
  std::uint64_t in_string = 0;     // all ones when the previous block ended inside a string
  std::uint64_t escape_carry = 0;  // 1 when byte 0 of this block is escaped (only inside a string)
  char* entries;                   // the stack's storage, `capacity` bytes
  std::size_t depth = 0;           // the stack's top entry
  std::size_t capacity;
};

// Scans the `length` bytes at `p` (1 <= length <= 64) into `state`; false on
// the malformed outcome. The block type is loaded from `p - skip`, 64 bytes
// that end where the `length` bytes do: the last block of a long input is
// read in place, overlapping the block before it, and its masks are shifted
// down by `skip` bits to start at `p`.
template <class block>
[[gnu::always_inline]] KERBRIN_SCAN_TARGET inline bool scan_block(const char* p, std::size_t length,
                                                                 unsigned skip, scan_state& state,
                                                                 compact_closing_stack& stack) {
  const block bytes = block::load(p - skip);
  const std::uint64_t backslash = bytes.eq('\\') >> skip;
  const std::uint64_t quote = bytes.eq('"') >> skip;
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
    if (state.capacity - state.depth <= 64) {
      state.entries = stack.grow(state.depth);
      state.capacity = stack.capacity();
    }
    const std::uint64_t before = (std::uint64_t{1} << first) - 1;
    if (!open_and_close(p, (bytes.brackets() >> skip) & ~inside & before, state.entries, state.depth)) {
      return false;
    }
    bool string_open = false;
    bool escaped_now = false;
    if (!scan_bytes(p, first + 1, length, state.entries, state.depth, string_open, escaped_now)) {
      return false;
    }
    state.in_string = string_open ? ~std::uint64_t{0} : 0;
    state.escape_carry = escaped_now ? 1 : 0;
    return true;
  }
  state.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  const std::uint64_t brackets = (bytes.brackets() >> skip) & ~inside;
  if (brackets == 0) return true;

  // A block pushes at most 64 entries: one test per block keeps the pushes
  // free of it.
  if (state.capacity - state.depth <= 64) {
    state.entries = stack.grow(state.depth);
    state.capacity = stack.capacity();
  }
  return open_and_close(p, brackets, state.entries, state.depth);
}

// Scans `input` into `stack` (which must be empty). Returns false on the
// malformed outcome; otherwise `open_string` tells whether the input ends
// inside a string.
template <class block>
KERBRIN_SCAN_TARGET bool scan_blocks(std::string_view input, compact_closing_stack& stack,
                                     bool& open_string) {
  const char* const data = input.data();
  const std::size_t size = input.size();
  scan_state state{.entries = stack.entries(), .capacity = stack.capacity()};

  const std::size_t full_end = size & ~std::size_t{63};
  for (std::size_t offset = 0; offset < full_end; offset += 64) {
    if (!scan_block<block>(data + offset, 64, 0, state, stack)) return false;
  }
  if (const std::size_t length = size - full_end; length != 0) {
    if (size >= 64) {
      const unsigned skip = static_cast<unsigned>(64 - length);
      if (!scan_block<block>(data + full_end, length, skip, state, stack)) return false;
    } else {
      // Nothing before the input may be read either. A short input is
      // scanned byte by byte: copying it into a block would cost more, as
      // the vector load of bytes just stored one by one has to wait for
      // them to reach the cache.
      bool string_open = false;
      bool escaped = false;
      if (!scan_bytes(data, 0, length, state.entries, state.depth, string_open, escaped)) return false;
      state.in_string = string_open ? ~std::uint64_t{0} : 0;
    }
  }

  stack.set_depth(state.depth);
  open_string = state.in_string != 0;
  return true;
}

}  // namespace
}  // namespace kerbrin
