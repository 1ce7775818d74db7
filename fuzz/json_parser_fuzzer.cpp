// Fuzzes the incremental JSON parser. Each input is checked five ways:
//   - against a model of the grammar written here by recursive descent, with
//     none of the parser's code: the same reports, error and error place;
//   - the parser accepts exactly a prefix: fed that prefix alone it has not
//     failed, and its error is at the prefix's end (the offending byte, or
//     the end of the text for unexpected_end), counted in bytes, characters
//     and lines as the text itself counts them;
//   - after every chunk, its closing string equals the plain closing-string
//     scanner's for the bytes it has accepted, which are a valid prefix;
//   - fed in chunks cut at points that the input chooses, and byte by byte,
//     each kernel reports what the plain kernel reports for the whole text
//     in one chunk (pieces of text merged), with the same status, error and
//     error position;
//   - every piece of text is non-empty and whole characters, and no kernel
//     reads outside a chunk: each chunk is copied into an allocation of its
//     own size, so that AddressSanitizer sees a read past its end.
//
// Input layout: byte 0 chooses the input kind (bit 0: utf8_with_surrogates)
// and byte 1 the largest chunk; bytes 2 and 3 seed the chunk lengths; the
// rest is the text. The parser does not check the UTF-8 of
// utf8_with_surrogates input, so for that kind ill-formed bytes are first
// replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kerbrin/json_event_log.hpp"
#include "kerbrin/json_kernels.hpp"
#include "kerbrin/json_parser.hpp"
#include "kerbrin/scanners.hpp"

namespace {

// --- the model ------------------------------------------------------------
//
// The grammar by recursive descent over the whole text, written from the
// rules and sharing no code with the parser: it drives an event log as the
// parser would, so that the two logs can be compared. A character is
// reported once it is whole (a high surrogate escape once what follows it
// shows that no low half comes), a number's bytes one by one as they are
// accepted, a literal once its last letter is there. The first byte that
// cannot continue a valid text is the error; the end of the text is
// unexpected_end where more is needed. Recursion is fine here: a fuzz input
// is a few thousand bytes at most.
class model {
 public:
  model(std::string_view text, kerbrin::json_input input)
      : t_(text), surrogates_(input == kerbrin::json_input::utf8_with_surrogates) {}

  // Runs the model; `log`, `error` and `at` then hold its results.
  void run() {
    if (!value(where::top)) return;
    skip_white_space();
    if (i_ != t_.size()) fail(kerbrin::json_error::extra_data);
  }

  kerbrin::json_event_log log;
  kerbrin::json_error error = kerbrin::json_error::none;
  std::size_t at = 0;

 private:
  enum class where { top, array, object };

  bool fail(kerbrin::json_error e) {
    error = e;
    at = i_;
    return false;
  }
  bool at_end() const { return i_ == t_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(t_[i_]); }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  void skip_white_space() {
    while (!at_end() && (byte() == ' ' || byte() == '\t' || byte() == '\n' || byte() == '\r')) ++i_;
  }
  bool more() { return !at_end() || fail(kerbrin::json_error::unexpected_end); }

  bool value(where in) {
    skip_white_space();
    if (!more()) return false;
    const unsigned char c = byte();
    if (c == '"') {
      log.begin_string();
      ++i_;
      return string(false);
    }
    if (c == '[') return array();
    if (c == '{') return object();
    if (c == '-' || digit(c)) return number(in);
    if (c == 't') return literal("true", kerbrin::json_literal::true_value);
    if (c == 'f') return literal("false", kerbrin::json_literal::false_value);
    if (c == 'n') return literal("null", kerbrin::json_literal::null_value);
    return fail(kerbrin::json_error::expected_value);
  }

  bool array() {
    log.begin_array();
    ++i_;
    skip_white_space();
    if (!more()) return false;
    if (byte() == ']') {
      log.end_array();
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(where::array)) return false;
      skip_white_space();
      if (!more()) return false;
      if (byte() == ']') {
        log.end_array();
        ++i_;
        return true;
      }
      if (byte() != ',') return fail(kerbrin::json_error::expected_comma_or_end);
      ++i_;
    }
  }

  bool object() {
    log.begin_object();
    ++i_;
    skip_white_space();
    if (!more()) return false;
    if (byte() == '}') {
      log.end_object();
      ++i_;
      return true;
    }
    for (;;) {
      if (byte() != '"') return fail(kerbrin::json_error::expected_key);
      log.begin_key();
      ++i_;
      if (!string(true)) return false;
      skip_white_space();
      if (!more()) return false;
      if (byte() != ':') return fail(kerbrin::json_error::expected_colon);
      ++i_;
      if (!value(where::object)) return false;
      skip_white_space();
      if (!more()) return false;
      if (byte() == '}') {
        log.end_object();
        ++i_;
        return true;
      }
      if (byte() != ',') return fail(kerbrin::json_error::expected_comma_or_end);
      ++i_;
      skip_white_space();
      if (!more()) return false;
    }
  }

  bool literal(std::string_view word, kerbrin::json_literal v) {
    for (const char letter : word) {
      if (!more()) return false;
      if (t_[i_] != letter) return fail(kerbrin::json_error::invalid_literal);
      ++i_;
    }
    log.literal(v);
    return true;
  }

  // A number: its bytes are reported as they are taken; it ends at a byte
  // that what follows a value may begin with, or at the end of a top-level
  // text.
  bool number(where in) {
    log.begin_number();
    bool integer = true;
    const auto take = [&]() {
      log.number_text(t_.substr(i_, 1));
      ++i_;
    };
    // Digits that must be there, at least one.
    const auto digits = [&]() {
      if (!more()) return false;
      if (!digit(byte())) return fail(kerbrin::json_error::invalid_number);
      while (!at_end() && digit(byte())) take();
      return true;
    };
    if (byte() == '-') take();
    if (!more()) return false;
    if (byte() == '0') {
      take();
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && byte() == '.') {
      integer = false;
      take();
      if (!digits()) return false;
    }
    if (!at_end() && (byte() == 'e' || byte() == 'E')) {
      integer = false;
      take();
      if (!more()) return false;
      if (byte() == '+' || byte() == '-') take();
      if (!digits()) return false;
    }
    if (at_end()) {
      if (in != where::top) return fail(kerbrin::json_error::unexpected_end);
      log.end_number(integer);
      return true;
    }
    const unsigned char c = byte();
    const bool fits = c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                      (in == where::array && (c == ',' || c == ']')) ||
                      (in == where::object && (c == ',' || c == '}'));
    if (!fits) {
      return fail(in == where::top ? kerbrin::json_error::extra_data
                                   : kerbrin::json_error::expected_comma_or_end);
    }
    log.end_number(integer);
    return true;
  }

  void emit(bool key, std::string_view bytes) {
    if (key) {
      log.key_text(bytes);
    } else {
      log.string_text(bytes);
    }
  }
  void emit_code(bool key, std::uint32_t code) {
    std::string bytes;
    if (code < 0x80) {
      bytes += static_cast<char>(code);
    } else if (code < 0x800) {
      bytes += static_cast<char>(0xC0 | (code >> 6));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes += static_cast<char>(0xE0 | (code >> 12));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (code >> 18));
      bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
    emit(key, bytes);
  }

  // The four digits of a \u escape. `on_digit(k, prefix)` sees each prefix
  // of k + 1 digits as it is accepted.
  template <class OnDigit>
  bool hex4(std::uint32_t& code, OnDigit&& on_digit) {
    code = 0;
    for (int k = 0; k < 4; ++k) {
      if (!more()) return false;
      const unsigned char c = byte();
      std::uint32_t v = 0;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return fail(kerbrin::json_error::invalid_unicode_escape);
      }
      code = code * 16 + v;
      on_digit(k, code);
      ++i_;
    }
    return true;
  }

  // The body of a string, after its opening quote.
  bool string(bool key) {
    std::optional<std::uint32_t> high;  // a high surrogate escape waiting for its low half
    for (;;) {
      if (!more()) return false;
      const unsigned char c = byte();
      if (high && c != '\\') {
        // A byte that fails the string fails before the high surrogate is
        // shown, since its low half could have come instead.
        if (c < 0x20) return fail(kerbrin::json_error::control_character);
        if (c >= 0x80 && (c < 0xC2 || c > 0xF4)) return fail(kerbrin::json_error::invalid_utf8);
        emit_code(key, *high);
        high.reset();
      }
      if (c == '"') {
        if (key) {
          log.end_key();
        } else {
          log.end_string();
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!more()) return false;
        const char e = t_[i_];
        if (e == 'u') {
          ++i_;
          std::uint32_t code = 0;
          // A high surrogate escape is alone, and shown, at the first digit
          // that no low half (DC00 to DFFF) has.
          const auto rules_out_low_half = [&](int k, std::uint32_t prefix) {
            if (high &&
                ((k == 0 && prefix != 0xD) || (k == 1 && (prefix < 0xDC || prefix > 0xDF)))) {
              emit_code(key, *high);
              high.reset();
            }
          };
          if (!hex4(code, rules_out_low_half)) return false;
          if (high) {
            if (code >= 0xDC00 && code <= 0xDFFF) {
              emit_code(key, 0x10000 + ((*high - 0xD800) << 10) + (code - 0xDC00));
              high.reset();
              continue;
            }
            emit_code(key, *high);
            high.reset();
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            high = code;
          } else {
            emit_code(key, code);
          }
          continue;
        }
        const std::string_view simple = "\"\\/bfnrt";
        const std::string_view decoded = "\"\\/\b\f\n\r\t";
        const std::size_t k = simple.find(e);
        if (k == std::string_view::npos) return fail(kerbrin::json_error::invalid_escape);
        if (high) {
          emit_code(key, *high);
          high.reset();
        }
        emit(key, decoded.substr(k, 1));
        ++i_;
        continue;
      }
      if (c < 0x20) return fail(kerbrin::json_error::control_character);
      if (c < 0x80) {
        emit(key, t_.substr(i_, 1));
        ++i_;
        continue;
      }
      // The ranges each byte of a sequence may take, by its lead byte.
      struct range {
        unsigned char low, high;
      };
      std::vector<range> after;
      if (c >= 0xC2 && c <= 0xDF) {
        after = {{0x80, 0xBF}};
      } else if (c == 0xE0) {
        after = {{0xA0, 0xBF}, {0x80, 0xBF}};
      } else if (c == 0xED) {
        after = {{0x80, static_cast<unsigned char>(surrogates_ ? 0xBF : 0x9F)}, {0x80, 0xBF}};
      } else if (c >= 0xE1 && c <= 0xEF) {
        after = {{0x80, 0xBF}, {0x80, 0xBF}};
      } else if (c == 0xF0) {
        after = {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}};
      } else if (c >= 0xF1 && c <= 0xF3) {
        after = {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}};
      } else if (c == 0xF4) {
        after = {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}};
      } else {
        return fail(kerbrin::json_error::invalid_utf8);
      }
      const std::size_t start = i_;
      ++i_;
      for (const range r : after) {
        if (!more()) return false;
        if (byte() < r.low || byte() > r.high) return fail(kerbrin::json_error::invalid_utf8);
        ++i_;
      }
      emit(key, t_.substr(start, i_ - start));
    }
  }

  std::string_view t_;
  bool surrogates_;
  std::size_t i_ = 0;
};

// `raw` with every byte that starts no well-formed sequence replaced by
// U+FFFD, a surrogate's three bytes counting as well-formed: the input that
// utf8_with_surrogates takes, which the parser does not check.
std::string well_formed_with_surrogates(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
    const unsigned lead = at(i);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    bool ok = length != 0 && i + length <= raw.size();
    std::uint32_t code = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
    for (std::size_t k = 1; ok && k < length; ++k) {
      ok = (at(i + k) & 0xC0) == 0x80;
      code = code << 6 | (at(i + k) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && code >= smallest[length] && code <= 0x10FFFF;
    if (ok) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      i += 1;
    }
  }
  return out;
}

struct outcome {
  std::string log;
  kerbrin::json_status status = kerbrin::json_status::ok;
  kerbrin::json_error error = kerbrin::json_error::none;
  kerbrin::json_position error_at;
  std::size_t depth = 0;
  bool complete = false;
};

bool same_position(const kerbrin::json_position& a, const kerbrin::json_position& b) {
  return a.byte == b.byte && a.character == b.character && a.line == b.line &&
         a.line_start_byte == b.line_start_byte && a.line_start_character == b.line_start_character;
}

bool same(const outcome& a, const outcome& b) {
  return a.log == b.log && a.status == b.status && a.error == b.error &&
         same_position(a.error_at, b.error_at) && a.depth == b.depth && a.complete == b.complete;
}

[[noreturn]] void fault(const char* what, const char* kernel, std::string_view text) {
  std::fprintf(stderr, "%s (kernel %s, text of %zu bytes)\n", what, kernel, text.size());
  std::abort();
}

std::string closing_of(const kerbrin::json_parser& parser) {
  std::string out(parser.closing_length(), '\0');
  parser.write_closing(out.data());
  return out;
}

std::string scanner_closing(std::string_view prefix) {
  const std::optional<kerbrin::text> closing = kerbrin::plain_scanner.closing_string(prefix);
  return closing ? std::string(closing->data(), closing->size()) : std::string("(malformed)");
}

// The place just past `prefix`, counted as the parser counts: a character
// starts at every byte that is not a continuation byte, a line after every
// line feed.
kerbrin::json_position place_after(std::string_view prefix) {
  kerbrin::json_position p;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    p.byte += 1;
    if ((c & 0xC0) != 0x80) p.character += 1;
    if (c == '\n') {
      p.line += 1;
      p.line_start_byte = p.byte;
      p.line_start_character = p.character;
    }
  }
  return p;
}

// Feeds `text` in chunks of `lengths` (cycled), each copied into an
// allocation of exactly its size, then finishes; checks the closing string
// after each of the first 64 chunks and the last (each check scans the
// whole prefix: after every one of many small chunks they would take most
// of the time).
outcome run(const kerbrin::json_kernel& kernel, std::string_view text, kerbrin::json_input input,
            std::span<const std::size_t> lengths) {
  kerbrin::json_event_log consumer;
  kerbrin::json_parser parser(consumer, input, kernel);
  std::size_t from = 0;
  std::size_t next = 0;
  while (from < text.size()) {
    const std::size_t length = std::min(lengths[next++ % lengths.size()], text.size() - from);
    const std::unique_ptr<char[]> chunk(new char[length]);
    std::memcpy(chunk.get(), text.data() + from, length);
    parser.feed(std::string_view(chunk.get(), length));
    from += length;
    if (next > 64 && from < text.size()) continue;
    const std::size_t accepted =
        parser.error() == kerbrin::json_error::none ? from : parser.error_position().byte;
    if (closing_of(parser) != scanner_closing(text.substr(0, accepted))) {
      fault("the closing string differs from the scanner's", kernel.name, text);
    }
  }
  outcome o;
  o.status = parser.finish();
  o.log = consumer.log;
  o.error = parser.error();
  o.error_at = parser.error_position();
  o.depth = parser.depth();
  o.complete = parser.complete();
  if (!consumer.faults.empty()) {
    fault("a piece of text is empty or cuts a character", kernel.name, text);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const kerbrin::json_input input =
      (data[0] & 1) != 0 ? kerbrin::json_input::utf8_with_surrogates : kerbrin::json_input::utf8;
  const std::size_t largest = std::size_t{data[1]} + 1;
  std::uint32_t seed = (std::uint32_t{data[2]} << 8 | data[3]) | 1;
  const std::string_view raw(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::string sanitized =
      input == kerbrin::json_input::utf8_with_surrogates ? well_formed_with_surrogates(raw) : "";
  const std::string_view text =
      input == kerbrin::json_input::utf8_with_surrogates ? std::string_view(sanitized) : raw;

  // Chunk lengths from 1 to `largest`, by a small xorshift of the seed.
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 16; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    lengths.push_back(1 + seed % largest);
  }
  const std::size_t whole[] = {text.size() + 1};
  const std::size_t one[] = {1};

  const std::span<const kerbrin::json_kernel> kernels = kerbrin::available_json_kernels();
  const outcome reference = run(kernels[0], text, input, whole);

  // The model's reports, error and its place.
  model expected(text, input);
  expected.run();
  const std::size_t model_at = expected.error == kerbrin::json_error::none ? 0 : expected.at;
  if (reference.log != expected.log.log || reference.error != expected.error ||
      (reference.error != kerbrin::json_error::none && reference.error_at.byte != model_at)) {
    std::fprintf(stderr, "parser: error %d at %llu, log %s\nmodel:  error %d at %zu, log %s\n",
                 static_cast<int>(reference.error),
                 static_cast<unsigned long long>(reference.error_at.byte), reference.log.c_str(),
                 static_cast<int>(expected.error), model_at, expected.log.log.c_str());
    fault("the parser and the model differ", kernels[0].name, text);
  }

  // Exactly a prefix is accepted, and the error is where it ends.
  const std::size_t accepted = reference.status == kerbrin::json_status::ok
                                   ? text.size()
                                   : static_cast<std::size_t>(reference.error_at.byte);
  if (accepted > text.size()) fault("the error lies past the text", kernels[0].name, text);
  if (reference.status != kerbrin::json_status::ok &&
      !same_position(reference.error_at, place_after(text.substr(0, accepted)))) {
    fault("the error position is not counted as the text counts", kernels[0].name, text);
  }
  {
    kerbrin::json_event_log consumer;
    kerbrin::json_parser parser(consumer, input, kernels[0]);
    if (parser.feed(text.substr(0, accepted)) != kerbrin::json_status::ok) {
      fault("the accepted prefix fails on its own", kernels[0].name, text);
    }
    if (accepted < text.size() &&
        (parser.feed(text.substr(accepted, 1)) != kerbrin::json_status::failed ||
         parser.error() != reference.error)) {
      fault("the offending byte does not fail the accepted prefix", kernels[0].name, text);
    }
  }

  for (const kerbrin::json_kernel& kernel : kernels) {
    if (!same(run(kernel, text, input, whole), reference)) {
      fault("fed whole, the reports differ", kernel.name, text);
    }
    if (!same(run(kernel, text, input, lengths), reference)) {
      fault("fed in chunks, the reports differ", kernel.name, text);
    }
    if (text.size() <= 512 && !same(run(kernel, text, input, one), reference)) {
      fault("fed byte by byte, the reports differ", kernel.name, text);
    }
  }
  return 0;
}
