// The byte machine that reads one chunk into a json_state: the grammar, the
// reports to the consumer, and the checks of strings, numbers and UTF-8.
// Written once over a `skip` type that finds, from a pointer, the next byte
// that matters in a string body and the next byte that is not white space
// (json/skip.hpp); each kernel of json/parser.cpp instantiates it with its
// own.
//
// One function per part of the grammar: the tokens between values (a value's
// first byte, a key, the colon, what follows a value, the end), a string's
// body, its escapes and the surrogate pairs they make, a multi-byte
// character that a chunk's end cut, a number, a literal. Each part has the
// same shape: it is called at a byte of the chunk in one of its own states
// (the state's `at`), reads on from there, and returns a step: where it
// stopped and the state that reads on from there. feed_chunk hands the chunk
// to the part of each step's state until the chunk is read, and records the
// state in `at`; a step is the one way from one part to the next. The state
// travels in the step rather than through `at` so that the compiler sees it:
// where a part returns a constant state, the jump to the next part is direct
// and not the switch's indirect jump, which no predictor guesses well when
// every token changes the part.
//
// The machine never goes back: every byte of a chunk is looked at once (a
// skip looks at it in a vector), so a feed costs time in proportion to its
// chunk. What a string or a number holds is reported in pieces that point
// into the chunk: a run of bytes that need no decoding is one piece, its
// multi-byte characters included, ended by an escape, the closing quote, the
// chunk's end, or a multi-byte character that the chunk's end cuts (whose
// bytes wait in the state's `held` until the character is whole). No byte is
// reported, and nothing changes, for the byte that fails the parser: the
// state stays as it was before it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "json/skip.hpp"
#include "json/state.hpp"
#include "kerbrin/json_parser.hpp"
#include "kerbrin/utf8.hpp"

namespace kerbrin {
namespace json_detail {

inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned>(c) - '0' < 10u; }

inline int hex_value(unsigned char c) noexcept {
  if (static_cast<unsigned>(c) - '0' < 10u) return c - '0';
  const unsigned folded = c | 0x20u;
  if (folded - 'a' < 6u) return static_cast<int>(folded - 'a' + 10);
  return -1;
}

// What each byte after a backslash stands for: 0 for a byte that starts no
// escape, 'u' for \u (whose digits follow), else the decoded byte.
struct escape_table {
  char decoded[256] = {};
  constexpr escape_table() {
    decoded[static_cast<unsigned char>('"')] = '"';
    decoded[static_cast<unsigned char>('\\')] = '\\';
    decoded[static_cast<unsigned char>('/')] = '/';
    decoded[static_cast<unsigned char>('b')] = '\b';
    decoded[static_cast<unsigned char>('f')] = '\f';
    decoded[static_cast<unsigned char>('n')] = '\n';
    decoded[static_cast<unsigned char>('r')] = '\r';
    decoded[static_cast<unsigned char>('t')] = '\t';
    decoded[static_cast<unsigned char>('u')] = 'u';
  }
};
inline constexpr escape_table escapes{};

// The decoded bytes of the simple escapes, for pieces that point at them.
inline constexpr char simple_escape_text[] = "\"\\/\b\f\n\r\t";

inline std::string_view simple_escape_piece(char decoded) noexcept {
  for (std::size_t i = 0; i != sizeof simple_escape_text - 1; ++i) {
    if (simple_escape_text[i] == decoded) return std::string_view(simple_escape_text + i, 1);
  }
  return {};
}

inline bool is_high_surrogate(std::uint32_t code) noexcept { return code - 0xD800 < 0x400; }
inline bool is_low_surrogate(std::uint32_t code) noexcept { return code - 0xDC00 < 0x400; }
// Whether the first `read` + 1 hexadecimal digits of a \u escape, whose value
// is `prefix`, can still be those of DC00 to DFFF.
inline bool may_begin_low_surrogate(std::uint32_t prefix, unsigned read) noexcept {
  switch (read) {
    case 0:
      return prefix == 0xD;
    case 1:
      return prefix - 0xDC < 4;
    default:
      return true;
  }
}

// The multi-byte character whose lead byte is at p (a byte of 0x80 or more).
// `length` > 0: it is whole and well-formed, of that many bytes. `length` 0:
// the chunk ends inside it and its bytes so far are well-formed; the state's
// `held` has taken them. `length` < 0: the byte at p - length makes it
// ill-formed (p itself for -0x100, a lead byte that no sequence starts with).
struct utf8_step {
  int length;
};

inline utf8_step check_utf8(json_state& s, const unsigned char* p,
                            const unsigned char* end) noexcept {
  const unsigned lead = p[0];
  // C0 and C1 would only start overlong forms, F5 and above values past
  // U+10FFFF; 80 to BF continue a character and start none.
  if (lead < 0xC2 || lead > 0xF4) return {-0x100};
  const int needed = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  // The second byte's range excludes the overlong forms (E0, F0), the
  // surrogates (ED, where the input may not hold them) and values past
  // U+10FFFF (F4).
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead == 0xE0) {
    low = 0xA0;
  } else if (lead == 0xED && s.input == json_input::utf8) {
    high = 0x9F;
  } else if (lead == 0xF0) {
    low = 0x90;
  } else if (lead == 0xF4) {
    high = 0x8F;
  }
  for (int k = 1; k <= needed; ++k) {
    if (p + k == end) {
      for (int i = 0; i != k; ++i) s.held[i] = static_cast<char>(p[i]);
      s.held_count = static_cast<std::uint8_t>(k);
      s.held_needed = static_cast<std::uint8_t>(needed - k + 1);
      s.next_low = static_cast<std::uint8_t>(low);
      s.next_high = static_cast<std::uint8_t>(high);
      return {0};
    }
    const unsigned c = p[k];
    if (c < low || c > high) return {-k};
    low = 0x80;
    high = 0xBF;
  }
  return {needed + 1};
}

// Past pairs of three-byte characters from p (most of Chinese, Japanese and
// Korean), each pair checked at once: the fixed bits of its six bytes by one
// comparison, then the top ten bits of each code point (the lead's four and
// the second byte's six), which tell the overlong forms (below U+0800) and
// the surrogates (U+D800 to U+DFFF, refused in checked UTF-8) as check_utf8
// tells them by the second byte's range. Stops at the first pair that is
// not two such characters, for check_utf8 to read a character at a time and
// to say where a sequence fails. Out of line: read_string calls it only
// after a three-byte character that another character follows, with eight
// bytes at hand, which a short chunk seldom has.
[[gnu::noinline]] inline const unsigned char* pass_three_byte_pairs(
    const json_state& s, const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const bool surrogates = s.input != json_input::utf8;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    //   byte      0         1         2         3         4         5
    //   mask      11110000  11000000  11000000  11110000  11000000  11000000
    //   wanted    1110....  10......  10......  1110....  10......  10......
    if ((word & 0xC0C0F0C0C0F0ULL) != 0x8080E08080E0ULL) break;
    const auto first = static_cast<unsigned>(((word & 0x0F) << 6) | ((word >> 8) & 0x3F));
    const auto second = static_cast<unsigned>(((word >> 18) & 0x3C0) | ((word >> 32) & 0x3F));
    constexpr unsigned lowest = 0x800 >> 6;
    constexpr unsigned surrogate = 0xD800 >> 6;
    constexpr unsigned surrogate_span = 0x800 >> 6;
    if (first < lowest || second < lowest) break;
    if (!surrogates &&
        (first - surrogate < surrogate_span || second - surrogate < surrogate_span)) {
      break;
    }
    p += 6;
  }
#else
  static_cast<void>(s);
  static_cast<void>(end);
#endif
  return p;
}

// advance_position over 32 bytes or more: the line feeds found from the
// end, the characters counted by the skip's kernel. Out of line, so that the
// short path, taken at the end of nearly every chunk of a token stream, is
// inlined without this one's registers to save.
template <class skip>
[[gnu::noinline]] void advance_position_over_long(json_position& pos, const unsigned char* from,
                                                  const unsigned char* to) noexcept {
  const std::size_t length = static_cast<std::size_t>(to - from);
  const void* last_feed = ::memrchr(from, '\n', length);
  if (last_feed == nullptr) {
    pos.character += length - skip::count(from, to).continuation;
  } else {
    const auto* const line_start = static_cast<const unsigned char*>(last_feed) + 1;
    const byte_counts before = skip::count(from, line_start);
    const std::size_t before_length = static_cast<std::size_t>(line_start - from);
    pos.line += before.line_feeds;
    pos.line_start_byte = pos.byte + before_length;
    pos.line_start_character = pos.character + before_length - before.continuation;
    pos.character = pos.line_start_character + static_cast<std::size_t>(to - line_start) -
                    skip::count(line_start, to).continuation;
  }
  pos.byte += length;
}

// The `length` bytes at p, fewer than eight, as the low bytes of a word
// whose other bytes are zero: two overlapping loads of four, or for fewer
// than four the first, middle and last byte, which cover them all.
inline std::uint64_t load_short_word(const unsigned char* p, std::size_t length) noexcept {
  if (length >= 4) {
    const std::uint64_t low = load_word<std::uint32_t>(p);
    const std::uint64_t high = load_word<std::uint32_t>(p + length - 4);
    // high's first 8 - length bytes are low's again.
    return low | (high >> (8 * (8 - length)) << 32);
  }
  if (length == 0) return 0;
  const std::size_t middle = length >> 1;
  return std::uint64_t{p[0]} | std::uint64_t{p[middle]} << (8 * middle) |
         std::uint64_t{p[length - 1]} << (8 * (length - 1));
}

constexpr std::uint64_t byte_ones = 0x0101010101010101u;
constexpr std::uint64_t byte_highs = 0x8080808080808080u;

// Whether a word holds a line feed, with no branch on a byte: the bytes
// equal to '\n' are the zero bytes of x ^ 0x0A.., exactly those whose bit 7
// stays clear when the low seven bits of each are carried into it, and
// whose own bit 7 is clear. A zero byte is none.
inline bool has_line_feed(std::uint64_t x) noexcept {
  const std::uint64_t y = x ^ (byte_ones * '\n');
  return (~(((y & ~byte_highs) + ~byte_highs) | y) & byte_highs) != 0;
}

// The continuation bytes (10xxxxxx) of a word: bit 7 set and bit 6 clear,
// bit 6 shifted left landing on its own byte's bit 7. One bit a byte at
// most, which the product sums into the top byte (not every x86-64 CPU
// counts bits in one instruction).
inline std::uint64_t continuation_bytes(std::uint64_t x) noexcept {
  const std::uint64_t continuation = x & ~(x << 1) & byte_highs;
  return ((continuation >> 7) * byte_ones) >> 56;
}

// Whether a word holds a byte that a string body cannot pass over in one
// piece: a quote, a backslash, a control character or a byte of 0x80 or
// more (a string body passes over well-formed UTF-8, but checking it is left
// to the byte machine). Once the bytes of 0x80 or more are set aside, a sum
// carries out of no byte: bit 7 of a byte of x + 0x60 is clear exactly when
// the byte is below 0x20, and of y + 0x7F exactly when the byte of y is zero.
inline bool stops_string_body(std::uint64_t x) noexcept {
  const std::uint64_t low = x & ~byte_highs;
  const std::uint64_t quote = low ^ (byte_ones * '"');
  const std::uint64_t backslash = low ^ (byte_ones * '\\');
  const std::uint64_t passes =
      (low + byte_ones * 0x60) & (quote + byte_ones * 0x7F) & (backslash + byte_ones * 0x7F);
  return ((x | ~passes) & byte_highs) != 0;
}

// The `length` bytes at p, 1 to 8 of them, as one word of their own bytes,
// so that no byte outside them can answer for one: two overlapping loads of
// four, or below four the first, middle and last byte and the first again
// in the other five. A byte may be there twice, so the word says whether
// the bytes hold a kind of byte, not how many.
inline std::uint64_t word_of_bytes(const unsigned char* p, std::size_t length) noexcept {
  if (length >= 4) {
    return load_word<std::uint32_t>(p) | load_word<std::uint32_t>(p + length - 4) << 32;
  }
  const std::uint64_t head = p[0];
  return (head * byte_ones & ~std::uint64_t{0xFFFFFF}) | head | std::uint64_t{p[length >> 1]} << 8 |
         std::uint64_t{p[length - 1]} << 16;
}

// The `length` bytes at p, 1 to 16 of them, as two words of their own
// bytes: more than eight are the first and the last eight, fewer are one
// word (word_of_bytes), given twice.
inline std::uint64_t first_own_word(const unsigned char* p, std::size_t length) noexcept {
  return length > 8 ? load_word<std::uint64_t>(p) : word_of_bytes(p, length);
}
inline std::uint64_t last_own_word(const unsigned char* p, std::size_t length,
                                   std::uint64_t first) noexcept {
  return length > 8 ? load_word<std::uint64_t>(p + length - 8) : first;
}

// What a string body makes of a short chunk: it passes over the whole
// chunk, or it stops within ASCII (at a quote, a backslash or a control
// character), or the chunk holds a byte beyond ASCII.
enum class string_chunk : std::uint8_t { plain, stops, beyond_ascii };

// The kind of the `length` bytes at p, 1 to 16 of them. The two lengths are
// written apart, so that the compiler keeps one word's test for the short
// one rather than making it two words that are the same; and the test that
// a plain chunk passes comes first, the bytes beyond ASCII being told apart
// only once it has failed.
inline string_chunk string_chunk_kind(const unsigned char* p, std::size_t length) noexcept {
  if (length > 8) {
    const std::uint64_t first = load_word<std::uint64_t>(p);
    const std::uint64_t last = load_word<std::uint64_t>(p + length - 8);
    if (!stops_string_body(first) && !stops_string_body(last)) return string_chunk::plain;
    return ((first | last) & byte_highs) != 0 ? string_chunk::beyond_ascii : string_chunk::stops;
  }
  const std::uint64_t word = word_of_bytes(p, length);
  if (!stops_string_body(word)) return string_chunk::plain;
  return (word & byte_highs) != 0 ? string_chunk::beyond_ascii : string_chunk::stops;
}

// The continuation bytes among the `length` bytes, 4 to 16 of them, that
// first_own_word and last_own_word made, each byte counted once: the bytes
// that the two words hold twice are cleared from one of them. At nine or
// more they lead the last word; below, they follow the first four bytes of
// the one word.
inline std::uint64_t continuation_bytes_once(std::uint64_t first, std::uint64_t last,
                                             std::size_t length) noexcept {
  if (length > 8) {
    return continuation_bytes(first) +
           continuation_bytes(last & ~std::uint64_t{0} << (8 * (16 - length)));
  }
  const std::uint64_t twice = ((std::uint64_t{1} << (8 * (8 - length))) - 1) << 32;
  return continuation_bytes(first & ~twice);
}

// Moves `pos` over the bytes [begin, end): bytes, characters (every byte that
// is not a UTF-8 continuation byte starts one), and line feeds.
template <class skip>
inline void advance_position(json_position& pos, const char* begin, const char* end) noexcept {
  const auto* const from = reinterpret_cast<const unsigned char*>(begin);
  const auto* const to = reinterpret_cast<const unsigned char*>(end);
  const std::size_t length = static_cast<std::size_t>(to - from);
  if (length < 32) {
    // A short chunk, as a stream of tokens brings them. The vector kernels
    // count one of four bytes or more eight bytes at a time in a word, and
    // byte by byte only where a line feed moves the line (below four bytes
    // the loop costs less than making the word); the plain kernel, which
    // the others are checked against, always byte by byte.
    constexpr bool in_words =
        !std::is_same_v<skip, plain_skip> && std::endian::native == std::endian::little;
    if (in_words && length >= 4) {
      if (length <= 16) {
        // Four to sixteen bytes without a line feed, the most common chunk
        // by far, are told from one or two words that may hold a byte
        // twice: ASCII at once, text beyond it with its continuation bytes
        // counted once.
        const std::uint64_t first = first_own_word(from, length);
        const std::uint64_t last = last_own_word(from, length, first);
        if (!has_line_feed(first) && !has_line_feed(last)) {
          pos.byte += length;
          pos.character += ((first | last) & byte_highs) == 0
                               ? length
                               : length - continuation_bytes_once(first, last, length);
          return;
        }
      }
      // The words: those of eight bytes, then the rest in one.
      std::uint64_t words[4];
      std::size_t count = 0;
      const unsigned char* q = from;
      for (; to - q >= 8; q += 8) words[count++] = load_word<std::uint64_t>(q);
      if (q != to) words[count++] = load_short_word(q, static_cast<std::size_t>(to - q));
      std::uint64_t any = 0;
      bool line_feed = false;
      for (std::size_t i = 0; i != count; ++i) {
        any |= words[i];
        line_feed |= has_line_feed(words[i]);
      }
      if (!line_feed) {
        // ASCII, as most chunks are, is a character a byte.
        std::uint64_t continuation = 0;
        if ((any & byte_highs) != 0) {
          for (std::size_t i = 0; i != count; ++i) continuation += continuation_bytes(words[i]);
        }
        pos.byte += length;
        pos.character += length - continuation;
        return;
      }
    }
    // One pass, no calls, counted in a local copy. Written through `pos`
    // itself, every count would be stored and loaded again on every byte,
    // since a read through an unsigned char pointer may alias it.
    json_position at = pos;
    for (const unsigned char* q = from; q != to; ++q) {
      at.byte += 1;
      at.character += (*q & 0xC0) != 0x80;
      if (*q == '\n') {
        at.line += 1;
        at.line_start_byte = at.byte;
        at.line_start_character = at.character;
      }
    }
    pos = at;
    return;
  }
  advance_position_over_long<skip>(pos, from, to);
}

// In input taken to be well-formed, whose string bodies are passed over
// without a look at their multi-byte characters: where the run [from, end)
// that a chunk's end stops cuts a character, the start of that character,
// whose bytes the state's `held` has then taken; else end.
inline const unsigned char* cut_character(json_state& s, const unsigned char* from,
                                          const unsigned char* end) noexcept {
  if (from == end) return end;
  // An unfinished character has three bytes at most: its lead is among the
  // last three.
  const unsigned char* q = end;
  for (int k = 0; k < 3 && q != from; ++k) {
    --q;
    if ((*q & 0xC0) != 0x80) break;
  }
  if (*q < 0xC0 || check_utf8(s, q, end).length != 0) return end;
  return q;
}

// The chunk being read.
struct chunk {
  const unsigned char* begin;
  const unsigned char* end;
  bool trusted;  // input taken to be well-formed, whose characters are not checked
};

inline const char* as_char(const unsigned char* p) noexcept {
  return reinterpret_cast<const char*>(p);
}

// Where a part stopped: the next byte to read, or the chunk's end, or
// nullptr when the parser has failed; and the state that reads on.
struct step {
  const unsigned char* p;
  json_where at;
};

// Fails the parser at `at`, a byte of the chunk (or its end); the step that
// a part returns then. Out of line: the parts' loops stay short.
template <class skip>
[[gnu::cold, gnu::noinline]] step fail(json_state& s, const chunk& c, json_error error,
                                       const unsigned char* at) noexcept {
  advance_position<skip>(s.position, as_char(c.begin), as_char(at));
  s.error = error;
  s.error_position = s.position;
  return {nullptr, s.at};
}

// The consumer has refused the call made for the byte at `at`.
template <class skip>
[[gnu::cold, gnu::noinline]] step stop(json_state& s, const chunk& c,
                                       const unsigned char* at) noexcept {
  return fail<skip>(s, c, json_error::stopped_by_consumer, at);
}

// Reports a piece of the string being read; false when the consumer stops.
inline bool report_text(json_state& s, std::string_view piece) noexcept {
  if (piece.empty()) return true;
  return s.in_key ? s.consumer.key_text(piece) : s.consumer.string_text(piece);
}

inline bool report_run(json_state& s, const unsigned char* from, const unsigned char* to) noexcept {
  return report_text(s, std::string_view(as_char(from), static_cast<std::size_t>(to - from)));
}

// Reports `code`, encoded in bytes of its own.
inline bool report_code_point(json_state& s, std::uint32_t code) noexcept {
  char bytes[4];
  const char* const end = write_utf8(code, bytes);
  return report_text(s, std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
}

// The state after a value: a member or element of its container, or the
// whole text.
inline json_where after_a_value(const json_state& s) noexcept {
  return s.depth == 0 ? json_where::done : json_where::after_value;
}

// The step after a value whose last byte is just before p. A comma right
// after it (as in most compact text, and at most line ends) is read here,
// which spares the after_value part a turn of the chunk's loop.
inline step after_value_at(const json_state& s, const unsigned char* p,
                           const unsigned char* end) noexcept {
  if (s.depth != 0 && p != end && *p == ',') {
    return {p + 1, s.top_is_object() ? json_where::key : json_where::element};
  }
  return {p, after_a_value(s)};
}

// The step after a key whose closing quote is just before p: likewise a
// colon right after it is read here.
inline step after_key_at(const unsigned char* p, const unsigned char* end) noexcept {
  if (p != end && *p == ':') return {p + 1, json_where::member_value};
  return {p, json_where::colon};
}

// The part that a key's or string value's opening quote hands on to,
// defined with the strings' parts below.
template <class skip, bool key>
[[gnu::always_inline]] inline step open_string(json_state& s, const unsigned char* p,
                                               const chunk& c) noexcept;

// --- between values ---------------------------------------------------------

// Opens an array or an object at p.
template <class skip>
[[gnu::always_inline]] inline step open(json_state& s, const chunk& c, const unsigned char* p,
                                        bool object) noexcept {
  if (!s.reserve_level()) return fail<skip>(s, c, json_error::out_of_memory, p);
  if (!(object ? s.consumer.begin_object() : s.consumer.begin_array())) return stop<skip>(s, c, p);
  s.push_level(object);
  return {p + 1, object ? json_where::first_key : json_where::first_element};
}

// Closes the innermost container at p, whose closer the part that met it has
// checked: an empty array or object, or one after a value.
template <class skip>
[[gnu::always_inline]] inline step close(json_state& s, const chunk& c,
                                         const unsigned char* p) noexcept {
  if (!(s.top_is_object() ? s.consumer.end_object() : s.consumer.end_array())) {
    return stop<skip>(s, c, p);
  }
  --s.depth;
  return after_value_at(s, p + 1, c.end);
}

// The literal whose first letter is at p.
inline step begin_literal(json_state& s, const unsigned char* p, std::string_view letters,
                          json_literal value) noexcept {
  s.literal_text = letters.data();
  s.literal_length = static_cast<std::uint8_t>(letters.size());
  s.literal_value = value;
  s.literal_index = 1;
  return {p + 1, json_where::literal};
}

// A number that lies whole in the chunk, from its first byte at p: `end`
// the byte after it, `at` the number's state before that byte; or a null
// `end` when the chunk ends inside it, or its text fails before its end,
// which the number's part then reads and reports as it always has.
struct whole_number {
  const unsigned char* end;
  json_where at;
  bool integer;
};

[[gnu::always_inline]] inline const unsigned char* pass_digits(const unsigned char* p,
                                                               const unsigned char* end) noexcept {
  while (p != end && is_digit(*p)) ++p;
  return p;
}

[[gnu::always_inline]] inline whole_number read_whole_number(const unsigned char* p,
                                                             const unsigned char* end) noexcept {
  constexpr whole_number cut{nullptr, json_where::number_start, true};
  if (*p == '-' && (++p == end || !is_digit(*p))) return cut;
  // A leading zero is the whole of the integer part.
  json_where at = json_where::zero;
  if (*p == '0') {
    ++p;
  } else {
    p = pass_digits(p + 1, end);
    at = json_where::integer;
  }
  if (p == end) return cut;
  bool integer = true;
  if (*p == '.') {
    if (++p == end || !is_digit(*p)) return cut;
    p = pass_digits(p + 1, end);
    if (p == end) return cut;
    at = json_where::fraction;
    integer = false;
  }
  if ((*p | 0x20) == 'e') {
    if (++p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return cut;
    p = pass_digits(p + 1, end);
    if (p == end) return cut;
    at = json_where::exponent;
    integer = false;
  }
  return {p, at, integer};
}

// Whether `b` may follow a number: white space, or in a container a comma
// or its closing bracket.
inline bool ends_a_number(const json_state& s, unsigned char b) noexcept {
  return is_white_space(b) || (s.depth != 0 && (b == ',' || b == (s.top_is_object() ? '}' : ']')));
}

// top_value, first_element, element, member_value: a value (or, after `[`,
// the `]` of an empty array).
template <class skip>
[[gnu::always_inline]] inline step read_value(json_state& s, const unsigned char* p,
                                              const chunk& c) noexcept {
  p = skip::white_space(p, c.end);
  if (p == c.end) return {p, s.at};
  switch (*p) {
    case '"':
      return open_string<skip, false>(s, p, c);
    case '[':
      return open<skip>(s, c, p, false);
    case '{':
      return open<skip>(s, c, p, true);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (const whole_number n = read_whole_number(p, c.end); n.end != nullptr) {
        if (ends_a_number(s, *n.end)) [[likely]] {
          s.integer = n.integer;
          if (!s.consumer.whole_number(std::string_view(as_char(p),
                                                        static_cast<std::size_t>(n.end - p)),
                                       n.integer)) {
            s.at = n.at;
            return stop<skip>(s, c, n.end);
          }
          return after_value_at(s, n.end, c.end);
        }
      }
      // The number's part reads this byte too.
      if (!s.consumer.begin_number()) return stop<skip>(s, c, p);
      s.integer = true;
      return {p, json_where::number_start};
    case 't':
      return begin_literal(s, p, "true", json_literal::true_value);
    case 'f':
      return begin_literal(s, p, "false", json_literal::false_value);
    case 'n':
      return begin_literal(s, p, "null", json_literal::null_value);
    case ']':
      if (s.at == json_where::first_element) return close<skip>(s, c, p);
      break;
    default:
      break;
  }
  return fail<skip>(s, c, json_error::expected_value, p);
}

// first_key, key: a key (or, after `{`, the `}` of an empty object).
template <class skip>
[[gnu::always_inline]] inline step read_key(json_state& s, const unsigned char* p,
                                            const chunk& c) noexcept {
  p = skip::white_space(p, c.end);
  if (p == c.end) return {p, s.at};
  if (*p == '"') return open_string<skip, true>(s, p, c);
  if (*p == '}' && s.at == json_where::first_key) return close<skip>(s, c, p);
  return fail<skip>(s, c, json_error::expected_key, p);
}

template <class skip>
[[gnu::always_inline]] inline step read_colon(json_state& s, const unsigned char* p,
                                              const chunk& c) noexcept {
  p = skip::white_space(p, c.end);
  if (p == c.end) return {p, json_where::colon};
  if (*p != ':') return fail<skip>(s, c, json_error::expected_colon, p);
  return {p + 1, json_where::member_value};
}

// after_value: `,` or the closer of the container.
template <class skip>
[[gnu::always_inline]] inline step read_after_value(json_state& s, const unsigned char* p,
                                                    const chunk& c) noexcept {
  p = skip::white_space(p, c.end);
  if (p == c.end) return {p, json_where::after_value};
  const bool object = s.top_is_object();
  if (*p == ',') return {p + 1, object ? json_where::key : json_where::element};
  if (*p == (object ? '}' : ']')) return close<skip>(s, c, p);
  return fail<skip>(s, c, json_error::expected_comma_or_end, p);
}

// done: white space alone after the top-level value.
template <class skip>
[[gnu::always_inline]] inline step read_done(json_state& s, const unsigned char* p,
                                             const chunk& c) noexcept {
  p = skip::white_space(p, c.end);
  if (p != c.end) return fail<skip>(s, c, json_error::extra_data, p);
  return {p, json_where::done};
}

// --- strings ----------------------------------------------------------------

// The closing quote at p, of a key or of a string value.
template <class skip>
[[gnu::always_inline]] inline step close_string(json_state& s, const chunk& c,
                                                const unsigned char* p) noexcept {
  if (s.in_key) {
    if (!s.consumer.end_key()) return stop<skip>(s, c, p);
    return after_key_at(p + 1, c.end);
  }
  if (!s.consumer.end_string()) return stop<skip>(s, c, p);
  return after_value_at(s, p + 1, c.end);
}

// string: the body, up to a quote, a backslash, a byte that fails it, or a
// multi-byte character that the chunk's end cuts. The run of bytes that
// need no decoding is reported as one piece, from `from`.
template <class skip>
[[gnu::always_inline]] inline step read_string(json_state& s, const unsigned char* p,
                                               const chunk& c) noexcept {
  const unsigned char* const from = p;
  for (;;) {
    p = c.trusted ? skip::trusted_string_body(p, c.end) : skip::string_body(p, c.end);
    if (p == c.end) {
      const unsigned char* const cut = c.trusted ? cut_character(s, from, c.end) : c.end;
      if (!report_run(s, from, cut)) return stop<skip>(s, c, p);
      return {p, cut != c.end ? json_where::utf8_tail : json_where::string};
    }
    const unsigned char b = *p;
    if (b == '"' || b == '\\' || b < 0x20) {
      if (!report_run(s, from, p)) return stop<skip>(s, c, p);
      if (b == '"') return close_string<skip>(s, c, p);
      if (b < 0x20) return fail<skip>(s, c, json_error::control_character, p);
      return {p + 1, json_where::escape};
    }
    // A run of multi-byte characters (text in most scripts but Latin) is
    // checked a character at a time, without going back to the skip before
    // each; after a three-byte character with another character after it,
    // the pairs of three-byte characters that follow go two at a time. A
    // short chunk, which seldom holds two characters beyond ASCII in a row,
    // seldom gets that far. The pairs leave at least two bytes of the chunk
    // after them.
    utf8_step step = check_utf8(s, p, c.end);
    while (step.length > 0) {
      p += step.length;
      if (p == c.end || *p < 0x80) break;
      if (step.length == 3 && c.end - p >= 8) {
        p = pass_three_byte_pairs(s, p, c.end);
        if (*p < 0x80) break;
      }
      step = check_utf8(s, p, c.end);
    }
    if (step.length > 0) continue;
    if (!report_run(s, from, p)) return stop<skip>(s, c, p);
    if (step.length < 0) {
      return fail<skip>(s, c, json_error::invalid_utf8,
                        step.length == -0x100 ? p : p - step.length);
    }
    return {c.end, json_where::utf8_tail};  // check_utf8 has held its bytes
  }
}

// The opening quote at p of an object key (`key`) or a string value, of
// which nothing has been reported yet. Where the first run of its body ends
// at its closing quote, the whole token is reported in one call; a refusal
// leaves the parser inside the token, before that quote, as a refused
// end_key or end_string does. Otherwise the token is begun (a refusal stops
// the parser at the opening quote, in the state before it), and what ended
// the run is read as the body's part reads it: the chunk's end, an escape
// or a control character here, from the byte the look ahead stopped at. A
// multi-byte character in checked input is left to the body's part, which
// reads the run again from the first byte after the quote: that way the run
// and the characters after it stay one piece, as the part makes it, for
// the price of a second look at the run of a string that holds such
// characters.
template <class skip, bool key>
[[gnu::always_inline]] inline step open_string(json_state& s, const unsigned char* p,
                                               const chunk& c) noexcept {
  const unsigned char* const from = p + 1;
  const unsigned char* const q =
      c.trusted ? skip::trusted_string_body(from, c.end) : skip::string_body(from, c.end);
  const unsigned char b = q != c.end ? *q : 0;
  if (b == '"') {
    const std::string_view text(as_char(from), static_cast<std::size_t>(q - from));
    if (!(key ? s.consumer.whole_key(text) : s.consumer.whole_string(text))) {
      s.in_key = key;
      s.at = json_where::string;
      return stop<skip>(s, c, q);
    }
    return key ? after_key_at(q + 1, c.end) : after_value_at(s, q + 1, c.end);
  }
  if (!(key ? s.consumer.begin_key() : s.consumer.begin_string())) return stop<skip>(s, c, p);
  s.in_key = key;
  if (q == c.end) {
    const unsigned char* const cut = c.trusted ? cut_character(s, from, c.end) : c.end;
    s.at = json_where::string;
    if (!report_run(s, from, cut)) return stop<skip>(s, c, q);
    return {q, cut != c.end ? json_where::utf8_tail : json_where::string};
  }
  if (b >= 0x80) return {from, json_where::string};
  s.at = json_where::string;
  if (!report_run(s, from, q)) return stop<skip>(s, c, q);
  if (b < 0x20) return fail<skip>(s, c, json_error::control_character, q);
  return {q + 1, json_where::escape};
}

// utf8_tail: the continuation bytes of the character held, then the body.
template <class skip>
[[gnu::always_inline]] inline step read_utf8_tail(json_state& s, const unsigned char* p,
                                                  const chunk& c) noexcept {
  for (; p != c.end; ++p) {
    if (*p < s.next_low || *p > s.next_high) return fail<skip>(s, c, json_error::invalid_utf8, p);
    s.held[s.held_count++] = static_cast<char>(*p);
    s.next_low = 0x80;
    s.next_high = 0xBF;
    if (--s.held_needed == 0) {
      if (!report_text(s, std::string_view(s.held, s.held_count))) return stop<skip>(s, c, p);
      return {p + 1, json_where::string};
    }
  }
  return {p, json_where::utf8_tail};
}

// escape: the byte after a backslash.
template <class skip>
[[gnu::always_inline]] inline step read_escape(json_state& s, const unsigned char* p,
                                               const chunk& c) noexcept {
  const char decoded = escapes.decoded[*p];
  if (decoded == 0) return fail<skip>(s, c, json_error::invalid_escape, p);
  if (decoded == 'u') {
    s.code = 0;
    s.hex_count = 0;
    return {p + 1, json_where::unicode};
  }
  if (!report_text(s, simple_escape_piece(decoded))) return stop<skip>(s, c, p);
  return {p + 1, json_where::string};
}

// The fourth digit of a \u escape at p, which makes its value `code`.
template <class skip>
[[gnu::always_inline]] inline step end_unicode(json_state& s, const chunk& c,
                                               const unsigned char* p,
                                               std::uint32_t code) noexcept {
  if (s.at == json_where::low_unicode) {
    if (is_low_surrogate(code)) {
      const std::uint32_t pair = 0x10000 + ((s.high - 0xD800) << 10) + (code - 0xDC00);
      if (!report_code_point(s, pair)) return stop<skip>(s, c, p);
      return {p + 1, json_where::string};
    }
    // The high surrogate before stays alone.
    if (!report_code_point(s, s.high)) return stop<skip>(s, c, p);
  }
  if (is_high_surrogate(code)) {
    s.high = code;
    return {p + 1, json_where::low_backslash};
  }
  if (!report_code_point(s, code)) return stop<skip>(s, c, p);
  return {p + 1, json_where::string};
}

// unicode, low_unicode: the four digits of a \u escape.
template <class skip>
[[gnu::always_inline]] inline step read_unicode(json_state& s, const unsigned char* p,
                                                const chunk& c) noexcept {
  for (; p != c.end; ++p) {
    const int digit = hex_value(*p);
    if (digit < 0) return fail<skip>(s, c, json_error::invalid_unicode_escape, p);
    const std::uint32_t code = s.code << 4 | static_cast<std::uint32_t>(digit);
    if (s.at == json_where::low_unicode && !may_begin_low_surrogate(code, s.hex_count)) {
      // These digits cannot make a low half: the high surrogate before is
      // alone, and final now rather than at the escape's last digit; this
      // digit is read again as one of an escape like any other.
      if (!report_code_point(s, s.high)) return stop<skip>(s, c, p);
      return {p, json_where::unicode};
    }
    if (s.hex_count == 3) return end_unicode<skip>(s, c, p, code);
    s.code = code;
    ++s.hex_count;
  }
  return {p, s.at};
}

// low_backslash: after a high surrogate escape, a backslash may start its
// low half.
template <class skip>
[[gnu::always_inline]] inline step read_low_backslash(json_state& s, const unsigned char* p,
                                                      const chunk& c) noexcept {
  if (*p == '\\') return {p + 1, json_where::low_u};
  // A byte that no string may hold fails here, before the high surrogate is
  // shown: what was reported must be what the text before the offending
  // byte shows, and there the low half could still have come.
  if (*p < 0x20) return fail<skip>(s, c, json_error::control_character, p);
  if (!c.trusted && (*p < 0xC2 ? *p >= 0x80 : *p > 0xF4)) {
    return fail<skip>(s, c, json_error::invalid_utf8, p);
  }
  // Anything else leaves the high surrogate alone; the body reads this byte.
  if (!report_code_point(s, s.high)) return stop<skip>(s, c, p);
  return {p, json_where::string};
}

// low_u: after a high surrogate escape and a backslash, the `u` of its low
// half.
template <class skip>
[[gnu::always_inline]] inline step read_low_u(json_state& s, const unsigned char* p,
                                              const chunk& c) noexcept {
  if (*p == 'u') {
    s.code = 0;
    s.hex_count = 0;
    return {p + 1, json_where::low_unicode};
  }
  if (escapes.decoded[*p] == 0) return fail<skip>(s, c, json_error::invalid_escape, p);
  // Another escape: the high surrogate stays alone, and the escape reads
  // this byte.
  if (!report_code_point(s, s.high)) return stop<skip>(s, c, p);
  return {p, json_where::escape};
}

// --- numbers and literals ---------------------------------------------------

inline bool report_digits(json_state& s, const unsigned char* from,
                          const unsigned char* to) noexcept {
  const std::size_t length = static_cast<std::size_t>(to - from);
  return length == 0 || s.consumer.number_text(std::string_view(as_char(from), length));
}

// The byte at p cannot continue the number whose last piece starts at
// `from`: it ends the number if what comes after a value can begin with it,
// and nothing is reported for it otherwise.
template <class skip>
[[gnu::always_inline]] inline step end_number(json_state& s, const chunk& c,
                                              const unsigned char* from,
                                              const unsigned char* p) noexcept {
  const bool fits = ends_a_number(s, *p);
  if (!report_digits(s, from, p)) return stop<skip>(s, c, p);
  if (!fits) {
    return fail<skip>(s, c,
                      s.depth == 0 ? json_error::extra_data : json_error::expected_comma_or_end, p);
  }
  if (!s.consumer.end_number(s.integer)) return stop<skip>(s, c, p);
  return {p, after_a_value(s)};
}

// number_start to exponent: a byte the number's state takes moves to the
// next one (`continue`), a byte that may end the number ends it there
// (end_number), and any other fails it (`break`). The number's own states
// change from byte to byte inside this loop, in `at`; `s.at` is kept up
// with it wherever the loop leaves, since a failure leaves the parser in the
// state it had before the offending byte.
template <class skip>
[[gnu::always_inline]] inline step read_number(json_state& s, const unsigned char* p,
                                               const chunk& c) noexcept {
  const unsigned char* const from = p;
  json_where at = s.at;
  for (; p != c.end; ++p) {
    const unsigned char b = *p;
    switch (at) {
      case json_where::number_start:
        at = b == '-' ? json_where::minus : b == '0' ? json_where::zero : json_where::integer;
        continue;
      case json_where::minus:
        if (!is_digit(b)) break;
        at = b == '0' ? json_where::zero : json_where::integer;
        continue;
      case json_where::integer:
        if (is_digit(b)) {
          // The digits of a long number without a look at the state.
          while (p + 1 != c.end && is_digit(p[1])) ++p;
          continue;
        }
        [[fallthrough]];
      case json_where::zero:
        if (b == '.') {
          at = json_where::dot;
          s.integer = false;
          continue;
        }
        [[fallthrough]];
      case json_where::fraction:
        if (at == json_where::fraction && is_digit(b)) continue;
        if ((b | 0x20) != 'e') {
          s.at = at;
          return end_number<skip>(s, c, from, p);
        }
        at = json_where::exponent_mark;
        s.integer = false;
        continue;
      case json_where::dot:
        if (!is_digit(b)) break;
        at = json_where::fraction;
        continue;
      case json_where::exponent_mark:
        if (b == '+' || b == '-') {
          at = json_where::exponent_sign;
          continue;
        }
        [[fallthrough]];
      case json_where::exponent_sign:
        if (!is_digit(b)) break;
        at = json_where::exponent;
        continue;
      case json_where::exponent:
        if (is_digit(b)) continue;
        s.at = at;
        return end_number<skip>(s, c, from, p);
      default:  // read_part calls this part in a number's state alone
        __builtin_unreachable();
    }
    s.at = at;
    if (!report_digits(s, from, p)) return stop<skip>(s, c, p);
    return fail<skip>(s, c, json_error::invalid_number, p);
  }
  if (!report_digits(s, from, p)) return stop<skip>(s, c, p);
  return {p, at};
}

// literal: the letters of true, false or null after the first.
template <class skip>
[[gnu::always_inline]] inline step read_literal(json_state& s, const unsigned char* p,
                                                const chunk& c) noexcept {
  for (; p != c.end; ++p) {
    if (*p != static_cast<unsigned char>(s.literal_text[s.literal_index])) {
      return fail<skip>(s, c, json_error::invalid_literal, p);
    }
    if (s.literal_index + 1 == s.literal_length) {
      if (!s.consumer.literal(s.literal_value)) return stop<skip>(s, c, p);
      return after_value_at(s, p + 1, c.end);
    }
    ++s.literal_index;
  }
  return {p, json_where::literal};
}

// --- the chunk --------------------------------------------------------------

// The part that reads each state: `here`, which `s.at` also holds. No
// default: a state that no part reads fails the build (-Wswitch, part of
// -Wall).
template <class skip>
[[gnu::always_inline]] inline step read_part(json_state& s, step here, const chunk& c) noexcept {
  const unsigned char* const p = here.p;
  switch (here.at) {
    case json_where::top_value:
    case json_where::first_element:
    case json_where::element:
    case json_where::member_value:
      return read_value<skip>(s, p, c);
    case json_where::first_key:
    case json_where::key:
      return read_key<skip>(s, p, c);
    case json_where::colon:
      return read_colon<skip>(s, p, c);
    case json_where::after_value:
      return read_after_value<skip>(s, p, c);
    case json_where::done:
      return read_done<skip>(s, p, c);
    case json_where::string:
      return read_string<skip>(s, p, c);
    case json_where::escape:
      return read_escape<skip>(s, p, c);
    case json_where::unicode:
    case json_where::low_unicode:
      return read_unicode<skip>(s, p, c);
    case json_where::low_backslash:
      return read_low_backslash<skip>(s, p, c);
    case json_where::low_u:
      return read_low_u<skip>(s, p, c);
    case json_where::utf8_tail:
      return read_utf8_tail<skip>(s, p, c);
    case json_where::number_start:
    case json_where::minus:
    case json_where::zero:
    case json_where::integer:
    case json_where::dot:
    case json_where::fraction:
    case json_where::exponent_mark:
    case json_where::exponent_sign:
    case json_where::exponent:
      return read_number<skip>(s, p, c);
    case json_where::literal:
      return read_literal<skip>(s, p, c);
  }
  __builtin_unreachable();
}

// A stream's short chunk lies inside a string more often than not. When it
// holds nothing but ASCII that the body passes over, it is one piece of the
// string, one character a byte and no line feed among them, read here
// without the kernel's machine: ok when the chunk [begin, end) was such,
// failed when the consumer refused its piece (the parser then stops at the
// chunk's end, as the machine stops it there). Any other chunk goes on to
// the kernel, called last.
//
// Text in most scripts but Latin fails the test on nearly every chunk, so a
// chunk beyond ASCII pauses it: the next short chunks inside a string go
// straight to the kernel, 1, then 3, 7 and at most 15 of them while such
// chunks keep coming, and the first chunk read here again ends the run.
// English with an accent now and then loses a chunk's fast read per accent;
// a text of accents pays the test on one chunk in sixteen.
//
// The caller has seen that the parser is inside a string, that the chunk
// holds 1 to 16 bytes and that no pause is running.
inline json_status read_short_string_chunk(json_state& s, const char* begin,
                                           const char* end) noexcept {
  const std::size_t length = static_cast<std::size_t>(end - begin);
  const string_chunk kind =
      string_chunk_kind(reinterpret_cast<const unsigned char*>(begin), length);
  if (kind != string_chunk::plain) {
    if (kind == string_chunk::beyond_ascii) {
      const unsigned run = 2u * s.short_run + 1;
      s.short_run = static_cast<std::uint8_t>(run < 15 ? run : 15);
      s.short_pause = s.short_run;
    }
    return s.feed(s, begin, end);
  }
  s.short_run = 0;
  if (!report_text(s, std::string_view(begin, length))) {
    const chunk c{reinterpret_cast<const unsigned char*>(begin),
                  reinterpret_cast<const unsigned char*>(end),
                  s.input == json_input::utf8_with_surrogates};
    stop<plain_skip>(s, c, c.end);
    return json_status::failed;
  }
  s.position.byte += length;
  s.position.character += length;
  return json_status::ok;
}

// Reads the chunk [begin, end) into `s`. See json_feed_function.
template <class skip>
json_status feed_chunk(json_state& s, const char* const begin, const char* const end) noexcept {
  const chunk c{reinterpret_cast<const unsigned char*>(begin),
                reinterpret_cast<const unsigned char*>(end),
                s.input == json_input::utf8_with_surrogates};
  step next{c.begin, s.at};
  while (next.p != c.end) {
    next = read_part<skip>(s, next, c);
    if (next.p == nullptr) return json_status::failed;
    s.at = next.at;
  }
  advance_position<skip>(s.position, begin, end);
  return json_status::ok;
}

}  // namespace json_detail
}  // namespace kerbrin
