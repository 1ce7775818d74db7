// Every vectorized scanner that this machine can run, checked against the
// plain one. The vectorized scanners work on 64-byte blocks and carry their
// state (inside a string or not, the next byte escaped or not) from one
// block to the next, so the inputs below are placed to put every such
// transition at and around a block boundary, and to end in a partial block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

namespace kerbrin {
namespace {

// The plain scanner, which every other one is checked against.
const scanner& plain() { return available_scanners().front(); }

std::vector<const scanner*> vectorized_scanners() {
  std::vector<const scanner*> found;
  for (const scanner& s : available_scanners()) {
    if (std::string_view(s.name) != "plain") found.push_back(&s);
  }
  return found;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    }
  }
  return out;
}

std::string shown(const std::optional<text>& result) {
  if (!result) return "malformed";
  std::string out(1, '"');
  out += printable(*result);
  out += '"';
  return out;
}

// Compares both operations of `s` with the plain scanner on `input`; returns
// false (after one failure report) when they differ.
bool same_as_plain(const scanner& s, std::string_view input) {
  const std::optional<text> expected = plain().closing_string(input);
  const std::optional<text> closing = s.closing_string(input);
  if (closing != expected) {
    ADD_FAILURE() << s.name << " closing string of \"" << printable(input) << "\" (" << input.size()
                  << " bytes): " << shown(closing) << ", plain: " << shown(expected);
    return false;
  }
  const std::optional<text> completion = s.complete(input);
  const std::optional<text> expected_completion = plain().complete(input);
  if (completion != expected_completion) {
    ADD_FAILURE() << s.name << " completion of \"" << printable(input)
                  << "\": " << shown(completion) << ", plain: " << shown(expected_completion);
    return false;
  }
  return true;
}

std::string scanner_name(const testing::TestParamInfo<const scanner*>& info) {
  return info.param->name;
}

// --- exhaustive over short strings ------------------------------------------

// Every string of up to eight of these, each placed so that the block
// boundary falls before, inside and after it, both outside and inside a
// string, once ending in a partial block and once followed by a full one.
// `é` is two bytes, neither of them ASCII.
constexpr std::string_view alphabet[] = {"\"", "\\", "[", "]", "{", "}", "a", "\xC3\xA9"};
constexpr std::size_t alphabet_size = std::size(alphabet);
constexpr std::size_t max_symbols = 8;

struct exhaustive_case {
  const scanner* tested;
  std::size_t first_symbol;  // the strings that start with alphabet[first_symbol]: one shard
};

class exhaustive_test : public testing::TestWithParam<exhaustive_case> {};

// Runs the fast scanner on `t` at every placement and compares with the
// results the plain scanner gave for `t` alone (outside) and for `"t`
// (inside): the padding of `a` bytes around it changes nothing. `t` and `"t`
// alone, shorter than a block, are checked too.
bool check_placements(const scanner& s, std::string_view t, std::string_view quoted,
                      const std::optional<text>& outside, const std::optional<text>& inside) {
  for (const auto& [input, expected] : {std::pair{t, &outside}, std::pair{quoted, &inside}}) {
    if (s.closing_string(input) != *expected) {
      ADD_FAILURE() << s.name << " closing string of \"" << printable(input)
                    << "\": " << shown(s.closing_string(input)) << ", plain: " << shown(*expected);
      return false;
    }
  }
  char buffer[128 + 2 * max_symbols];
  for (const bool in_string : {false, true}) {
    const std::optional<text>& expected = in_string ? inside : outside;
    for (std::size_t start = 64 - t.size(); start <= 64; ++start) {
      std::memset(buffer, 'a', sizeof buffer);
      if (in_string) buffer[0] = '"';
      std::memcpy(buffer + start, t.data(), t.size());
      const std::size_t end = start + t.size();
      for (const std::size_t length : {end, std::size_t{128}}) {
        const std::string_view input(buffer, length);
        if (s.closing_string(input) != expected) {
          ADD_FAILURE() << s.name << " closing string of \"" << printable(input) << "\" (" << length
                        << " bytes, string at " << start << "): " << shown(s.closing_string(input))
                        << ", plain: " << shown(expected);
          return false;
        }
      }
    }
  }
  return true;
}

TEST_P(exhaustive_test, every_short_string_across_a_block_boundary) {
  const scanner& s = *GetParam().tested;
  std::size_t symbols[max_symbols] = {GetParam().first_symbol};
  std::string t;
  std::string quoted;
  std::size_t checked = 0;
  for (std::size_t count = 1; count <= max_symbols; ++count) {
    // Odometer over symbols[1..count-1]; symbols[0] is fixed by the shard.
    for (std::size_t i = 1; i < count; ++i) symbols[i] = 0;
    while (true) {
      t.clear();
      for (std::size_t i = 0; i < count; ++i) t += alphabet[symbols[i]];
      quoted.assign(1, '"');
      quoted += t;
      if (!check_placements(s, t, quoted, plain().closing_string(t),
                            plain().closing_string(quoted))) {
        return;
      }
      ++checked;
      std::size_t i = count - 1;
      while (i >= 1 && ++symbols[i] == alphabet_size) symbols[i--] = 0;
      if (i == 0) break;
    }
  }
  std::size_t expected = 0;
  std::size_t power = 1;
  for (std::size_t count = 1; count <= max_symbols; ++count, power *= alphabet_size)
    expected += power;
  EXPECT_EQ(checked, expected);
}

std::vector<exhaustive_case> exhaustive_cases() {
  std::vector<exhaustive_case> cases;
  for (const scanner* s : vectorized_scanners()) {
    for (std::size_t first = 0; first < alphabet_size; ++first) cases.push_back({s, first});
  }
  return cases;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(exhaustive_test);
INSTANTIATE_TEST_SUITE_P(scanners, exhaustive_test, testing::ValuesIn(exhaustive_cases()),
                         [](const testing::TestParamInfo<exhaustive_case>& info) {
                           return std::string(info.param.tested->name) + "_from_symbol_" +
                                  std::to_string(info.param.first_symbol);
                         });

// --- targeted inputs ----------------------------------------------------------

class differential_test : public testing::TestWithParam<const scanner*> {};

// Runs of one pattern long enough to cross one or two block boundaries, at
// every offset in the block, after each kind of opening context and before
// each kind of ending. A run of backslashes is what the escape carry is for;
// a run of quotes flips the in-string state at every byte.
TEST_P(differential_test, long_runs_across_block_boundaries) {
  const scanner& s = *GetParam();
  const std::string_view patterns[] = {"\\", "\"", "\\\"", "\\\\\""};
  const std::string_view contexts[] = {"", "\"", "[", "[\"", "{\"k\":\\"};
  const std::string_view endings[] = {"", "\"", "]", "\"]", "a", "\\"};
  for (const std::string_view pattern : patterns) {
    for (const std::string_view context : contexts) {
      for (const std::string_view ending : endings) {
        for (std::size_t repeats = 1; repeats <= 140; repeats += (repeats < 70 ? 1 : 7)) {
          for (std::size_t offset = 0; offset < 64; ++offset) {
            std::string input(context);
            input.append(offset, 'a');
            for (std::size_t i = 0; i < repeats; ++i) input += pattern;
            input += ending;
            if (!same_as_plain(s, input)) return;
          }
        }
      }
    }
  }
}

// The last byte is a backslash, at the end of a partial block, of a full
// block and of the first byte of a new block, inside a string (where it
// escapes the missing next byte, which makes no difference) and outside one
// (where it is an ordinary byte).
TEST_P(differential_test, input_ending_in_a_backslash) {
  const scanner& s = *GetParam();
  struct row {
    std::string_view head;  // then `a` padding up to the backslash
    std::string_view tail;  // the last bytes, ending in a backslash
    std::string_view closing;
    const char* reason;
  };
  const row rows[] = {
      {"[\"", "\\", "\"]", "unescaped backslash inside a string"},
      {"[\"", "\\\\\\", "\"]", "third backslash of a run, inside a string"},
      {"[\"", "\\\\", "\"]", "escaped backslash inside a string"},
      {"[", "\\", "]", "backslash outside a string"},
      {"[", "\\\\", "]", "two backslashes outside a string"},
      {"[\"a\"", "\\", "]", "backslash just after a string closed"},
      {"{\"k\":\"\\\"\"", "\\", "}", "after a string holding an escaped quote"},
  };
  for (const row& r : rows) {
    for (const std::size_t end : {1, 2, 63, 64, 65, 127, 128, 129, 200}) {
      if (end < r.head.size() + r.tail.size()) continue;
      std::string input(r.head);
      input.append(end - r.head.size() - r.tail.size(), 'a');
      input += r.tail;
      const std::optional<text> closing = s.closing_string(input);
      ASSERT_TRUE(closing) << r.reason;
      EXPECT_EQ(*closing, r.closing) << r.reason << ", " << end << " bytes";
      EXPECT_TRUE(same_as_plain(s, input)) << r.reason;
    }
  }
}

// Nesting deeper than the stack's inline room, so that it grows while a
// block is being scanned, and malformed closes at depth 0 and of the wrong
// kind at the deepest points.
TEST_P(differential_test, deep_nesting) {
  const scanner& s = *GetParam();
  std::mt19937_64 random(7);
  std::string opening;
  for (std::size_t i = 0; i < 100000; ++i) opening.push_back(random() % 2 ? '[' : '{');
  std::string closing_part;
  for (auto it = opening.rbegin(); it != opening.rend(); ++it)
    closing_part.push_back(*it == '[' ? ']' : '}');
  for (const std::size_t depth : {63, 64, 255, 256, 257, 320, 1000, 100000}) {
    const std::string open = opening.substr(0, depth);
    const std::string close = closing_part.substr(closing_part.size() - depth);
    EXPECT_TRUE(same_as_plain(s, open));
    EXPECT_TRUE(same_as_plain(s, open + "\"x"));
    EXPECT_TRUE(same_as_plain(s, open + close));
    EXPECT_TRUE(same_as_plain(s, open + close + "]"));  // closes at depth 0
    std::string wrong = open;
    wrong.push_back(open.back() == '[' ? '}' : ']');  // wrong kind on the deepest level
    EXPECT_TRUE(same_as_plain(s, wrong));
  }
}

// Random documents with objects, arrays, numbers, literals, escapes and text
// in several scripts, cut at every character boundary (a text cut inside a
// character is not UTF-8, which the core is never given), and the same with
// random damage: stray brackets, quotes and backslashes anywhere.
class document_generator {
 public:
  explicit document_generator(std::uint64_t seed) : random_(seed) {}

  std::string document() {
    out_.clear();
    value(0);
    return out_;
  }

  std::string damaged(std::string doc) {
    const std::string_view strays[] = {"]", "}", "[", "{", "\"", "\\", "\\\""};
    const std::size_t count = 1 + below(4);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = below(doc.size() + 1);
      while (at < doc.size() && (static_cast<unsigned char>(doc[at]) & 0xC0) == 0x80) ++at;
      doc.insert(at, strays[below(std::size(strays))]);
    }
    return doc;
  }

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

 private:
  void value(int depth) {
    const std::size_t kind = depth > 12 ? 4 + below(4) : below(8);
    switch (kind) {
      case 0:
      case 1: {
        out_ += '{';
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i != 0) out_ += ", ";
          string();
          out_ += ": ";
          value(depth + 1);
        }
        out_ += '}';
        break;
      }
      case 2:
      case 3: {
        out_ += '[';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i != 0) out_ += ',';
          value(depth + 1);
        }
        out_ += ']';
        break;
      }
      case 4:
      case 5:
        string();
        break;
      case 6:
        out_ += std::to_string(static_cast<long long>(random_() % 2000000) - 1000000);
        if (below(2)) out_ += ".25e-3";
        break;
      default: {
        const std::string_view literals[] = {"true", "false", "null"};
        out_ += literals[below(3)];
        break;
      }
    }
  }

  void string() {
    const std::string_view pieces[] = {
        "a",
        "key",
        " ",
        "0123456789",
        "\\\"",
        "\\\\",
        "\\n",
        "\\u00e9",
        "\\/",
        "[",
        "]",
        "{",
        "}",
        "\xC3\xA9",                  // é
        "\xE6\x97\xA5\xE6\x9C\xAC",  // 日本
        "\xF0\x9F\x98\x80",          // an emoji, four bytes
        "\xD0\x96\xD1\x83",          // Жу
    };
    out_ += '"';
    // Mostly short strings; now and then one longer than a block.
    const std::size_t n = below(8) == 0 ? 20 + below(60) : below(6);
    for (std::size_t i = 0; i < n; ++i) out_ += pieces[below(std::size(pieces))];
    out_ += '"';
  }

  std::mt19937_64 random_;
  std::string out_;
};

TEST_P(differential_test, random_truncated_documents) {
  const scanner& s = *GetParam();
  document_generator generator(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string doc = generator.document();
    if (round % 3 == 2) doc = generator.damaged(std::move(doc));
    // Every prefix of the small ones, about two hundred cuts of the others.
    const std::size_t step = doc.size() < 2000 ? 1 : 1 + generator.below(doc.size() / 100);
    for (std::size_t cut = 0; cut <= doc.size(); cut += step) {
      if (cut < doc.size() && (static_cast<unsigned char>(doc[cut]) & 0xC0) == 0x80) continue;
      if (!same_as_plain(s, std::string_view(doc).substr(0, cut))) return;
    }
  }
}

// Inputs long enough for the full-block loop that prefetches ahead (from
// 256 KiB on), cut just below and above that length and in the last blocks,
// where the prefetches name addresses past the end of the input; whole and
// damaged, so that the malformed outcome and the byte-by-byte finish after a
// backslash outside a string are reached in that loop too.
TEST_P(differential_test, long_documents) {
  const scanner& s = *GetParam();
  document_generator generator(20261218);
  constexpr std::size_t prefetch_from = 256 * 1024;
  for (int round = 0; round < 4; ++round) {
    std::string doc = "[";
    while (doc.size() < prefetch_from + 8192) {
      if (doc.size() > 1) doc += ", ";
      doc += generator.document();
    }
    if (round % 2 == 1) doc = generator.damaged(std::move(doc));
    std::vector<std::size_t> cuts;
    for (const std::size_t around : {prefetch_from, doc.size() - 64}) {
      for (std::size_t cut = around - 70; cut <= around + 70; ++cut) cuts.push_back(cut);
    }
    cuts.push_back(doc.size());
    for (std::size_t cut : cuts) {
      while (cut < doc.size() && (static_cast<unsigned char>(doc[cut]) & 0xC0) == 0x80) ++cut;
      if (!same_as_plain(s, std::string_view(doc).substr(0, cut))) return;
    }
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(differential_test);
INSTANTIATE_TEST_SUITE_P(scanners, differential_test, testing::ValuesIn(vectorized_scanners()),
                         scanner_name);

}  // namespace
}  // namespace kerbrin
