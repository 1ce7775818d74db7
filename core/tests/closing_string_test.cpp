// Closing strings and completions, through the functions every caller uses
// (the scanner chosen for this machine) and through every scanner that this
// machine can run, the plain one first. Each table runs against all of them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

namespace {

using namespace std::string_view_literals;

struct implementation {
  const char* name;
  std::optional<kerbrin::text> (*closing_string)(std::string_view input);
  std::optional<kerbrin::text> (*completion)(std::string_view input);
};

void PrintTo(const implementation& i, std::ostream* os) { *os << i.name; }

std::vector<implementation> implementations() {
  std::vector<implementation> found{
      {"public", &kerbrin::get_closing_string_for_partial_json, &kerbrin::complete_json}};
  for (const kerbrin::scanner& s : kerbrin::available_scanners()) {
    found.push_back({s.name, s.closing_string, s.complete});
  }
  return found;
}

// As std::string, so that a failed comparison prints the text.
std::optional<std::string> as_string(const std::optional<kerbrin::text>& result) {
  if (!result) return std::nullopt;
  return std::string(result->data(), result->size());
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

template <class Case>
std::string case_name(const testing::TestParamInfo<std::tuple<implementation, Case>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index);
}

// ---------------------------------------------------------------------------
// Inputs with a present result. The completion is always the input followed
// by the closing string; where the closing string is empty it is an exact
// copy of the input.

struct present_case {
  std::string_view input;
  std::string_view closing;
  const char* reason;
};

void PrintTo(const present_case& c, std::ostream* os) {
  *os << c.reason << ": " << testing::PrintToString(c.input);
}

const present_case present_cases[] = {
    // Nothing open.
    {""sv, ""sv, "the empty input leaves nothing open"},
    {"   "sv, ""sv, "white space alone is passed over"},
    {R"({"a": [1, {"b": null}]})"sv, ""sv, "a complete text has the empty closing string"},
    {R"("]")"sv, ""sv, "a bracket inside a closed string closes nothing"},
    {"\\"sv, ""sv, "a backslash outside a string is an ordinary character"},
    // Arrays and objects left open, innermost first.
    {R"({"a": ["b)"sv, R"("]})"sv, "open string inside an array inside an object"},
    {R"([1, 2, {"k": [tr)"sv, "]}]"sv, "a cut-off literal is passed over"},
    {R"({"a":)"sv, "}"sv, "a key without a value"},
    {R"({"a": [1,)"sv, "]}"sv, "a trailing comma"},
    {"[[[["sv, "]]]]"sv, "nested arrays close innermost first"},
    {"[{[{"sv, "}]}]"sv, "alternating kinds close in reverse order"},
    {R"({"k": "v"} {"k2": ["x)"sv, R"("]})"sv, "text after a closed top-level value"},
    {"abc[def{ghi"sv, "}]"sv, "a text that is not JSON, as long as its brackets pair up"},
    {"[\n\t{\r"sv, "}]"sv, "control characters are passed over"},
    // Brackets and quotes inside strings.
    {R"(["a]", {"b": "}"}, ["c)"sv, R"("]])"sv, "brackets inside closed strings have no effect"},
    {R"({"a": "}")"sv, "}"sv, "a closing brace inside a string closes nothing"},
    {R"({"[": )"sv, "}"sv, "a bracket inside a key opens nothing"},
    {R"([] ")"sv, R"(")"sv, "a string opened after everything was closed"},
    // Escapes.
    {R"(["a\"b)"sv, R"("])"sv, "an escaped quote does not close the string"},
    {R"(["a\\")"sv, "]"sv, "an escaped backslash does not escape the quote after it"},
    {R"("ab\\\")"sv, R"(")"sv, "an escaped backslash, then an escaped quote"},
    {R"(["\]")"sv, R"(])"sv, "an escaped bracket inside a string is literal, the quote closes"},
    {R"(["\"])"sv, R"("])"sv, "after an escaped quote the bracket is still inside the string"},
    {R"(["\u00)"sv, R"("])"sv, "a \\u escape consumes only the u"},
    {R"("\\\\")"sv, ""sv, "two escaped backslashes, then the closing quote"},
    // Ends inside a string or just after a backslash.
    {R"(")"sv, R"(")"sv, "one quote opens a string"},
    {R"(abc")"sv, R"(")"sv, "a string opened after ordinary characters"},
    {"\"\\"sv, R"(")"sv, "a backslash at the end inside a string gets a single quote"},
    {R"(["a\)"sv, R"("])"sv, "a backslash at the end inside a string in an array"},
    {R"("a\\)"sv, R"(")"sv, "an escaped backslash at the end"},
    {R"("a\\\)"sv, R"(")"sv, "an escaped backslash, then an unescaped one at the end"},
    {R"(\")"sv, R"(")"sv, "outside a string a backslash does not escape the quote"},
    {R"([\"])"sv, R"("])"sv, "a quote after a backslash outside a string opens one"},
    // U+0000 is an ordinary character.
    {"[\0"sv, "]"sv, "U+0000 after a bracket"},
    {"[\0]"sv, ""sv, "U+0000 inside an array that is closed"},
    {"[\"a\0b"sv, "\"]"sv, "U+0000 inside an open string"},
    {"\"\\\0\""sv, ""sv, "an escaped U+0000, then the closing quote"},
    // Non-ASCII: only whole code points count, and none above U+007F opens or
    // closes anything.
    {"[\"é"sv, "\"]"sv, "two-byte character inside an open string"},
    {"{\"k\": \"日本"sv, "\"}"sv, "three-byte characters inside an open string"},
    {"[😀, "sv, "]"sv, "four-byte character outside a string"},
    {"［｛"sv, ""sv, "full-width brackets open nothing"},
    {"[\"\\é"sv, "\"]"sv, "an escaped two-byte character"},
    {"[\"\\é\"]"sv, ""sv, "the escape takes the whole character, then the quote closes"},
    {"[\"\\😀\"]"sv, ""sv, "the escape takes a whole four-byte character"},
};

class present_test : public testing::TestWithParam<std::tuple<implementation, present_case>> {};

TEST_P(present_test, closes_what_is_open) {
  const auto& [impl, c] = GetParam();
  EXPECT_EQ(as_string(impl.closing_string(c.input)), std::string(c.closing));
  EXPECT_EQ(as_string(impl.completion(c.input)), std::string(c.input) + std::string(c.closing));
}

INSTANTIATE_TEST_SUITE_P(table, present_test,
                         testing::Combine(testing::ValuesIn(implementations()),
                                          testing::ValuesIn(present_cases)),
                         case_name<present_case>);

// ---------------------------------------------------------------------------
// Malformed inputs: both operations give no result.

struct malformed_case {
  std::string_view input;
  const char* reason;
};

void PrintTo(const malformed_case& c, std::ostream* os) {
  *os << c.reason << ": " << testing::PrintToString(c.input);
}

const malformed_case malformed_cases[] = {
    {"]"sv, "closing bracket with nothing open"},
    {"}"sv, "closing brace with nothing open"},
    {"[]]"sv, "one bracket too many"},
    {"{}}"sv, "one brace too many"},
    {"[1, 2]]"sv, "one bracket too many after values"},
    {"[}"sv, "brace closes an array"},
    {"{]"sv, "bracket closes an object"},
    {"[{]"sv, "bracket closes the inner object"},
    {"[[}]"sv, "brace closes the inner array"},
    {R"({"a": [1})"sv, "brace closes an array inside an object"},
    {R"(]")"sv, "the bracket is read before the string that follows it"},
    {"[}]"sv, "the right bracket after the wrong one does not repair it"},
    {R"("a"])"sv, "bracket after a closed string"},
    {R"(["\""]])"sv, "an escaped quote inside a closed string, then one bracket too many"},
    {R"({"a": "}"}})"sv, "the brace in the string does not count, the last one is too many"},
    {R"(\])"sv, "a backslash outside a string does not escape a bracket"},
    {"\0]"sv, "U+0000 before the bracket"},
    {"é]"sv, "a two-byte character before the bracket"},
    {"［]"sv, "a full-width bracket opens nothing"},
};

class malformed_test : public testing::TestWithParam<std::tuple<implementation, malformed_case>> {};

TEST_P(malformed_test, gives_no_result) {
  const auto& [impl, c] = GetParam();
  EXPECT_EQ(as_string(impl.closing_string(c.input)), std::nullopt);
  EXPECT_EQ(as_string(impl.completion(c.input)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(table, malformed_test,
                         testing::Combine(testing::ValuesIn(implementations()),
                                          testing::ValuesIn(malformed_cases)),
                         case_name<malformed_case>);

// ---------------------------------------------------------------------------
// Deep nesting: no recursion, so the depth is limited only by memory for the
// stack. The texts are built only when a test runs.

struct deep_case {
  const char* reason;
  std::string (*input)();
  std::optional<std::string> (*closing)();  // nullopt: malformed
};

void PrintTo(const deep_case& c, std::ostream* os) { *os << c.reason; }

const deep_case deep_cases[] = {
    {"a hundred thousand arrays", [] { return repeat("[", 100'000); },
     []() -> std::optional<std::string> { return repeat("]", 100'000); }},
    {"ten million arrays", [] { return repeat("[", 10'000'000); },
     []() -> std::optional<std::string> { return repeat("]", 10'000'000); }},
    {"a hundred thousand objects each holding an array",
     [] { return repeat(R"({"a": [)", 100'000); },
     []() -> std::optional<std::string> { return repeat("]}", 100'000); }},
    {"an open string on top of a deep nesting", [] { return repeat("[", 100'000) + R"("abc)"; },
     []() -> std::optional<std::string> {
       std::string closing = "\"";
       return closing.append(repeat("]", 100'000));
     }},
    {"a deep nesting closed again, then one bracket too many",
     [] { return repeat("[", 100'000) + repeat("]", 100'001); },
     []() -> std::optional<std::string> { return std::nullopt; }},
    {"a brace closing the innermost of a deep nesting of arrays",
     [] { return repeat("[", 100'000) + "}"; },
     []() -> std::optional<std::string> { return std::nullopt; }},
};

class deep_test : public testing::TestWithParam<std::tuple<implementation, deep_case>> {};

TEST_P(deep_test, closes_every_level) {
  const auto& [impl, c] = GetParam();
  const std::string input = c.input();
  const std::optional<std::string> closing = c.closing();
  // Compared by hand: a failure must not print ten million brackets.
  const std::optional<std::string> got = as_string(impl.closing_string(input));
  ASSERT_EQ(got.has_value(), closing.has_value());
  const std::optional<std::string> completion = as_string(impl.completion(input));
  ASSERT_EQ(completion.has_value(), closing.has_value());
  if (!closing) return;
  EXPECT_TRUE(*got == *closing) << "closing string of " << got->size() << " bytes, expected "
                                << closing->size();
  EXPECT_TRUE(*completion == input + *closing)
      << "completion of " << completion->size() << " bytes, expected "
      << input.size() + closing->size();
}

INSTANTIATE_TEST_SUITE_P(table, deep_test,
                         testing::Combine(testing::ValuesIn(implementations()),
                                          testing::ValuesIn(deep_cases)),
                         case_name<deep_case>);

// ---------------------------------------------------------------------------
// The scan stops at the first offending bracket. The input lies at the start
// of a readable page followed by one that cannot be read, and the view runs
// over both: a scan that went on to the end of the input would fault in the
// second page. A scanner may still read ahead within a block of the first.

class guarded_pages {
 public:
  guarded_pages() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* memory =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    memory_ = static_cast<char*>(memory);
    if (::mprotect(memory_ + page_, page_, PROT_NONE) != 0) {
      ::munmap(memory_, 2 * page_);
      memory_ = nullptr;
    }
  }
  guarded_pages(const guarded_pages&) = delete;
  guarded_pages& operator=(const guarded_pages&) = delete;
  ~guarded_pages() {
    if (memory_ != nullptr) ::munmap(memory_, 2 * page_);
  }

  bool ready() const { return memory_ != nullptr; }

  // `prefix` at the start of the readable page, the rest of it filled with
  // `[`, which a scan that went on would have to keep reading; the view
  // covers the unreadable page too.
  std::string_view input(std::string_view prefix) {
    std::memset(memory_, '[', page_);
    prefix.copy(memory_, prefix.size());
    return {memory_, 2 * page_};
  }

 private:
  std::size_t page_;
  char* memory_ = nullptr;
};

struct stop_case {
  std::string_view prefix;
  const char* reason;
};

void PrintTo(const stop_case& c, std::ostream* os) {
  *os << c.reason << ": " << testing::PrintToString(c.prefix);
}

const stop_case stop_cases[] = {
    {"]"sv, "the first character closes nothing"},
    {"[}"sv, "the second character closes the wrong kind"},
    {R"({"a": [1, "]"}]} )"sv, "after strings and values, a brace closes an array"},
    {R"(]")"sv, "a string would open after the bracket"},
};

class stop_test : public testing::TestWithParam<std::tuple<implementation, stop_case>> {};

TEST_P(stop_test, reads_nothing_past_the_offending_bracket) {
  const auto& [impl, c] = GetParam();
  guarded_pages pages;
  ASSERT_TRUE(pages.ready());
  EXPECT_EQ(as_string(impl.closing_string(pages.input(c.prefix))), std::nullopt);
  EXPECT_EQ(as_string(impl.completion(pages.input(c.prefix))), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(table, stop_test,
                         testing::Combine(testing::ValuesIn(implementations()),
                                          testing::ValuesIn(stop_cases)),
                         case_name<stop_case>);

}  // namespace
