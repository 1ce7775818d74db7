// An incremental JSON parser: fed a JSON text in chunks split anywhere (a
// multi-byte character included), it checks the whole RFC 8259 grammar and
// reports what it finds to a consumer as it arrives, so that a program can
// build its own value, or show one, while the text is still coming.
//
//   struct printer final : kerbrin::json_consumer { ... };
//   printer out;
//   kerbrin::json_parser parser(out);
//   parser.feed(R"({"a": [1, "b)");   // begin_object, key "a", begin_array,
//                                    // number "1" ended, begin_string, text "b"
//   parser.feed(R"(c"]})");           // text "c", end_string, end_array, end_object
//   parser.finish();                 // json_status::ok
//
// Each feed costs time proportional to its chunk; nothing that an earlier
// chunk held is read again, and no copy of the text is kept. Besides what the
// consumer keeps, the parser's state is proportional to the nesting depth:
// there is no recursion, so depth is limited only by memory.
//
// On the first byte that no continuation can make valid, the parser stops and
// reports that byte's position; from then on it stays failed. A parser reads
// one JSON text: one value with white space around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kerbrin {

// What the bytes fed to a parser hold.
enum class json_input : std::uint8_t {
  // UTF-8, checked byte by byte: an ill-formed sequence (an overlong form, a
  // surrogate, a code point above U+10FFFF, a stray or missing continuation
  // byte) is an error at the first byte that makes it so.
  utf8,
  // The UTF-8 form of a text that may hold lone surrogates (a Python `str`
  // encoded with surrogatepass): U+D800 to U+DFFF encoded as three bytes are
  // accepted inside strings, each as one character. The bytes are otherwise
  // taken to be well-formed, and are not checked: for an ill-formed
  // sequence inside a string, the text reported is left open.
  utf8_with_surrogates,
};

enum class json_literal : std::uint8_t { false_value, null_value, true_value };

// Why a text is not JSON, for the error message.
enum class json_error : std::uint8_t {
  none,
  expected_value,          // a byte that cannot begin a value
  expected_comma_or_end,   // after an array element or object member
  expected_colon,          // after an object key
  expected_key,            // where an object key must begin (after `{` or `,`)
  invalid_literal,         // a byte that does not continue true, false or null
  invalid_number,          // a byte that does not continue the number
  invalid_escape,          // a backslash followed by what no escape starts with
  invalid_unicode_escape,  // \u not followed by four hexadecimal digits
  control_character,       // U+0000 to U+001F inside a string
  invalid_utf8,            // an ill-formed UTF-8 sequence
  extra_data,              // a byte after the complete top-level value
  unexpected_end,          // finish() before the text is complete
  stopped_by_consumer,     // a consumer method returned false
  out_of_memory,           // the parser's own stack could not grow
};

// A place in the stream, counted from its first byte. Characters are code
// points (a surrogate encoded as three bytes counts as one); lines are
// counted by U+000A alone, as json.JSONDecodeError counts them.
struct json_position {
  std::uint64_t byte = 0;
  std::uint64_t character = 0;
  std::uint64_t line = 1;                  // 1 + the line feeds before this place
  std::uint64_t line_start_byte = 0;       // just past the last line feed before it, or 0
  std::uint64_t line_start_character = 0;  // the same, in characters
};

enum class json_status : std::uint8_t {
  ok,      // everything fed so far is a prefix of a JSON text
  failed,  // error() and error_position() say why and where
};

// Receives what the parser finds, in text order. Every method returns true to
// go on; false stops the parser at once (status failed, error
// stopped_by_consumer, at the byte that caused the call; for the piece of
// text that a chunk's end cuts off, or the end of a number at finish(), at
// the end of the stream so far), which lets a consumer that cannot keep what
// it was given (out of memory, a number too long for its owner) end the parse
// without an exception. A method must not throw: feed and finish are
// noexcept, so an exception from the consumer ends the process.
//
// Text arrives decoded: escapes are replaced by the characters they stand
// for; a valid surrogate pair of escapes is one four-byte character; a lone
// surrogate (from an escape, or in utf8_with_surrogates input) is its
// three-byte form. A piece never ends inside a character or inside an
// escape: `\`, `\u12` or a high surrogate escape still waiting for its low
// half are held back until they have fully arrived; a high surrogate escape
// has, as a lone surrogate, once what follows it can no longer be its low half
// (`\u0`, `\ud8` do that at their digit). Pieces are never empty.
//
// A key or string value that lies whole in one chunk and needs no decoding
// (no escape in it; in json_input::utf8, no multi-byte character either,
// since those are checked on the way) comes in one call instead: whole_key
// or whole_string, made at its closing quote. Their defaults make the begin,
// piece and end calls they stand for, so that a consumer that keeps them
// sees what it always has (no piece for an empty text); one that overrides
// them is spared the calls in the common case. A key or string that the
// chunk's end cuts, that holds an escape or such a character, or that fails
// comes as begin, pieces and end, as described below. A refusal of the one
// call stops the parser at the closing quote, inside the token: for a
// consumer that keeps the defaults, a refused begin_key or begin_string of
// such a token stops it there, not at the opening quote. Likewise a number
// whose text and the byte that ends it lie in one chunk comes in one call,
// whole_number, made at that byte, where a refusal of it (or of any call its
// default makes) stops the parser; one that the chunk's end cuts, or that
// fails, comes as begin, pieces and end.
class json_consumer {
 public:
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  // An object key: begin_key, key_text for each piece, end_key at its
  // closing quote.
  virtual bool begin_key() = 0;
  virtual bool key_text(std::string_view utf8) = 0;
  virtual bool end_key() = 0;
  // A string value, likewise.
  virtual bool begin_string() = 0;
  virtual bool string_text(std::string_view utf8) = 0;
  virtual bool end_string() = 0;
  // A number: begin_number at its first byte, number_text for each piece of
  // its text as written (ASCII), end_number when a byte after it ends it or
  // at finish(). `integer` is false when it has a fraction or an exponent.
  virtual bool begin_number() = 0;
  virtual bool number_text(std::string_view ascii) = 0;
  virtual bool end_number(bool integer) = 0;
  // true, false or null, once its last letter has arrived.
  virtual bool literal(json_literal value) = 0;

  // A key or string value whole in one chunk, as above: `utf8` is its text
  // between the quotes, possibly empty. Each stands for its begin, piece
  // and end calls.
  virtual bool whole_key(std::string_view utf8) {
    return begin_key() && (utf8.empty() || key_text(utf8)) && end_key();
  }
  virtual bool whole_string(std::string_view utf8) {
    return begin_string() && (utf8.empty() || string_text(utf8)) && end_string();
  }
  // A number whose text and the byte that ends it lie in one chunk, made at
  // that byte: `ascii` is its text as written. It stands for the begin,
  // piece and end calls, as above, and a refusal stops the parser at the
  // byte after the number, as a refused end_number does.
  virtual bool whole_number(std::string_view ascii, bool integer) {
    return begin_number() && number_text(ascii) && end_number(integer);
  }

 protected:
  ~json_consumer() = default;
};

// One of the core's ways of reading a chunk, which differ only in speed; its
// own tests and benchmarks name one to run each in turn.
struct json_kernel;

class json_parser {
 public:
  // The consumer must outlive the parser. The state is allocated through the
  // core's allocator (see allocator.hpp: a refusal ends the process); the
  // room for deeper nesting, taken as it is needed, fails the parser with
  // out_of_memory instead when it is refused. The parser reads with the
  // kernel that goes with the closing-string scanner that the core chooses
  // for the machine (or that KERBRIN_SCANNER names; a name refused there
  // leaves the machine's choice).
  explicit json_parser(json_consumer& consumer, json_input input = json_input::utf8) noexcept;
  // Reads with `kernel`, for the core's own tests and benchmarks.
  json_parser(json_consumer& consumer, json_input input, const json_kernel& kernel) noexcept;
  ~json_parser();
  json_parser(const json_parser&) = delete;
  json_parser& operator=(const json_parser&) = delete;
  // A moved-from parser may only be destroyed or assigned to.
  json_parser(json_parser&& other) noexcept;
  json_parser& operator=(json_parser&& other) noexcept;

  // As the constructor, for an owner that reports exhaustion itself (a Python
  // extension raises MemoryError): nullopt when the state's memory is
  // refused, where the constructor ends the process.
  static std::optional<json_parser> try_make(json_consumer& consumer,
                                             json_input input = json_input::utf8) noexcept;

  // Parses the next chunk. On failure the parser keeps the state it had
  // before the offending byte (what it reported stays reported) and refuses
  // every later feed and finish with the same error.
  json_status feed(std::string_view chunk) noexcept;

  // The input has ended: a trailing top-level number is ended, and a text
  // that is not a whole JSON value fails with unexpected_end at the end of
  // the stream. Calling it again gives the same status. A feed after it
  // fails the parser with extra_data at the end of the stream, whatever the
  // chunk holds.
  json_status finish() noexcept;

  json_error error() const noexcept;
  // Where error() was found: the offending byte, or the end of the stream.
  json_position error_position() const noexcept;
  // Where the parser is: just past the last byte fed; once failed, where
  // error() was found (the bytes from the offending one on are not read).
  json_position position() const noexcept;

  // Whether anything but white space has arrived.
  bool started() const noexcept;
  // Whether a whole top-level value has arrived (a top-level number only
  // once a byte after it, or finish(), has ended it).
  bool complete() const noexcept;

  // The number of arrays and objects open, outermost first, and whether the
  // one at `level` (0 = outermost) is an object.
  std::size_t depth() const noexcept;
  bool is_object(std::size_t level) const noexcept;
  // Whether the text fed so far ends inside a string (a key or a value).
  bool in_string() const noexcept;

  // The closing string of the text fed so far: `"` when it ends inside a
  // string, then `]` or `}` for each open container, innermost first. Writes
  // closing_length() bytes to `out`.
  std::size_t closing_length() const noexcept;
  void write_closing(char* out) const noexcept;

 private:
  struct state;
  explicit json_parser(state* s) noexcept : state_(s) {}
  state* state_;
};

}  // namespace kerbrin
