// The byte machine that reads one chunk into a json_state: the grammar, the
// reports to the consumer, and the checks of strings, numbers and UTF-8.
// Written once over a `skip` type that finds, from a pointer, the next byte
// that matters in a string body and the next byte that is not white space
// (json/skip.hpp); each kernel of json/parser.cpp instantiates it with its
// own.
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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/skip.hpp"
#include "json/state.hpp"
#include "kerbrin/json_parser.hpp"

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

// The UTF-8 form of `code` (below 0x110000) into `out`; its length. A
// surrogate gets its three-byte form.
inline std::size_t encode_utf8(std::uint32_t code, char* out) noexcept {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

inline bool is_high_surrogate(std::uint32_t code) noexcept { return code - 0xD800 < 0x400; }
inline bool is_low_surrogate(std::uint32_t code) noexcept { return code - 0xDC00 < 0x400; }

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

// Moves `pos` over the bytes [begin, end): bytes, characters (every byte that
// is not a UTF-8 continuation byte starts one), and line feeds.
template <class skip>
void advance_position(json_position& pos, const char* begin, const char* end) noexcept {
  const auto* const from = reinterpret_cast<const unsigned char*>(begin);
  const auto* const to = reinterpret_cast<const unsigned char*>(end);
  const std::size_t length = static_cast<std::size_t>(to - from);
  if (length < 32) {
    // A short chunk, as a stream of tokens brings them: one pass, no calls.
    for (const unsigned char* q = from; q != to; ++q) {
      pos.byte += 1;
      pos.character += (*q & 0xC0) != 0x80;
      if (*q == '\n') {
        pos.line += 1;
        pos.line_start_byte = pos.byte;
        pos.line_start_character = pos.character;
      }
    }
    return;
  }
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

// Fails the parser at `at`, a byte of the chunk that starts at `begin` (or
// its end), and returns false.
template <class skip>
bool fail_at(json_state& s, json_error error, const char* begin, const char* at) noexcept {
  advance_position<skip>(s.position, begin, at);
  s.error = error;
  s.error_position = s.position;
  return false;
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

// Reads the chunk [begin, end) into `s`. See json_feed_function.
template <class skip>
bool feed_chunk(json_state& s, const char* const chunk_begin,
                const char* const chunk_end) noexcept {
  json_consumer& out = s.consumer;
  const auto* const begin = reinterpret_cast<const unsigned char*>(chunk_begin);
  const auto* const end = reinterpret_cast<const unsigned char*>(chunk_end);
  const unsigned char* p = begin;
  // Input taken to be well-formed: its characters are not checked.
  const bool trusted = s.input == json_input::utf8_with_surrogates;

  const auto as_char = [](const unsigned char* q) { return reinterpret_cast<const char*>(q); };
  const auto fail = [&](json_error error, const unsigned char* at) {
    return fail_at<skip>(s, error, chunk_begin, as_char(at));
  };
  const auto stop = [&](const unsigned char* at) {
    return fail_at<skip>(s, json_error::stopped_by_consumer, chunk_begin, as_char(at));
  };
  // Reports a piece of the string being read; false when the consumer
  // stops.
  const auto text = [&](std::string_view piece) {
    if (piece.empty()) return true;
    return s.in_key ? out.key_text(piece) : out.string_text(piece);
  };
  const auto run = [&](const unsigned char* from, const unsigned char* to) {
    return text(std::string_view(as_char(from), static_cast<std::size_t>(to - from)));
  };
  // Reports `code`, encoded in bytes of its own.
  const auto code_point = [&](std::uint32_t code) {
    char bytes[4];
    const std::size_t length = encode_utf8(code, bytes);
    return text(std::string_view(bytes, length));
  };
  // Opens an array or an object at p.
  const auto open = [&](bool object, const unsigned char* at) {
    if (!s.reserve_level()) return fail(json_error::out_of_memory, at);
    if (!(object ? out.begin_object() : out.begin_array())) return stop(at);
    s.push_level(object);
    s.at = object ? json_where::first_key : json_where::first_element;
    return true;
  };

  // Each state's code is a case of the switch, which a chunk enters by the
  // state it starts in, and also a label: within a chunk, a transition jumps
  // straight to the next state's code rather than back through the switch,
  // whose one indirect jump per token is hard to predict. Code reached by a
  // jump records its state first (a shared label's state is recorded by
  // whoever jumps to it), so that the state is right wherever the chunk
  // ends or the parser fails.
  while (p != end) {
    switch (s.at) {
      case json_where::top_value:
      case json_where::first_element:
      case json_where::element:
      case json_where::member_value:
      value:
        p = skip::white_space(p, end);
        if (p == end) goto chunk_end;
        switch (*p) {
          case '"':
            if (!out.begin_string()) return stop(p);
            s.in_key = false;
            ++p;
            goto string;
          case '[':
            if (!open(false, p)) return false;
            ++p;
            goto value;
          case '{':
            if (!open(true, p)) return false;
            ++p;
            goto key;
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
            // The number's code reads this byte too.
            if (!out.begin_number()) return stop(p);
            s.integer = true;
            s.at = json_where::number_start;
            goto number;
          case 't':
            s.literal_text = "true";
            s.literal_length = 4;
            s.literal_value = json_literal::true_value;
            break;
          case 'f':
            s.literal_text = "false";
            s.literal_length = 5;
            s.literal_value = json_literal::false_value;
            break;
          case 'n':
            s.literal_text = "null";
            s.literal_length = 4;
            s.literal_value = json_literal::null_value;
            break;
          case ']':
            if (s.at == json_where::first_element) goto close_container;
            [[fallthrough]];
          default:
            return fail(json_error::expected_value, p);
        }
        s.literal_index = 1;
        ++p;
        goto literal;

      case json_where::first_key:
      case json_where::key:
      key:
        p = skip::white_space(p, end);
        if (p == end) goto chunk_end;
        if (*p == '"') {
          if (!out.begin_key()) return stop(p);
          s.in_key = true;
          ++p;
          goto string;
        }
        if (*p == '}' && s.at == json_where::first_key) goto close_container;
        return fail(json_error::expected_key, p);

      case json_where::colon:
      colon:
        s.at = json_where::colon;
        p = skip::white_space(p, end);
        if (p == end) goto chunk_end;
        if (*p != ':') return fail(json_error::expected_colon, p);
        s.at = json_where::member_value;
        ++p;
        goto value;

      case json_where::after_value:
      after_value : {
        s.at = json_where::after_value;
        p = skip::white_space(p, end);
        if (p == end) goto chunk_end;
        const bool object = s.top_is_object();
        if (*p == ',') {
          ++p;
          if (object) {
            s.at = json_where::key;
            goto key;
          }
          s.at = json_where::element;
          goto value;
        }
        if (*p == (object ? '}' : ']')) goto close_container;
        return fail(json_error::expected_comma_or_end, p);
      }

      case json_where::done:
      done:
        s.at = json_where::done;
        p = skip::white_space(p, end);
        if (p != end) return fail(json_error::extra_data, p);
        goto chunk_end;

      case json_where::string:
      string : {
        s.at = json_where::string;
        const unsigned char* from = p;
        for (;;) {
          p = trusted ? skip::trusted_string_body(p, end) : skip::string_body(p, end);
          if (p == end) {
            const unsigned char* const cut = trusted ? cut_character(s, from, end) : end;
            if (!run(from, cut)) return stop(p);
            if (cut != end) s.at = json_where::utf8_tail;
            goto chunk_end;
          }
          const unsigned char c = *p;
          if (c == '"') {
            if (!run(from, p)) return stop(p);
            if (s.in_key) {
              if (!out.end_key()) return stop(p);
              ++p;
              goto colon;
            }
            if (!out.end_string()) return stop(p);
            ++p;
            goto value_ended;
          }
          if (c == '\\') {
            if (!run(from, p)) return stop(p);
            ++p;
            goto escape;
          }
          if (c < 0x20) {
            if (!run(from, p)) return stop(p);
            return fail(json_error::control_character, p);
          }
          // A run of multi-byte characters (text in most scripts but Latin)
          // is checked a character at a time, without going back to the
          // skip before each.
          utf8_step step = check_utf8(s, p, end);
          while (step.length > 0) {
            p += step.length;
            if (p == end || *p < 0x80) break;
            step = check_utf8(s, p, end);
          }
          if (step.length > 0) continue;
          if (!run(from, p)) return stop(p);
          if (step.length == 0) {
            s.at = json_where::utf8_tail;
            p = end;
            goto chunk_end;
          }
          return fail(json_error::invalid_utf8, step.length == -0x100 ? p : p - step.length);
        }
      }

      case json_where::escape:
      escape : {
        s.at = json_where::escape;
        if (p == end) goto chunk_end;
        const char decoded = escapes.decoded[*p];
        if (decoded == 0) return fail(json_error::invalid_escape, p);
        if (*p == 'u') {
          s.code = 0;
          s.hex_count = 0;
          s.at = json_where::unicode;
          ++p;
          break;
        }
        if (!text(simple_escape_piece(decoded))) return stop(p);
        ++p;
        goto string;
      }

      case json_where::unicode:
      case json_where::low_unicode: {
        const int digit = hex_value(*p);
        if (digit < 0) return fail(json_error::invalid_unicode_escape, p);
        const std::uint32_t code = s.code << 4 | static_cast<std::uint32_t>(digit);
        if (s.hex_count != 3) {
          s.code = code;
          ++s.hex_count;
          ++p;
          break;
        }
        if (s.at == json_where::low_unicode) {
          if (is_low_surrogate(code)) {
            if (!code_point(0x10000 + ((s.high - 0xD800) << 10) + (code - 0xDC00))) return stop(p);
            ++p;
            goto string;
          }
          // The high surrogate before stays alone.
          if (!code_point(s.high)) return stop(p);
        }
        if (is_high_surrogate(code)) {
          s.high = code;
          s.at = json_where::low_backslash;
          ++p;
          break;
        }
        if (!code_point(code)) return stop(p);
        ++p;
        goto string;
      }

      case json_where::low_backslash:
        if (*p == '\\') {
          s.at = json_where::low_u;
          ++p;
          break;
        }
        // A byte that no string may hold fails here, before the high
        // surrogate is shown: what was reported must be what the text
        // before the offending byte shows, and there the low half could
        // still have come.
        if (*p < 0x20) return fail(json_error::control_character, p);
        if (!trusted && (*p < 0xC2 ? *p >= 0x80 : *p > 0xF4)) {
          return fail(json_error::invalid_utf8, p);
        }
        // Anything else leaves the high surrogate alone; the string reads
        // this byte.
        if (!code_point(s.high)) return stop(p);
        goto string;

      case json_where::low_u:
        if (*p == 'u') {
          s.code = 0;
          s.hex_count = 0;
          s.at = json_where::low_unicode;
          ++p;
          break;
        }
        if (escapes.decoded[*p] == 0) return fail(json_error::invalid_escape, p);
        // Another escape: the high surrogate stays alone, and the escape
        // reads this byte.
        if (!code_point(s.high)) return stop(p);
        goto escape;

      case json_where::utf8_tail:
        if (*p < s.next_low || *p > s.next_high) return fail(json_error::invalid_utf8, p);
        s.held[s.held_count++] = static_cast<char>(*p);
        s.next_low = 0x80;
        s.next_high = 0xBF;
        if (--s.held_needed == 0) {
          if (!text(std::string_view(s.held, s.held_count))) return stop(p);
          ++p;
          goto string;
        }
        ++p;
        break;

      case json_where::number_start:
      case json_where::minus:
      case json_where::zero:
      case json_where::integer:
      case json_where::dot:
      case json_where::fraction:
      case json_where::exponent_mark:
      case json_where::exponent_sign:
      case json_where::exponent:
      number : {
        const unsigned char* from = p;
        json_where at = s.at;
        bool ended = false;
        bool invalid = false;
        while (p != end && !ended && !invalid) {
          const unsigned char c = *p;
          switch (at) {
            case json_where::number_start:
              at = c == '-' ? json_where::minus : c == '0' ? json_where::zero : json_where::integer;
              break;
            case json_where::minus:
              if (c == '0') {
                at = json_where::zero;
              } else if (is_digit(c)) {
                at = json_where::integer;
              } else {
                invalid = true;
              }
              break;
            case json_where::integer:
              if (is_digit(c)) {
                // The digits of a long number without a look at the state.
                while (p + 1 != end && is_digit(p[1])) ++p;
                break;
              }
              [[fallthrough]];
            case json_where::zero:
              if (c == '.') {
                at = json_where::dot;
                s.integer = false;
              } else if ((c | 0x20) == 'e') {
                at = json_where::exponent_mark;
                s.integer = false;
              } else {
                ended = true;
              }
              break;
            case json_where::dot:
              if (is_digit(c)) {
                at = json_where::fraction;
              } else {
                invalid = true;
              }
              break;
            case json_where::fraction:
              if (is_digit(c)) break;
              if ((c | 0x20) == 'e') {
                at = json_where::exponent_mark;
              } else {
                ended = true;
              }
              break;
            case json_where::exponent_mark:
              if (c == '+' || c == '-') {
                at = json_where::exponent_sign;
              } else if (is_digit(c)) {
                at = json_where::exponent;
              } else {
                invalid = true;
              }
              break;
            case json_where::exponent_sign:
            case json_where::exponent:
              if (is_digit(c)) {
                at = json_where::exponent;
              } else if (at == json_where::exponent) {
                ended = true;
              } else {
                invalid = true;
              }
              break;
            default:
              break;
          }
          if (!ended && !invalid) ++p;
        }
        s.at = at;
        const auto digits = [&]() {
          const std::size_t length = static_cast<std::size_t>(p - from);
          return length == 0 || out.number_text(std::string_view(as_char(from), length));
        };
        if (invalid) {
          if (!digits()) return stop(p);
          return fail(json_error::invalid_number, p);
        }
        if (!ended) {
          if (!digits()) return stop(p);
          goto chunk_end;
        }
        // A byte that cannot continue the number ends it, if what comes
        // after a value can begin with it; nothing is reported for it
        // otherwise.
        const unsigned char c = *p;
        bool fits = is_white_space(c);
        if (s.depth != 0 && !fits) fits = c == ',' || c == (s.top_is_object() ? '}' : ']');
        if (!digits()) return stop(p);
        if (!fits) {
          return fail(s.depth == 0 ? json_error::extra_data : json_error::expected_comma_or_end, p);
        }
        if (!out.end_number(s.integer)) return stop(p);
        goto value_ended;
      }

      case json_where::literal:
      literal:
        s.at = json_where::literal;
        for (; p != end; ++p) {
          if (*p != static_cast<unsigned char>(s.literal_text[s.literal_index])) {
            return fail(json_error::invalid_literal, p);
          }
          if (s.literal_index + 1 == s.literal_length) {
            if (!out.literal(s.literal_value)) return stop(p);
            ++p;
            goto value_ended;
          }
          ++s.literal_index;
        }
        goto chunk_end;
    }
    continue;

  close_container:
    // p holds the closer of the innermost container, which the state that
    // met it has checked: an empty array or object, or one after a value.
    if (!(s.top_is_object() ? out.end_object() : out.end_array())) return stop(p);
    --s.depth;
    ++p;

  value_ended:
    // A value has ended: a member or element of its container, or the whole
    // text.
    if (s.depth == 0) goto done;
    goto after_value;
  }
chunk_end:
  advance_position<skip>(s.position, chunk_begin, chunk_end);
  return true;
}

}  // namespace json_detail
}  // namespace kerbrin
