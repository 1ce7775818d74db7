// A consumer of the JSON parser that writes what it is told as text, for the
// tests and the fuzzers: two runs reported the same when their logs are
// equal, however their pieces of text were cut.
//
// Every report is one short word in `log`, after a space: `[` `]` `{` `}`,
// k"key", s"string", n<digits>i or n<digits>f (an integer or not; the
// letter comes with end_number), true, false, null. Text is written as it
// arrives, so pieces merge by themselves; `"`, `\` and control characters are
// written as \" \\ \xNN. A piece that is empty or that ends inside a
// character is a fault, kept in `faults`. A key, string or number reported
// whole in one call is logged (and counted, and refused) as the begin, piece
// and end calls that the consumer's default makes of it, and counted in
// `whole_tokens`, so that a log does not depend on which tokens came whole.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kerbrin/json_parser.hpp"

namespace kerbrin {

inline std::optional<std::size_t> utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF5) return 4;
  return std::nullopt;
}

// Whether `piece` is whole characters: lead bytes followed by as many
// continuation bytes as they call for (a surrogate's three-byte form
// included, since escapes give them).
inline bool whole_characters(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    const std::optional<std::size_t> length =
        utf8_sequence_length(static_cast<unsigned char>(piece[i]));
    if (!length || i + *length > piece.size()) return false;
    for (std::size_t k = 1; k < *length; ++k) {
      if ((static_cast<unsigned char>(piece[i + k]) & 0xC0) != 0x80) return false;
    }
    i += *length;
  }
  return true;
}

class json_event_log final : public kerbrin::json_consumer {
 public:
  std::string log;
  std::vector<std::string> faults;
  std::size_t calls = 0;
  // The call (counted from 0) that returns false, if any.
  std::optional<std::size_t> refuse_call;
  std::size_t whole_tokens = 0;

  bool begin_array() override { return word(" ["); }
  bool end_array() override { return word(" ]"); }
  bool begin_object() override { return word(" {"); }
  bool end_object() override { return word(" }"); }
  bool begin_key() override { return word(" k\""); }
  bool key_text(std::string_view utf8) override { return text(utf8); }
  bool end_key() override { return word("\""); }
  bool begin_string() override { return word(" s\""); }
  bool string_text(std::string_view utf8) override { return text(utf8); }
  bool end_string() override { return word("\""); }
  bool begin_number() override { return word(" n"); }
  bool number_text(std::string_view ascii) override { return text(ascii); }
  bool end_number(bool integer) override { return word(integer ? "i" : "f"); }
  bool whole_key(std::string_view utf8) override {
    ++whole_tokens;
    return json_consumer::whole_key(utf8);
  }
  bool whole_string(std::string_view utf8) override {
    ++whole_tokens;
    return json_consumer::whole_string(utf8);
  }
  bool whole_number(std::string_view ascii, bool integer) override {
    ++whole_tokens;
    return json_consumer::whole_number(ascii, integer);
  }
  bool literal(kerbrin::json_literal value) override {
    switch (value) {
      case kerbrin::json_literal::true_value:
        return word(" true");
      case kerbrin::json_literal::false_value:
        return word(" false");
      case kerbrin::json_literal::null_value:
        return word(" null");
    }
    return word(" ?");
  }

 private:
  bool go_on() {
    const std::size_t call = calls++;
    return !(refuse_call && call == *refuse_call);
  }
  bool word(std::string_view w) {
    if (!go_on()) return false;
    log += w;
    return true;
  }
  bool text(std::string_view piece) {
    if (!go_on()) return false;
    if (piece.empty() || !whole_characters(piece)) faults.push_back(std::string(piece));
    for (const char c : piece) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        log += '\\';
        log += c;
      } else if (u < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        log += "\\x";
        log += hex[u >> 4];
        log += hex[u & 15];
      } else {
        log += c;
      }
    }
    return true;
  }
};

}  // namespace kerbrin
