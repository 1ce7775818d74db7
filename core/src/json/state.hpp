// What a json_parser carries from one chunk to the next, shared by the
// parser's own methods (json/parser.cpp) and the byte machine that reads a
// chunk (json/machine.hpp). Nothing here holds text that was fed: a chunk is
// read in place, and only an escape or a multi-byte character cut by the end
// of a chunk leaves a few bytes behind, in `held`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerbrin/json_kernels.hpp"
#include "kerbrin/json_parser.hpp"

namespace kerbrin {

// Where the parser is in the grammar: the states from top_value to done wait
// for a token and skip white space, the others are inside one. What a state
// says of the text (json_in_string, json_number_can_end) and which part of
// the byte machine reads it (read_part in json/machine.hpp) are stated for
// each state, so that the order of the names decides nothing.
enum class json_where : std::uint8_t {
  top_value,      // before the top-level value
  first_element,  // after `[`: a value or `]`
  element,        // after `,` in an array: a value
  first_key,      // after `{`: a key or `}`
  key,            // after `,` in an object: a key
  colon,          // after a key
  member_value,   // after `:`: a value
  after_value,    // after an element or a member: `,` or the container's closer
  done,           // after the top-level value: white space only
  string,         // in the body of a key or a string value
  escape,         // after a backslash
  unicode,        // in the hexadecimal digits of \u (hex_count of them so far)
  low_backslash,  // after a high surrogate escape: a backslash may start its low half
  low_u,          // after a high surrogate escape and a backslash
  low_unicode,    // in the digits of the \u that may be the low half
  utf8_tail,      // in a multi-byte character that a chunk's end cut
  number_start,   // at the first byte of a number, `-` or a digit
  minus,          // after the sign
  zero,           // after a leading 0
  integer,        // in the digits of the integer part, 1-9 first
  dot,            // after `.`
  fraction,       // in the fraction's digits
  exponent_mark,  // after `e` or `E`
  exponent_sign,  // after the exponent's sign
  exponent,       // in the exponent's digits
  literal,        // in true, false or null, literal_index letters read
};

// What each state says of the text read so far, stated for every state: no
// default, so that a new state must say it, or the build fails (-Wswitch,
// part of -Wall).
//
// Whether the text ends inside a string (a key or a value), which the
// closing string then begins by closing.
constexpr bool json_in_string(json_where at) noexcept {
  switch (at) {
    case json_where::string:
    case json_where::escape:
    case json_where::unicode:
    case json_where::low_backslash:
    case json_where::low_u:
    case json_where::low_unicode:
    case json_where::utf8_tail:
      return true;
    case json_where::top_value:
    case json_where::first_element:
    case json_where::element:
    case json_where::first_key:
    case json_where::key:
    case json_where::colon:
    case json_where::member_value:
    case json_where::after_value:
    case json_where::done:
    case json_where::number_start:
    case json_where::minus:
    case json_where::zero:
    case json_where::integer:
    case json_where::dot:
    case json_where::fraction:
    case json_where::exponent_mark:
    case json_where::exponent_sign:
    case json_where::exponent:
    case json_where::literal:
      return false;
  }
  return false;
}

// Whether the number being read is whole if the text stops here (at
// finish(), for a top-level number).
constexpr bool json_number_can_end(json_where at) noexcept {
  switch (at) {
    case json_where::zero:
    case json_where::integer:
    case json_where::fraction:
    case json_where::exponent:
      return true;
    case json_where::number_start:
    case json_where::minus:
    case json_where::dot:
    case json_where::exponent_mark:
    case json_where::exponent_sign:
    case json_where::top_value:
    case json_where::first_element:
    case json_where::element:
    case json_where::first_key:
    case json_where::key:
    case json_where::colon:
    case json_where::member_value:
    case json_where::after_value:
    case json_where::done:
    case json_where::string:
    case json_where::escape:
    case json_where::unicode:
    case json_where::low_backslash:
    case json_where::low_u:
    case json_where::low_unicode:
    case json_where::utf8_tail:
    case json_where::literal:
      return false;
  }
  return false;
}

struct json_state {
  json_state(json_consumer& c, json_input in, json_feed_function f) noexcept
      : consumer(c), feed(f), input(in) {}
  json_state(const json_state&) = delete;
  json_state& operator=(const json_state&) = delete;
  ~json_state();

  json_consumer& consumer;
  json_feed_function feed;  // the kernel that reads chunks
  json_input input;
  // Short chunks inside a string are read without the kernel (all but the
  // plain kernel's parsers), unless a chunk beyond ASCII has paused that
  // test for the next `short_pause` of them; `short_run` is the length of
  // the last pause, which grows while such chunks keep coming.
  bool short_strings = false;
  std::uint8_t short_pause = 0;
  std::uint8_t short_run = 0;

  // Never back to top_value once it has left it: that is, once a byte
  // other than white space has been accepted.
  json_where at = json_where::top_value;
  bool in_key = false;    // the string being read is an object key
  bool integer = true;    // the number being read has no fraction or exponent so far
  bool finished = false;  // finish() has succeeded
  json_error error = json_error::none;

  std::uint8_t hex_count = 0;  // digits of the \u escape read so far
  std::uint32_t code = 0;      // their value
  std::uint32_t high = 0;      // the high surrogate escape waiting for its low half

  // A multi-byte character cut by the end of a chunk: its bytes so far, how
  // many continuation bytes it still needs, and the range the next one must
  // lie in (narrower than 80..BF only right after the lead byte).
  char held[4] = {};
  std::uint8_t held_count = 0;
  std::uint8_t held_needed = 0;
  std::uint8_t next_low = 0x80;
  std::uint8_t next_high = 0xBF;

  // The literal being read: its letters, their number, and how many have
  // arrived.
  const char* literal_text = nullptr;
  std::uint8_t literal_length = 0;
  std::uint8_t literal_index = 0;
  json_literal literal_value = json_literal::null_value;

  // Just past the last byte read; on failure, the failure's place.
  json_position position;
  json_position error_position;

  // The open containers, one bit per level, set for an object: level k is
  // bit k % 64 of levels[k / 64]. The first 256 levels live here, so that a
  // shallow text allocates nothing beyond the state; deeper ones move the
  // bits to the heap.
  static constexpr std::size_t inline_words = 4;
  std::uint64_t* levels = inline_levels;
  std::size_t level_words = inline_words;
  std::size_t depth = 0;
  std::uint64_t inline_levels[inline_words] = {};

  bool is_object(std::size_t level) const noexcept {
    return ((levels[level / 64] >> (level % 64)) & 1) != 0;
  }
  bool top_is_object() const noexcept { return is_object(depth - 1); }
  // Makes room for one more level; false when the memory is refused.
  bool reserve_level() noexcept {
    if (depth < level_words * 64) [[likely]]
      return true;
    return grow_levels();
  }
  // Only after reserve_level.
  void push_level(bool object) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    std::uint64_t& word = levels[depth / 64];
    word = object ? (word | bit) : (word & ~bit);
    ++depth;
  }
  bool grow_levels() noexcept;

  bool in_string() const noexcept { return json_in_string(at); }
};

}  // namespace kerbrin
