// Fuzzes the completion core. Each input is checked three ways:
//   - the closing string and the completion of every scanner this machine can
//     run (kerbrin::available_scanners()), and of the core's dispatching entry
//     points, against a small model of the closing rules written here, over
//     decoded code points, with none of the core's code or data structures;
//   - every scanner against the plain one, also on ill-formed UTF-8;
//   - the text placed at every start alignment within a 64-byte block, ending
//     exactly where its allocation ends, so that a scanner that reads a byte
//     too far (or too early) is caught by AddressSanitizer.
//
// The first byte of a fuzz input chooses the alignment; the rest is the text.
// The core may assume valid UTF-8, so ill-formed bytes are first replaced by
// U+FFFD; the raw bytes then go to every scanner as well, which must agree
// with the plain one and stay within the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

namespace {

using closing_function = std::optional<kerbrin::text> (*)(std::string_view);

struct scanner_under_test {
  const char* name;
  closing_function closing_string;
  closing_function completion;
};

// Every scanner this machine can run, the plain one first (what the others are
// compared with), then the core's own entry points, which dispatch to one.
std::vector<scanner_under_test> scanners_under_test() {
  std::vector<scanner_under_test> out;
  for (const kerbrin::scanner& scanner : kerbrin::available_scanners()) {
    out.push_back({scanner.name, scanner.closing_string, scanner.complete});
  }
  out.push_back(
      {"dispatched", &kerbrin::get_closing_string_for_partial_json, &kerbrin::complete_json});
  if (std::string_view(out.front().name) != "plain") {
    std::fprintf(stderr, "the first scanner is '%s', not the plain one\n", out.front().name);
    std::abort();
  }
  return out;
}

const std::vector<scanner_under_test> scanners = scanners_under_test();

// --- the model ------------------------------------------------------------

// Decodes `bytes` as UTF-8, replacing every byte that does not start a
// well-formed sequence by U+FFFD; overlong forms, surrogates and values above
// U+10FFFF are ill-formed.
std::u32string decode_replacing(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    bool ok = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      ok = (at(i + k) & 0xC0) == 0x80;
      value = (value << 6) | (at(i + k) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && value >= smallest[length] && value <= 0x10FFFF &&
         !(value >= 0xD800 && value <= 0xDFFF);
    if (ok) {
      out.push_back(value);
      i += length;
    } else {
      out.push_back(U'\uFFFD');
      i += 1;
    }
  }
  return out;
}

std::string encode(const std::u32string& code_points) {
  std::string out;
  for (const char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The rules, one code point at a time: where the scan is, and the opening
// brackets still open (innermost last). nullopt is the malformed outcome.
std::optional<std::string> model_closing_string(const std::u32string& text) {
  enum class where { outside, in_string, after_backslash } state = where::outside;
  std::u32string open;
  for (const char32_t c : text) {
    switch (state) {
      case where::after_backslash:
        state = where::in_string;
        break;
      case where::in_string:
        if (c == U'"') state = where::outside;
        if (c == U'\\') state = where::after_backslash;
        break;
      case where::outside:
        if (c == U'"') {
          state = where::in_string;
        } else if (c == U'[' || c == U'{') {
          open.push_back(c);
        } else if (c == U']' || c == U'}') {
          if (open.empty() || open.back() != (c == U']' ? U'[' : U'{')) return std::nullopt;
          open.pop_back();
        }
        break;
    }
  }
  std::string closing = state == where::outside ? "" : "\"";
  for (auto it = open.rbegin(); it != open.rend(); ++it) closing += *it == U'[' ? ']' : '}';
  return closing;
}

// --- checking -------------------------------------------------------------

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    }
  }
  return out;
}

std::string describe(const std::optional<kerbrin::text>& result) {
  return result ? "\"" + printable(std::string_view(result->data(), result->size())) + "\""
                : "malformed";
}
std::string describe(const std::optional<std::string>& result) {
  return result ? "\"" + printable(*result) + "\"" : "malformed";
}

template <class Got, class Wanted>
void expect_same(const char* what, const char* scanner, std::string_view input, const Got& got,
                 const Wanted& wanted) {
  const bool same = got.has_value() == wanted.has_value() &&
                    (!got || std::string_view(got->data(), got->size()) ==
                                 std::string_view(wanted->data(), wanted->size()));
  if (same) return;
  std::fprintf(
      stderr,
      "%s of scanner '%s' is wrong\n  input:  \"%s\" (%zu bytes)\n  got:    %s\n  wanted: %s\n",
      what, scanner, printable(input).c_str(), input.size(), describe(got).c_str(),
      describe(wanted).c_str());
  std::abort();
}

// A copy of `text` that starts `offset` bytes into its own allocation and ends
// exactly at the allocation's end.
struct placed_text {
  std::unique_ptr<char[]> storage;
  std::string_view view;
};
placed_text place(std::string_view text, std::size_t offset) {
  placed_text placed{std::make_unique<char[]>(offset + text.size()), {}};
  if (!text.empty()) std::memcpy(placed.storage.get() + offset, text.data(), text.size());
  placed.view = std::string_view(placed.storage.get() + offset, text.size());
  return placed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t offset = data[0] % 64;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string text = encode(decode_replacing(raw));
  const std::optional<std::string> closing = model_closing_string(decode_replacing(text));
  std::optional<std::string> completion;
  if (closing) completion = text + *closing;

  const placed_text placed = place(text, offset);
  for (const scanner_under_test& scanner : scanners) {
    expect_same("closing string", scanner.name, text, scanner.closing_string(placed.view), closing);
    expect_same("completion", scanner.name, text, scanner.completion(placed.view), completion);
  }

  // Every scanner reads bytes the way the plain one does, so they agree on
  // ill-formed input too, where the model has nothing to say.
  if (text != raw) {
    const placed_text raw_placed = place(raw, offset);
    const std::optional<kerbrin::text> plain = scanners[0].closing_string(raw_placed.view);
    for (const scanner_under_test& scanner : scanners) {
      expect_same("closing string of ill-formed UTF-8 (against the plain scanner)", scanner.name,
                  raw, scanner.closing_string(raw_placed.view), plain);
      const std::optional<kerbrin::text> completion_of_raw = scanner.completion(raw_placed.view);
      expect_same("completion of ill-formed UTF-8 (against the plain scanner)", scanner.name, raw,
                  completion_of_raw,
                  plain ? std::optional<std::string>(std::string(raw) +
                                                     std::string(plain->data(), plain->size()))
                        : std::nullopt);
    }
  }
  return 0;
}
