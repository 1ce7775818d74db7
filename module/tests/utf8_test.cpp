// The module's UTF-8 helpers: the lossy decoding that words names without a
// UTF-8 form, and the check of a module name, both against the interpreter's
// own decoder.
#include <Python.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "reference.hpp"
#include "utf8.hpp"
#include "embedded_interpreter.hpp"

namespace kerbrin::python {
namespace {

std::string utf8_of(PyObject* string) {
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(string, &length);
  return data == nullptr ? "<no UTF-8 form>" : std::string(data, static_cast<std::size_t>(length));
}

// --- lossy UTF-8 decoding ------------------------------------------------------------

struct decode_case {
  const char* reason;
  std::string_view bytes;
  std::string_view expected;
};

#define R3 "\xEF\xBF\xBD"  // U+FFFD

const decode_case decode_cases[] = {
    {"empty", "", ""},
    {"ascii with a NUL kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"last before the surrogates, first after", "\xED\x9F\xBF\xEE\x80\x80",
     "\xED\x9F\xBF\xEE\x80\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone surrogate: three subparts", "\xED\xA0\x80", R3 R3 R3},
    {"low surrogate", "\xED\xBF\xBF", R3 R3 R3},
    {"truncated three bytes at the end", "\xE2\x82", R3},
    {"truncated four bytes at the end", "\xF0\x9F\x98", R3},
    {"truncated, then ASCII",
     "\xE2\x82"
     "A",
     R3 "A"},
    {"truncated, then a lead byte", "\xC3\xC3\xA9", R3 "\xC3\xA9"},
    {"overlong two bytes", "\xC0\x80", R3 R3},
    {"overlong two bytes, C1", "\xC1\xBF", R3 R3},
    {"overlong three bytes", "\xE0\x80\x80", R3 R3 R3},
    {"overlong three bytes, highest", "\xE0\x9F\xBF", R3 R3 R3},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", R3 R3 R3 R3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R3 R3 R3 R3},
    {"F5 never leads", "\xF5\x80\x80\x80", R3 R3 R3 R3},
    {"FE and FF", "\xFE\xFF", R3 R3},
    {"lone continuation bytes", "\x80\xBF", R3 R3},
    // The example of the Unicode standard for the maximal-subpart practice.
    {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" R3 R3 R3 "b" R3 "c" R3 R3 "d"},
};

#undef R3

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  for (const decode_case& row : decode_cases) {
    const text decoded = decode_utf8_lossy(row.bytes);
    EXPECT_EQ(std::string_view(decoded), row.expected) << row.reason;
  }
}

// The first byte that the lossy decoding would replace, or none.
TEST(FirstInvalidUtf8, IsWhereTheFirstReplacementStarts) {
  for (const decode_case& row : decode_cases) {
    const std::size_t bad = first_invalid_utf8(row.bytes);
    const bool valid = row.bytes == row.expected;
    EXPECT_EQ(bad == std::string_view::npos, valid) << row.reason;
    if (!valid) {
      // Everything before it is kept as it is, and a replacement comes next.
      const text decoded = decode_utf8_lossy(row.bytes);
      EXPECT_EQ(std::string_view(decoded).substr(0, bad), row.bytes.substr(0, bad)) << row.reason;
      EXPECT_EQ(std::string_view(decoded).substr(bad, 3), "\xEF\xBF\xBD") << row.reason;
    }
  }
}

// The interpreter's own decoder with "replace" follows the same practice; short
// random strings over the bytes where the ranges change.
TEST(DecodeUtf8Lossy, AgreesWithTheInterpretersDecoder) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 10), pick(0, sizeof edges - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(length(random), '\0');
    for (char& c : bytes) c = static_cast<char>(edges[pick(random)]);
    reference decoded = reference::take(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
    ASSERT_TRUE(decoded);
    const text ours = decode_utf8_lossy(bytes);
    ASSERT_EQ(std::string_view(ours), utf8_of(decoded.get())) << testing::PrintToString(bytes);
    reference strict = reference::take(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!strict) PyErr_Clear();
    ASSERT_EQ(first_invalid_utf8(bytes) == std::string_view::npos, static_cast<bool>(strict))
        << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace kerbrin::python

int main(int argc, char** argv) {
  return kerbrin_test::run_tests_in_interpreter(argc, argv, {}, kerbrin_test::death_tests::none);
}
