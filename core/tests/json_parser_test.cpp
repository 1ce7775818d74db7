// The incremental JSON parser, through every kernel this machine runs (the
// plain one first). Each table row is fed whole, split in two at every
// point, and byte by byte: the reports (with adjacent pieces of text merged),
// the status, the error and its place must not depend on the split, and the
// closing string after every byte must equal the core's closing string of
// what has been fed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kerbrin/json_event_log.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/json_kernels.hpp"
#include "kerbrin/json_parser.hpp"

namespace kerbrin {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the kernel's
// own namespace and not in the unnamed one below. With it a failing parameterised test shows the
// kernel's name as its parameter.
void PrintTo(const json_kernel& k, std::ostream* os) { *os << k.name; }
}  // namespace kerbrin

namespace {

using namespace std::string_view_literals;
using kerbrin::json_error;
using kerbrin::json_input;
using kerbrin::json_status;

// Every report as a word of text (see kerbrin/json_event_log.hpp).
using recorder = kerbrin::json_event_log;

// --- running a text ------------------------------------------------------

using place = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
// A tuple brings comparison and printing that GoogleTest can use directly. The order of the fields
// is the order in which the tests spell out their expected places, so a change here silently
// changes the meaning of those literals.
place as_tuple(const kerbrin::json_position& p) {
  return {p.byte, p.character, p.line, p.line_start_byte, p.line_start_character};
}

// All that a run leaves to be seen, gathered so that two ways of feeding the same text can be
// compared in one expression. A run that is split must equal the whole one in each member, the
// closing string and the faults included.
struct outcome {
  std::string log;
  json_status status = json_status::ok;
  json_error error = json_error::none;
  place error_at{};
  place end_at{};
  std::string closing;  // before finish()
  bool complete = false;
  std::vector<std::string> faults;

  // Defaulted, so a member added later takes part in the comparison without further work, and its
  // value then must not depend on how the text was cut.
  bool operator==(const outcome&) const = default;
};

// Strings go through PrintToString, which quotes them and escapes control bytes, so a raw line
// feed or U+0001 in a log stays readable in a failure message.
void PrintTo(const outcome& o, std::ostream* os) {
  *os << "log " << testing::PrintToString(o.log) << ", status " << static_cast<int>(o.status)
      << ", error " << static_cast<int>(o.error) << " at " << testing::PrintToString(o.error_at)
      << ", closing " << testing::PrintToString(o.closing) << ", faults "
      << testing::PrintToString(o.faults);
}

// The parser states the length first and then writes into storage of that size. The string is
// filled with NUL bytes beforehand, so if fewer bytes were written than announced, the NULs left
// over would show up in the comparison.
std::string closing_of(const kerbrin::json_parser& parser) {
  std::string out(parser.closing_length(), '\0');
  parser.write_closing(out.data());
  return out;
}

// The core's closing string of a prefix, which must be valid.
std::string core_closing(std::string_view prefix) {
  // An empty result becomes a word that holds no quote, bracket or brace and so cannot pass for a
  // real closing string. A prefix that the core rejects therefore appears as an ordinary mismatch
  // in the test's output, not as a read of an empty optional.
  const std::optional<kerbrin::text> closing = kerbrin::get_closing_string_for_partial_json(prefix);
  return closing ? std::string(closing->data(), closing->size()) : std::string("(malformed)");
}

// Feeds `text` cut at `cuts` (increasing offsets), then finishes. With
// `check_closing`, the closing string after every chunk is compared with the
// core's for the text the parser has accepted.
outcome run(const kerbrin::json_kernel& kernel, std::string_view text, json_input input,
            const std::vector<std::size_t>& cuts, bool check_closing = false) {
  // Declared before the parser that reports to it, so that it is destroyed after the parser.
  recorder consumer;
  kerbrin::json_parser parser(consumer, input, kernel);
  std::size_t from = 0;
  // Passes on the bytes from the end of the last chunk up to `to`. The status of the feed is
  // ignored on purpose: chunks that lie after an error are still fed, which puts to the test that
  // a failed parser neither reports more nor moves its error.
  const auto feed_to = [&](std::size_t to) {
    parser.feed(text.substr(from, to - from));
    from = to;
    if (check_closing) {
      // After a failure only the bytes before the error count as accepted. For `[1,]` the error is
      // at byte 3, so the closing string is compared with the core's for `[1,` and not for the
      // whole text, which is no valid prefix.
      const std::size_t accepted =
          parser.error() == json_error::none ? from : parser.error_position().byte;
      EXPECT_EQ(closing_of(parser), core_closing(text.substr(0, accepted)))
          << "after " << from << " bytes";
    }
  };
  for (const std::size_t cut : cuts) feed_to(cut);
  // The rest of the text after the last cut. Without cuts this is the whole text in one chunk, and
  // an empty text still gets one feed of no bytes.
  feed_to(text.size());
  outcome o;
  // The order matters from here on. The closing string belongs to the text as fed, whereas error,
  // positions and completeness are read after finish(), because finish() may itself end a
  // top-level number or fail with unexpected_end, as it does for `[1,`.
  o.closing = closing_of(parser);
  o.status = parser.finish();
  // The log puts a space before each report, so `[ n1i` is held as ` [ n1i`. The first space is
  // dropped to match the tables. The empty log is kept apart because substr(1) on an empty string
  // throws.
  o.log = consumer.log.empty() ? consumer.log : consumer.log.substr(1);
  o.error = parser.error();
  o.error_at = as_tuple(parser.error_position());
  o.end_at = as_tuple(parser.position());
  o.complete = parser.complete();
  o.faults = consumer.faults;
  return o;
}

// Gives the inner offsets alone: a text of three bytes yields 1 and 2, and run() adds the last
// chunk itself. Texts of no byte or one byte yield no cuts, so no chunk is empty except for an
// empty text.
std::vector<std::size_t> every_byte(std::string_view text) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < text.size(); ++i) cuts.push_back(i);
  return cuts;
}

// Copies the kernels into a vector of their own, which can be handed to ValuesIn or asked for its
// front. The tests that compare with the plain kernel rely on its being first.
std::vector<kerbrin::json_kernel> kernels() {
  const auto all = kerbrin::available_json_kernels();
  return std::vector<kerbrin::json_kernel>(all.begin(), all.end());
}

// GoogleTest wants names that are unique and made of letters, digits and underscores. The kernel's
// name repeats for each row, so the index is added. It counts over the whole product with the rows
// running fastest: with 3 rows, index 4 is row 1 of the second kernel, that is, index modulo the
// number of rows.
template <class Case>
std::string case_name(const testing::TestParamInfo<std::tuple<kerbrin::json_kernel, Case>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index);
}

// Long enough that a vector skip reads whole blocks of it.
const std::string long_run(40, 'x');
// These strings are built at start-up, and the tables below join them into their rows. Within one
// source file such objects are initialised in the order of their definition, so they must stay
// above the tables.
const std::string long_space(40, ' ');
// Long enough that a skip which goes on in wider blocks after its first
// 32 bytes stops in the second half of its second wider block.
const std::string longer_run(84, 'x');
// Indentation of spaces with each other kind of white space inside it, each
// far enough into its run that a vector of spaces reaches it.
const std::string mixed_space =
    "\n" + std::string(18, ' ') + "\t" + std::string(18, ' ') + "\r\n" + std::string(17, ' ');
// Three-byte characters, read two at a time after the first where eight
// bytes are at hand.
const std::string ri = "\u65e5";
// Twelve bytes in four characters. The error offsets in the invalid table count on this length:
// after an opening quote at byte 0 the run fills bytes 1 to 12, and whatever follows it starts at
// 13.
const std::string ri_run = ri + ri + ri + ri;

// --- valid texts ---------------------------------------------------------

struct valid_case {
  // A whole JSON text. The test expects nothing left to close before finish() and a complete value
  // after it, so a prefix of a text does not belong in this table.
  std::string text;
  // Words separated by spaces: brackets and braces for containers, `k"..."` for a key, `s"..."`
  // for a string, and `n...` for a number, followed by `i` for an integer or `f` when it has a
  // fraction or an exponent. Inside the quotes a control byte is written as `\x0a`, and a quote or
  // backslash gets a backslash before it.
  std::string log;
  const char* reason;
  // Left out by rows of ordinary UTF-8. Rows that hold encoded surrogates must name the other
  // input, since checked UTF-8 refuses those bytes.
  json_input input = json_input::utf8;
};

// Puts the reason first, so that a failing row can be found in the table by its wording and not by
// its index.
void PrintTo(const valid_case& c, std::ostream* os) {
  *os << c.reason << ": " << testing::PrintToString(c.text);
}

// The expected logs are those of the text fed whole, and the other splits are measured against
// that same run. A new row therefore needs no cuts of its own: the test makes them all.
const valid_case valid_cases[] = {
    // Top-level values of every kind.
    {"0", "n0i", "a top-level number ends at finish()"},
    {"-0 ", "n-0i", "a negative zero, ended by white space"},
    {"-12.5e+3", "n-12.5e+3f", "sign, fraction and signed exponent"},
    {"1E5", "n1E5f", "an upper-case exponent makes a non-integer"},
    {"1e-2", "n1e-2f", "a negative exponent"},
    {"0.000", "n0.000f", "a zero with a fraction"},
    {"123456789012345678901234567890", "n123456789012345678901234567890i",
     "digits beyond any machine word"},
    {"true", "true", "true"},
    {"false", "false", "false"},
    {"null", "null", "null"},
    {R"("")", R"(s"")", "an empty string"},
    {"[]", "[ ]", "an empty array"},
    {"{}", "{ }", "an empty object"},
    // White space, only the four kinds, around and between everything.
    {" \t\n\r[ \t\n\r1 \t\n\r, \t\n\r2 \t\n\r] \t\n\r", "[ n1i n2i ]",
     "all four kinds of white space"},
    {long_space + "[" + long_space + "1" + long_space + "," + long_space + "{" + long_space +
         "\"k\"" + long_space + ":" + long_space + "2" + long_space + "}" + long_space + "]" +
         long_space,
     R"([ n1i { k"k" n2i } ])", "long runs of white space between every token"},
    {"[" + mixed_space + "1" + mixed_space + "," + mixed_space + "{" + mixed_space + "\"k\"" +
         mixed_space + ":" + mixed_space + "2" + mixed_space + "}" + mixed_space + "]" +
         mixed_space,
     R"([ n1i { k"k" n2i } ])", "tabs, line feeds and carriage returns inside long indentation"},
    // Containers.
    {R"({"a": [1, "b"]})", R"({ k"a" [ n1i s"b" ] })", "an array inside an object"},
    {R"([[[]], {"a": {"b": {}}}])", R"([ [ [ ] ] { k"a" { k"b" { } } } ])",
     "nested containers of both kinds"},
    {"[true,false,null,0,-1.5]", "[ true false null n0i n-1.5f ]",
     "literals and numbers as elements"},
    {R"({"a":1,"a":2})", R"({ k"a" n1i k"a" n2i })", "a duplicate key is reported twice"},
    {"[1,[2,[3]],4]", "[ n1i [ n2i [ n3i ] ] n4i ]", "numbers ended by `,` and `]`"},
    {R"({"x":0})", R"({ k"x" n0i })", "a number ended by `}`"},
    // Escapes.
    {R"("\"\\\/\b\f\n\r\t")", R"(s"\"\\/\x08\x0c\x0a\x0d\x09")", "every simple escape"},
    {R"("\u0041\u00e9\u4E2D\uFFFF")", "s\"A\u00e9\u4e2d\uffff\"",
     "\\u escapes of one, two and three bytes"},
    {R"("\ud83d\ude00")", "s\"\U0001F600\"", "a surrogate pair is one four-byte character"},
    {R"("\ud800")", "s\"\xed\xa0\x80\"", "a lone high surrogate escape"},
    {R"("\udc00x")", "s\"\xed\xb0\x80x\"", "a lone low surrogate escape"},
    {R"("\ud800\u0041")",
     "s\"\xed\xa0\x80"
     "A\"",
     "a high surrogate followed by another escape"},
    {R"("\ud800\ud800\udc00")", "s\"\xed\xa0\x80\U00010000\"", "a lone high, then a pair"},
    {R"("\ud800\n")", "s\"\xed\xa0\x80\\x0a\"", "a high surrogate before a simple escape"},
    {R"("\ud800x")", "s\"\xed\xa0\x80x\"", "a high surrogate before a character"},
    {R"("a\u0000b")", R"(s"a\x00b")", "an escaped U+0000"},
    {R"({"\u006b\n":"v"})", R"({ k"k\x0a" s"v" })", "escapes in a key"},
    {"\"" + long_run + "\\n" + long_run + "\\u00e9" + long_run + "\"",
     "s\"" + long_run + "\\x0a" + long_run + "\u00e9" + long_run + "\"",
     "escapes between long runs"},
    {"\"" + longer_run + "\\t" + longer_run + "\u00e9\"",
     "s\"" + longer_run + "\\x09" + longer_run + "\u00e9\"",
     "an escape and a character deep in longer runs"},
    // Raw characters.
    {"\"\u00e9\u4e2d\U0001F600\"", "s\"\u00e9\u4e2d\U0001F600\"",
     "two-, three- and four-byte characters"},
    {"\"" + long_run + "\u00e9" + long_run + "\U0010FFFF\"",
     "s\"" + long_run + "\u00e9" + long_run + "\U0010FFFF\"", "characters inside long runs"},
    {"\"\x7f\"", "s\"\x7f\"", "DEL is not a control character"},
    {"\"\xed\x9f\xbf\xee\x80\x80\"", "s\"\xed\x9f\xbf\xee\x80\x80\"",
     "the code points on each side of the surrogates"},
    {"\"" + ri_run + "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf" + ri + "\u00e9" + ri_run +
         "\U0001F600" + ri_run + "x\"",
     "s\"" + ri_run + "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf" + ri + "\u00e9" + ri_run +
         "\U0001F600" + ri_run + "x\"",
     "runs of three-byte characters, the lowest and highest of each side of the surrogates "
     "among them, with characters of other lengths"},
    {"{\"" + ri_run + ri + "\": \"" + ri + ri + "\"}",
     "{ k\"" + ri_run + ri + "\" s\"" + ri + ri + "\" }",
     "a key and a string of three-byte characters"},
    {"[\"\xed\xa0\x80\", \"\xed\xbf\xbf" + long_run + "\"]",
     "[ s\"\xed\xa0\x80\" s\"\xed\xbf\xbf" + long_run + "\" ]",
     "lone surrogates in input that may hold them", json_input::utf8_with_surrogates},
    {"\"\u00e9\"", "s\"\u00e9\"", "ordinary characters in input that may hold surrogates",
     json_input::utf8_with_surrogates},
    {"{\"" + long_run + "\u00e9\u4e2d\U0001F600\xed\xb0\x80" + long_run + "\u4e2d\": 1}",
     "{ k\"" + long_run + "\u00e9\u4e2d\U0001F600\xed\xb0\x80" + long_run + "\u4e2d\" n1i }",
     "characters of every length in long runs, passed over unchecked",
     json_input::utf8_with_surrogates},
};

// Holds no state of its own. The parameter pairs one kernel with one row, so each row is a
// separate test for each kernel and fails by itself.
class valid_test : public testing::TestWithParam<std::tuple<kerbrin::json_kernel, valid_case>> {};

// The whole text is checked against the table first and then serves as the reference for the split
// runs. The byte-by-byte run also compares closing strings, which covers every prefix, so the runs
// with a single cut leave that costly comparison out.
TEST_P(valid_test, reports_the_same_whatever_the_chunks) {
  const auto& [kernel, c] = GetParam();
  const outcome whole = run(kernel, c.text, c.input, {}, true);
  EXPECT_EQ(whole.log, c.log);
  EXPECT_EQ(whole.status, json_status::ok);
  EXPECT_EQ(whole.error, json_error::none);
  // Read after finish(), so a bare number such as `0`, which could go on until then, counts as
  // complete here too.
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.closing, "");
  EXPECT_TRUE(whole.faults.empty()) << testing::PrintToString(whole.faults);
  EXPECT_EQ(run(kernel, c.text, c.input, every_byte(c.text), true), whole) << "byte by byte";
  // Cuts at 0 or at the end would only add an empty chunk, so they are left out. `[]` has the
  // single cut 1. The checks do not abort the test, so one failing row shows all the cuts at which
  // it fails.
  for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
    EXPECT_EQ(run(kernel, c.text, c.input, {cut}), whole) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(table, valid_test,
                         testing::Combine(testing::ValuesIn(kernels()),
                                          testing::ValuesIn(valid_cases)),
                         case_name<valid_case>);

// --- invalid texts -------------------------------------------------------

struct invalid_case {
  // Fed to its end even when the error lies earlier, so the bytes after the error also check that
  // nothing more is reported.
  std::string text;
  // May come from a feed or from finish(). A text that merely stops too soon, such as `[1,`,
  // passes each feed and fails with unexpected_end at the finish.
  json_error error;
  // Counted from 0, and naming the byte that cannot continue the text, not the start of the token
  // it is in. In `trx` that is 2, the `x`. For unexpected_end it is the length of the text: 2 for
  // `1.`.
  std::uint64_t byte;  // where the error is
  // A number here may lack its `i` or `f`. In `[1}` the brace is refused before it can end the
  // number, which leaves `[ n1`, while in `[1,]` the comma has ended it and the log reads `[ n1i`.
  std::string log;     // what was reported before it
  const char* reason;
  json_input input = json_input::utf8;
};

void PrintTo(const invalid_case& c, std::ostream* os) {
  *os << c.reason << ": " << testing::PrintToString(c.text);
}

// For broken UTF-8 the offset depends on which byte rules the character out. C0 can start nothing,
// so `"\xc0\x80"` fails at byte 1. E0 is a proper lead byte and only 9F after it is wrong, so that
// row fails at 2. After `ri_run` the same pair lies at 13 and 14, hence 14. In the rows with long
// runs, 41 and 85 are the opening quote plus 40 or 84 letters.
const invalid_case invalid_cases[] = {
    // Structure.
    {"[1,]", json_error::expected_value, 3, "[ n1i", "a trailing comma in an array"},
    {R"({"a" 1})", json_error::expected_colon, 5, R"({ k"a")", "a key without a colon"},
    {R"({"a":1,})", json_error::expected_key, 7, R"({ k"a" n1i)", "a trailing comma in an object"},
    {"{1:2}", json_error::expected_key, 1, "{", "a key that is not a string"},
    {"{'a':2}", json_error::expected_key, 1, "{", "a single-quoted key"},
    {"[1 2]", json_error::expected_comma_or_end, 3, "[ n1i", "two elements without a comma"},
    {"[1}", json_error::expected_comma_or_end, 2, "[ n1", "a brace ends an array after a number"},
    {R"({"a":1])", json_error::expected_comma_or_end, 6, R"({ k"a" n1)",
     "a bracket ends an object"},
    {R"(["a"})", json_error::expected_comma_or_end, 4, R"([ s"a")",
     "a brace ends an array after a string"},
    {"]", json_error::expected_value, 0, "", "a closer with nothing open"},
    {"[}", json_error::expected_value, 1, "[", "a brace right after `[`"},
    {"{]", json_error::expected_key, 1, "{", "a bracket right after `{`"},
    {"[,1]", json_error::expected_value, 1, "[", "a comma before the first element"},
    {R"({"a":})", json_error::expected_value, 5, R"({ k"a")", "a member without a value"},
    {"1 2", json_error::extra_data, 2, "n1i", "two top-level values"},
    {"[1]]", json_error::extra_data, 3, "[ n1i ]", "a closer after the top-level value"},
    {"{} x", json_error::extra_data, 3, "{ }", "a letter after the top-level value"},
    {"\"a\"\"b\"", json_error::extra_data, 3, R"(s"a")", "a string after a string"},
    {"/* c */ 1", json_error::expected_value, 0, "", "a comment"},
    {"'a'", json_error::expected_value, 0, "", "a single-quoted string"},
    {"\xef\xbb\xbf[]", json_error::expected_value, 0, "", "a byte-order mark"},
    {"[\xc3\xa9]", json_error::expected_value, 1, "[", "a non-ASCII character outside a string"},
    {"\xed\xa0\x80", json_error::expected_value, 0, "", "a lone surrogate outside a string",
     json_input::utf8_with_surrogates},
    {"[\v]", json_error::expected_value, 1, "[", "a vertical tab is not white space"},
    {"[" + std::string(20, ' ') + "\v]", json_error::expected_value, 21, "[",
     "nor after a run of spaces"},
    {"[" + std::string(18, ' ') + "\t" + std::string(18, ' ') + "\f1]", json_error::expected_value,
     38, "[", "nor a form feed after a tab in a run of spaces"},
    // Numbers.
    {"01", json_error::extra_data, 1, "n0",
     "a leading zero ends the number (but nothing is reported at the byte that fails)"},
    {"[01]", json_error::expected_comma_or_end, 2, "[ n0", "a leading zero inside an array"},
    {"-a", json_error::invalid_number, 1, "n-", "a sign without digits"},
    {"[-a]", json_error::invalid_number, 2, "[ n-", "a sign without digits inside an array"},
    {"[-]", json_error::invalid_number, 2, "[ n-", "a sign alone inside an array"},
    {"[1.]", json_error::invalid_number, 3, "[ n1.", "a point without digits after it"},
    {"[1e]", json_error::invalid_number, 3, "[ n1e", "an exponent without digits"},
    {"[1e+]", json_error::invalid_number, 4, "[ n1e+", "an exponent sign without digits"},
    {"[1.5.]", json_error::expected_comma_or_end, 4, "[ n1.5", "a second point"},
    {"[1x]", json_error::expected_comma_or_end, 2, "[ n1", "a letter after a number"},
    {"+1", json_error::expected_value, 0, "", "a leading plus"},
    {".5", json_error::expected_value, 0, "", "a leading point"},
    {"NaN", json_error::expected_value, 0, "", "NaN"},
    {"Infinity", json_error::expected_value, 0, "", "Infinity"},
    {"-Infinity", json_error::invalid_number, 1, "n-", "-Infinity"},
    {"--1", json_error::invalid_number, 1, "n-", "two signs"},
    {"1.", json_error::unexpected_end, 2, "n1.", "a point at the end"},
    {"-", json_error::unexpected_end, 1, "n-", "a sign at the end"},
    {"1e", json_error::unexpected_end, 2, "n1e", "an exponent mark at the end"},
    // Literals.
    {"trx", json_error::invalid_literal, 2, "", "a wrong letter in true"},
    {"nul1", json_error::invalid_literal, 3, "", "a digit in null"},
    {"True", json_error::expected_value, 0, "", "literals are lower case"},
    {"[falsey]", json_error::expected_comma_or_end, 6, "[ false", "a letter after a whole literal"},
    {"tru", json_error::unexpected_end, 3, "", "a literal cut short"},
    // Strings.
    {R"("a\x")", json_error::invalid_escape, 3, R"(s"a)", "an unknown escape"},
    {R"("\u12g4")", json_error::invalid_unicode_escape, 5, R"(s")",
     "a letter that is not hexadecimal"},
    {R"("\u")", json_error::invalid_unicode_escape, 3, R"(s")", "a quote inside \\u"},
    {R"("\ud800\x")", json_error::invalid_escape, 8, R"(s")",
     "an unknown escape after a high surrogate"},
    {R"("\ud800\udcx")", json_error::invalid_unicode_escape, 11, R"(s")",
     "a bad digit where the low half may still come keeps the high surrogate held"},
    {R"("\ud800\u12x")", json_error::invalid_unicode_escape, 11, "s\"\xed\xa0\x80",
     "a first digit that rules out a low half shows the high surrogate alone"},
    {R"("\ud800\ud8x")", json_error::invalid_unicode_escape, 11, "s\"\xed\xa0\x80",
     "a second digit that rules out a low half shows the high surrogate alone"},
    {"\"\\ud800\x01\"", json_error::control_character, 7, R"(s")",
     "a control character right after a high surrogate does not show it"},
    {"\"\\ud800\x80\"", json_error::invalid_utf8, 7, R"(s")",
     "a stray continuation byte right after a high surrogate does not show it"},
    {"\"\\ud800\xff\"", json_error::invalid_utf8, 7, R"(s")",
     "a byte that starts no character right after a high surrogate does not show it"},
    {"\"a\x01\"", json_error::control_character, 2, R"(s"a)", "U+0001 in a string"},
    {"\"\n\"", json_error::control_character, 1, R"(s")", "a raw line feed in a string"},
    {"\"\t\"", json_error::control_character, 1, R"(s")", "a raw tab in a string"},
    {"\"" + long_run + "\x1f\"", json_error::control_character, 41, "s\"" + long_run,
     "U+001F after a long run"},
    {"\"" + longer_run + "\x01\"", json_error::control_character, 85, "s\"" + longer_run,
     "U+0001 deep in a longer run"},
    {"\"abc", json_error::unexpected_end, 4, R"(s"abc)", "an open string at the end"},
    {"\"a\\", json_error::unexpected_end, 3, R"(s"a)", "a backslash at the end"},
    {R"("\ud83d)", json_error::unexpected_end, 7, R"(s")",
     "a high surrogate at the end is held back"},
    // UTF-8.
    {"\"\xc3\x28\"", json_error::invalid_utf8, 2, R"(s")", "a lead byte without its continuation"},
    {"\"\xc0\x80\"", json_error::invalid_utf8, 1, R"(s")", "C0 starts only overlong forms"},
    {"\"\xc1\xbf\"", json_error::invalid_utf8, 1, R"(s")", "C1 starts only overlong forms"},
    {"\"\xe0\x9f\xbf\"", json_error::invalid_utf8, 2, R"(s")", "an overlong three-byte form"},
    {"\"\xf0\x8f\xbf\xbf\"", json_error::invalid_utf8, 2, R"(s")", "an overlong four-byte form"},
    {"\"\xed\xa0\x80\"", json_error::invalid_utf8, 2, R"(s")", "a surrogate in checked UTF-8"},
    {"\"\xf4\x90\x80\x80\"", json_error::invalid_utf8, 2, R"(s")", "a code point above U+10FFFF"},
    {"\"\xf5\x80\x80\x80\"", json_error::invalid_utf8, 1, R"(s")", "F5 starts nothing"},
    {"\"ab\x80\"", json_error::invalid_utf8, 3, R"(s"ab)", "a stray continuation byte"},
    {"\"\xe2\x82\"", json_error::invalid_utf8, 3, R"(s")", "a quote inside a three-byte character"},
    {"\"\xf0\x9f\x98\"", json_error::invalid_utf8, 4, R"(s")",
     "a quote inside a four-byte character"},
    {"\"" + long_run + "\xff" + "\"", json_error::invalid_utf8, 41, "s\"" + long_run,
     "FF after a long run"},
    {"\"" + ri_run + "\xe0\x9f\xbf" + ri + ri + "\"", json_error::invalid_utf8, 14, "s\"" + ri_run,
     "an overlong three-byte form second in a pair after a run of three-byte characters"},
    {"\"" + ri + ri + ri + "\xe0\x9f\xbf" + ri + ri + "\"", json_error::invalid_utf8, 11,
     "s\"" + ri + ri + ri, "an overlong three-byte form first in a pair"},
    {"\"" + ri + ri + ri + "\xed\xa0\x80" + ri + ri + "\"", json_error::invalid_utf8, 11,
     "s\"" + ri + ri + ri, "a surrogate first in a pair"},
    {"\"" + ri_run + "\xed\xbf\xbf" + ri + ri + "\"", json_error::invalid_utf8, 14, "s\"" + ri_run,
     "the last surrogate second in a pair"},
    {"\"" + ri_run + ri + "\xe6\x97\x41" + ri + ri + "\"", json_error::invalid_utf8, 18,
     "s\"" + ri_run + ri, "a three-byte character missing its last continuation byte"},
    {"\"" + ri_run + "\xe6\xc0\xa5" + ri + ri + "\"", json_error::invalid_utf8, 14, "s\"" + ri_run,
     "a lead byte where a continuation byte belongs"},
    {"\"\xe2\x82", json_error::unexpected_end, 3, R"(s")", "the text ends inside a character"},
    // The end of the text.
    {"[1,", json_error::unexpected_end, 3, "[ n1i", "an open array"},
    {R"({"a")", json_error::unexpected_end, 4, R"({ k"a")", "a key without its value"},
    {"", json_error::unexpected_end, 0, "", "nothing"},
    {"  ", json_error::unexpected_end, 2, "", "white space alone"},
};

class invalid_test : public testing::TestWithParam<std::tuple<kerbrin::json_kernel, invalid_case>> {
};

// The table gives only the byte of the error. Its character and line are still held to one value
// across the splits, because the comparison with the whole run covers the full place.
TEST_P(invalid_test, fails_at_the_first_byte_that_cannot_continue) {
  const auto& [kernel, c] = GetParam();
  const outcome whole = run(kernel, c.text, c.input, {}, true);
  EXPECT_EQ(whole.status, json_status::failed);
  EXPECT_EQ(whole.error, c.error);
  EXPECT_EQ(std::get<0>(whole.error_at), c.byte);
  EXPECT_EQ(whole.log, c.log);
  EXPECT_TRUE(whole.faults.empty()) << testing::PrintToString(whole.faults);
  // Most of these runs go on feeding single bytes after the failure. Their equality with the whole
  // run shows that a failed parser keeps its log, error and position however many chunks follow.
  EXPECT_EQ(run(kernel, c.text, c.input, every_byte(c.text), true), whole) << "byte by byte";
  for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
    EXPECT_EQ(run(kernel, c.text, c.input, {cut}), whole) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(table, invalid_test,
                         testing::Combine(testing::ValuesIn(kernels()),
                                          testing::ValuesIn(invalid_cases)),
                         case_name<invalid_case>);

// --- the other behaviour, once per kernel --------------------------------

class json_parser_test : public testing::TestWithParam<kerbrin::json_kernel> {};

// One instance for each kernel, named by the kernel alone. No index is needed as long as the
// kernels' names differ from one another and hold only characters that a test name may have.
INSTANTIATE_TEST_SUITE_P(kernel, json_parser_test, testing::ValuesIn(kernels()),
                         [](const testing::TestParamInfo<kerbrin::json_kernel>& info) {
                           return std::string(info.param.name);
                         });

// Positions count characters as code points and lines by line feeds alone.
TEST_P(json_parser_test, positions_count_characters_and_lines) {
  struct row {
    // A view, so the text must live as long as the rows. Literals do, and the one text put
    // together at run time is kept in a named string for that reason.
    std::string_view text;
    json_input input;
    place error_at;  // byte, character, line, line start byte, line start character
    const char* reason;
  };
  const std::string long_text = "[\"" + long_run + "\u00e9\",\n" + long_space + "x]";
  const row rows[] = {
      {"[\"\u00e9\", x]",
       json_input::utf8_with_surrogates,
       {7, 6, 1, 0, 0},
       "a two-byte character counts once"},
      {"[\"\xed\xa0\x80\", x]",
       json_input::utf8_with_surrogates,
       {8, 6, 1, 0, 0},
       "so does a lone surrogate"},
      {"[\n1,\n  x]", json_input::utf8, {7, 7, 3, 5, 5}, "lines after two line feeds"},
      {"[\"\U0001F600\",\r\n \"\u00e9\", x]",
       json_input::utf8,
       {17, 13, 2, 10, 7},
       "characters before the line"},
      {"[\r\r x]", json_input::utf8, {4, 4, 1, 0, 0}, "a carriage return starts no line"},
      {long_text,
       json_input::utf8,
       {87, 86, 2, 47, 46},
       "a chunk long enough to be counted in blocks"},
  };
  for (const row& r : rows) {
    const outcome whole = run(GetParam(), r.text, r.input, {});
    EXPECT_EQ(whole.error_at, r.error_at) << r.reason;
    // Bytes of the same chunk that lie after the error must not be counted in the position,
    // although the parser was handed them.
    EXPECT_EQ(whole.end_at, r.error_at) << r.reason << ": a failed parser stays at its error";
    EXPECT_EQ(run(GetParam(), r.text, r.input, every_byte(r.text)).error_at, r.error_at)
        << r.reason << ", byte by byte";
  }

  recorder consumer;
  kerbrin::json_parser parser(consumer, json_input::utf8_with_surrogates, GetParam());
  // The literal spells the character whole, and substr(0, 3) keeps `[`, the quote and the first
  // byte of the character. The place after it shows that a character is counted at its lead byte,
  // without waiting for the rest.
  ASSERT_EQ(parser.feed("[\"\u00e9\n"sv.substr(0, 3)), json_status::ok);
  EXPECT_EQ(as_tuple(parser.position()), (place{3, 3, 1, 0, 0})) << "inside a cut character";
  ASSERT_EQ(parser.feed("\xa9\",\n\n\"\U0001F600\""), json_status::ok);
  EXPECT_EQ(as_tuple(parser.position()), (place{14, 10, 3, 8, 7}));
}

// The position after each chunk, for chunks of every length from one byte to
// past the short ones, against a count made here byte by byte: characters
// of every width at every offset of a word, with and without line feeds.
TEST_P(json_parser_test, positions_after_chunks_of_every_length) {
  // A deliberately simple count that shares nothing with the kernels. It starts over from the
  // beginning of the text for each prefix, so an error cannot carry over from one chunk to the
  // next.
  const auto reference = [](std::string_view text) {
    place at{0, 0, 1, 0, 0};
    // These names refer to the elements of `at`, so the increments below change the tuple that is
    // returned.
    auto& [byte, character, line, line_start_byte, line_start_character] = at;
    for (const char c : text) {
      ++byte;
      // Continuation bytes have the form 10xxxxxx and add nothing. All other bytes start a
      // character, so the three bytes of a euro sign count once, at the first of them.
      character += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (c == '\n') {
        ++line;
        // Runs after the line feed itself has been counted, so the new line starts just behind it:
        // a line feed at byte 1 gives a start of 2.
        line_start_byte = byte;
        line_start_character = character;
      }
    }
    return at;
  };
  const std::string_view texts[] = {
      "[\"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\", 1, 2, 3]",
      "[\"\u00e9a\u00e9bb\u00e9ccc\u20ac\U0001F600d\u20ac\u20ac\u00e9\U0001F600\U0001F600xyz\"]",
      "[\n \"ab\u00e9\",\n\n  \"\U0001F600\u20ac\",\r\n   1,\n\t{\"k\u00e9y\": \"v\"}\n]",
  };
  for (const std::string_view text : texts) {
    for (std::size_t size = 1; size <= 40; ++size) {
      recorder consumer;
      kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
      for (std::size_t from = 0; from < text.size(); from += size) {
        // The last chunk is cut to what is left. With a text of 10 bytes and a size of 4 the
        // chunks end at 4, 8 and 10.
        const std::size_t to = std::min(text.size(), from + size);
        ASSERT_EQ(parser.feed(text.substr(from, to - from)), json_status::ok);
        ASSERT_EQ(as_tuple(parser.position()), reference(text.substr(0, to)))
            << "chunks of " << size << " bytes, after " << to << " of " << text;
      }
    }
  }
}

// A short chunk that begins inside a string, with one byte of every value
// at every place in it and ordinary text around it, in both inputs: the
// reports, status, error and positions are the plain kernel's, whose
// machine reads every chunk byte by byte.
TEST_P(json_parser_test, short_chunks_inside_a_string_read_as_the_plain_kernel_reads_them) {
  // The front of the list is the plain kernel. The instance of this test for the plain kernel
  // itself compares it with its own result and can only show that the result is repeatable.
  const kerbrin::json_kernel plain = kernels().front();
  for (const json_input input : {json_input::utf8, json_input::utf8_with_surrogates}) {
    // With each place and each byte value this makes 153 x 256 texts, or 39168, for each input.
    // Lengths up to 17 fall on both sides of 8 and 16 bytes.
    for (std::size_t length = 1; length <= 17; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int value = 0; value < 256; ++value) {
          std::string chunk(length, 'a');
          // Many of these values change the meaning of the text. A quote ends the string early,
          // and a backslash in the last place escapes the quote of the next chunk, so that the
          // text never closes. No outcome is written down here: it only has to be the one the
          // plain kernel gives.
          chunk[at] = static_cast<char>(value);
          const std::string text = "[\"" + chunk + "\"]";
          // The opening `["` is a chunk by itself, so the chunk under test begins inside the
          // string and ends before the closing quote. For a length of 8 the cuts are 2 and 10.
          const std::vector<std::size_t> cuts = {2, 2 + length};
          ASSERT_EQ(run(GetParam(), text, input, cuts), run(plain, text, input, cuts))
              << "byte " << value << " at " << at << " of " << length;
        }
      }
    }
  }
}

// After short chunks beyond ASCII the vector kernels send the next few short
// chunks of a string to their machine before they look at one themselves
// again; whichever of them a quote, an escape, a control byte or more text
// beyond ASCII falls in, and in whichever string, the result is the plain
// kernel's.
TEST_P(json_parser_test, short_chunks_after_text_beyond_ascii_read_as_the_plain_kernel_reads_them) {
  const kerbrin::json_kernel plain = kernels().front();
  // Twenty bytes, which make five pieces of four. The cuts do not respect characters: the second
  // piece ends after the first byte of a three-byte character and the fourth lacks the last byte
  // of another. With 2 or 4 such chunks the text that follows therefore breaks into an unfinished
  // character.
  const std::string_view beyond = "\u00e9\u00e8\u65e5\u672c\u00fc\u00df\u4e2d\u6587";
  // Several of these make the text malformed, for example the lone quote, which is then followed
  // by `yz`. Errors and their places are compared just as good results are.
  const std::string_view stoppers[] = {"\"", "\\n", "\\u00e9", "\x01", "\u00e9", "\xff", "\"]"};
  for (std::size_t beyond_chunks = 1; beyond_chunks <= 6; ++beyond_chunks) {
    for (std::size_t plain_chunks = 0; plain_chunks <= 20; ++plain_chunks) {
      for (const std::string_view stopper : stoppers) {
        for (std::size_t at = 0; at < 4; ++at) {
          // Chunks of four bytes: the text beyond ASCII, then ASCII that
          // passes, then a chunk with the stopper at `at`, then the next
          // string's ASCII.
          std::string text = "[\"";
          // Each cut is the size of the text at that moment, so the offsets rise as run()
          // requires. The first chunk also holds the opening `["` and is 6 bytes long. The others
          // of this kind have 4.
          std::vector<std::size_t> cuts;
          for (std::size_t k = 0; k != beyond_chunks; ++k) {
            // Wraps round in bytes: the sixth chunk starts again at offset 20 modulo 20, which is
            // 0 and the start of a character.
            text += beyond.substr((4 * k) % beyond.size(), 4);
            cuts.push_back(text.size());
          }
          for (std::size_t k = 0; k != plain_chunks; ++k) {
            text += "abcd";
            cuts.push_back(text.size());
          }
          text += std::string(at, 'x');
          text += stopper;
          text += "yz";
          cuts.push_back(text.size());
          // Closes the string and opens the next within one chunk, so that the chunk after it
          // begins inside a different string from the one that held the text beyond ASCII.
          text += "\", \"efgh";
          cuts.push_back(text.size());
          // Gets no cut of its own, because run() feeds whatever follows the last cut as the final
          // chunk.
          text += "ijkl\"]";
          for (const json_input input : {json_input::utf8, json_input::utf8_with_surrogates}) {
            ASSERT_EQ(run(GetParam(), text, input, cuts), run(plain, text, input, cuts))
                << beyond_chunks << " chunks beyond ASCII, " << plain_chunks
                << " plain, then a stopper at " << at << " in " << text;
          }
        }
      }
    }
  }
}

TEST_P(json_parser_test, finish_ends_the_text) {
  {
    recorder consumer;
    kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
    ASSERT_EQ(parser.feed("  "), json_status::ok);
    // White space alone does not start a value. The number that follows does, at its first byte.
    EXPECT_FALSE(parser.started());
    ASSERT_EQ(parser.feed("-1"), json_status::ok);
    EXPECT_TRUE(parser.started());
    EXPECT_FALSE(parser.complete()) << "a top-level number may go on";
    EXPECT_EQ(parser.finish(), json_status::ok);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(parser.finish(), json_status::ok) << "a second finish() gives the same status";
    // The log is read raw here, with the space that stands before each report. The number's end
    // appears once although finish() has been called twice.
    EXPECT_EQ(consumer.log, " n-1i") << "and reports nothing again";
    EXPECT_EQ(parser.feed(""), json_status::failed)
        << "a feed after finish() fails, even an empty one";
    // The late feed turns a finished parser into a failed one. Its error lies at byte 4, the end
    // of all that was fed, and the finish() after it has to report the failure and no longer the
    // earlier success.
    EXPECT_EQ(parser.error(), json_error::extra_data);
    EXPECT_EQ(as_tuple(parser.error_position()), (place{4, 4, 1, 0, 0}));
    EXPECT_EQ(parser.finish(), json_status::failed);
  }
  {
    recorder consumer;
    kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
    ASSERT_EQ(parser.feed("[1"), json_status::ok);
    EXPECT_EQ(parser.finish(), json_status::failed);
    // The number keeps no `i`, since the open array makes this an unexpected end and its end is
    // not reported.
    EXPECT_EQ(consumer.log, " [ n1") << "only a top-level number is ended by finish()";
    EXPECT_EQ(parser.error(), json_error::unexpected_end);
    EXPECT_EQ(parser.feed("]"), json_status::failed) << "a failed parser stays failed";
    EXPECT_EQ(parser.error(), json_error::unexpected_end);
    EXPECT_EQ(std::get<0>(as_tuple(parser.error_position())), 2u);
  }
  // The last byte of each of these settles the value. For the number it is the space, without
  // which it would stay open until finish().
  for (const std::string_view text : {"1 "sv, "[1]"sv, "\"a\""sv, "true"sv, "{}"sv}) {
    recorder consumer;
    kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
    ASSERT_EQ(parser.feed(text), json_status::ok);
    EXPECT_TRUE(parser.complete()) << text << " is whole before finish()";
  }
}

TEST_P(json_parser_test, a_failed_feed_reports_nothing_more) {
  recorder consumer;
  kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
  ASSERT_EQ(parser.feed("[1, tx, 2]"), json_status::failed);
  EXPECT_EQ(parser.error(), json_error::invalid_literal);
  EXPECT_EQ(parser.feed("]"), json_status::failed);
  EXPECT_EQ(parser.error(), json_error::invalid_literal);
  EXPECT_EQ(std::get<0>(as_tuple(parser.error_position())), 5u);
  // The comma had ended the number before the failure. The broken literal leaves no trace, because
  // a literal is reported only once its last letter has been read.
  EXPECT_EQ(consumer.log, " [ n1i");
  // A failure does not unwind the open containers: the array still counts as one level, and the
  // closing string still offers its bracket.
  EXPECT_EQ(parser.depth(), 1u);
  EXPECT_EQ(closing_of(parser), "]");
}

// The parser an owner makes without the risk of ending the process is the
// same parser, and a move hands its state on whole.
TEST(json_parser_made_test, by_try_make_and_moved_goes_on) {
  recorder consumer;
  std::optional<kerbrin::json_parser> made = kerbrin::json_parser::try_make(consumer);
  ASSERT_TRUE(made.has_value());
  // Stops inside a string within an array within an object, so there is an open token as well as
  // two levels for the move to carry over.
  ASSERT_EQ(made->feed(R"({"a": [1, "b)"), json_status::ok);
  kerbrin::json_parser moved(std::move(*made));
  // Destroys the parser that was moved from before the new one goes on. If the new one still
  // leaned on the old storage, a sanitizer would have a chance to see it.
  made.reset();
  ASSERT_EQ(moved.feed(R"(c"]})"), json_status::ok);
  EXPECT_EQ(moved.finish(), json_status::ok);
  EXPECT_EQ(consumer.log, R"( { k"a" [ n1i s"bc" ] })");
}

// A consumer that refuses a call stops the parser at the byte that made it:
// nothing after it is reported, and every later call is refused.
TEST_P(json_parser_test, a_consumer_can_stop_the_parser) {
  // Chosen to bring about many kinds of call: both containers, keys, a string that an escape
  // splits, a literal, an integer and a number with a sign and a fraction.
  const std::string_view text = R"({"a": [1, "b\u00e9c", true], "d": -2.5})";
  recorder all;
  {
    kerbrin::json_parser parser(all, json_input::utf8, GetParam());
    ASSERT_EQ(parser.feed(text), json_status::ok);
  }
  // The run without a refusal tells how many calls there are, so the loop below can refuse each of
  // them in turn without a number written by hand.
  const std::size_t calls = all.calls;
  ASSERT_GT(calls, 10u);
  for (std::size_t refuse = 0; refuse < calls; ++refuse) {
    for (const bool bytewise : {false, true}) {
      recorder consumer;
      // Calls are counted from 0 in each run's own order. Fed byte by byte, a token may come in
      // more pieces, so the same index can fall on a different report than in the whole run.
      consumer.refuse_call = refuse;
      kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
      json_status status = json_status::ok;
      if (bytewise) {
        // Goes on after the refusal, and the status kept is that of the last feed. This shows that
        // later feeds stay refused and, through the count of calls, that none of them reaches the
        // consumer.
        for (std::size_t i = 0; i < text.size(); ++i) status = parser.feed(text.substr(i, 1));
      } else {
        status = parser.feed(text);
      }
      EXPECT_EQ(status, json_status::failed) << "call " << refuse;
      EXPECT_EQ(parser.error(), json_error::stopped_by_consumer);
      // The refused call is itself counted, so refusing call 0 leaves a count of 1.
      EXPECT_EQ(consumer.calls, refuse + 1) << "no call after the refused one";
      EXPECT_EQ(parser.finish(), json_status::failed);
      EXPECT_EQ(parser.error(), json_error::stopped_by_consumer);
    }
  }
  recorder consumer;
  consumer.refuse_call = 1;  // begin_array, then the literal
  kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
  EXPECT_EQ(parser.feed("[ null]"), json_status::failed);
  // In `[ null]` the literal takes bytes 2 to 5. Its report is made when the second `l` is read,
  // and the refusal is therefore placed at 5.
  EXPECT_EQ(std::get<0>(as_tuple(parser.error_position())), 5u) << "at the literal's last letter";
}

// A key or string that lies whole in its chunk and needs no decoding comes
// in one call; every other comes in pieces, and both give the same log.
TEST_P(json_parser_test, whole_tokens_come_in_one_call) {
  struct row {
    std::string text;
    std::vector<std::size_t> cuts;
    // What counts is whether both ends of the token lie in one chunk. In `["ab"]` the closing
    // quote is byte 4: a cut at 4 leaves it for the next chunk and gives 0, while a cut at 5 keeps
    // it and gives 1.
    std::size_t whole;  // the keys, strings and numbers reported in one call
    std::string log;
    const char* reason;
    json_input input = json_input::utf8;
  };
  const row rows[] = {
      {R"({"a":"b"})", {}, 2, R"({ k"a" s"b" })", "a key and a string value whole in the chunk"},
      {R"(["",{"":""}])", {}, 3, R"([ s"" { k"" s"" } ])", "empty texts, whole without a piece"},
      {"\"" + longer_run + "\"",
       {},
       1,
       "s\"" + longer_run + "\"",
       "a run past the skip's first blocks"},
      {R"("\nx")", {}, 0, R"(s"\x0ax")", "an escape right after the quote"},
      {R"({"k\"":1})",
       {},
       1,
       R"({ k"k\"" n1i })",
       "an escape at the end of a key's run (the number after it whole)"},
      {"[\"a\u00e9\"]",
       {},
       0,
       "[ s\"a\u00e9\" ]",
       "a multi-byte character that checked input checks"},
      {"[\"a\u00e9\"]",
       {},
       1,
       "[ s\"a\u00e9\" ]",
       "passed over in input taken to be well-formed",
       json_input::utf8_with_surrogates},
      {R"({"ab":"cd"})",
       {3},
       1,
       R"({ k"ab" s"cd" })",
       "a key that the chunk's end cuts, the string after it whole in the next"},
      {R"(["ab"])", {1}, 1, R"([ s"ab" ])", "the opening quote first in its chunk"},
      {R"(["ab"])", {2}, 0, R"([ s"ab" ])", "a chunk that ends right after the opening quote"},
      {R"(["ab"])", {4}, 0, R"([ s"ab" ])", "a chunk that ends right before the closing quote"},
      {R"(["ab"])", {5}, 1, R"([ s"ab" ])", "the closing quote last in its chunk"},
      {"[\"\u20ac\"]",
       {3},
       0,
       "[ s\"\u20ac\" ]",
       "a character that the chunk's end cuts in unchecked input",
       json_input::utf8_with_surrogates},
      {"[1,-0.5e+3,0 ,{\"a\":-12E-1}]",
       {},
       5,
       "[ n1i n-0.5e+3f n0i { k\"a\" n-12E-1f } ]",
       "numbers whole in the chunk, each ended by what may follow it"},
      {"[12]", {2}, 0, "[ n12i ]", "a number that the chunk's end cuts"},
      {"[12]", {3}, 0, "[ n12i ]", "a number whose end comes in the next chunk"},
      {"[1.5e3]", {1}, 1, "[ n1.5e3f ]", "a number first in its chunk"},
      {"12 ", {}, 1, "n12i", "a top-level number ended by white space"},
      {"12", {}, 0, "n12i", "a top-level number that only finish() ends"},
  };
  // Feeds by hand and not through run(), because the count of whole tokens is no part of an
  // outcome. It may depend on the cuts, whereas an outcome must not.
  for (const row& r : rows) {
    recorder consumer;
    kerbrin::json_parser parser(consumer, r.input, GetParam());
    std::size_t from = 0;
    for (const std::size_t cut : r.cuts) {
      ASSERT_EQ(parser.feed(std::string_view(r.text).substr(from, cut - from)), json_status::ok)
          << r.reason;
      from = cut;
    }
    ASSERT_EQ(parser.feed(std::string_view(r.text).substr(from)), json_status::ok) << r.reason;
    ASSERT_EQ(parser.finish(), json_status::ok) << r.reason;
    EXPECT_EQ(consumer.whole_tokens, r.whole) << r.reason;
    EXPECT_EQ(consumer.log.substr(1), r.log) << r.reason;
    EXPECT_TRUE(consumer.faults.empty()) << r.reason;
    // The recorder joins adjacent pieces, so the log stays the same here even where tokens that
    // came whole above now arrive a byte at a time.
    EXPECT_EQ(run(GetParam(), r.text, r.input, every_byte(r.text)).log, r.log)
        << r.reason << ", byte by byte";
  }
}

// A refusal stops a whole key or string at its closing quote, inside it, for
// any of the calls that its default makes; a token that comes in pieces is
// stopped where each of its calls is made, its begin at the opening quote.
// Either way the parser keeps the state of the text before the byte it
// stopped at.
TEST_P(json_parser_test, a_refused_token_stops_where_its_call_is_made) {
  struct row {
    std::string text;
    std::vector<std::size_t> cuts;
    // Counts the calls that a whole token's default makes, one for its begin, one for its text and
    // one for its end. In `{"ab": 1}` call 0 opens the object, so calls 1, 2 and 3 belong to the
    // key.
    std::size_t refuse;  // the call refused, counted from 0
    // Depends on how the token came. The key of `{"ab": 1}` in one chunk is reported at its
    // closing quote, byte 4. With a cut at 2 its begin is reported at the opening quote, byte 1.
    std::uint64_t byte;  // where the parser stops
    bool started;
    // What would close the text before the stop. Stopped at byte 4 of `{"ab": 1}`, the accepted
    // text is `{"ab`, which needs a quote and a brace. Stopped at byte 1 it is `{`, which needs
    // the brace alone.
    std::string closing;
    const char* reason;
  };
  const row rows[] = {
      {R"({"ab": 1})", {}, 1, 4, true, "\"}", "the begin_key of a whole key, at its closing quote"},
      {R"({"ab": 1})", {}, 2, 4, true, "\"}", "its piece"},
      {R"({"ab": 1})", {}, 3, 4, true, "\"}", "its end_key"},
      {R"({"ab": 1})", {2}, 1, 1, true, "}", "the begin_key of a key the chunk's end cuts"},
      {"[12]", {}, 1, 3, true, "]", "the begin_number of a whole number, at the byte after it"},
      {"[12]", {}, 2, 3, true, "]", "its piece"},
      {"[12]", {}, 3, 3, true, "]", "its end_number"},
      {"[12]", {2}, 1, 1, true, "]", "the begin_number of a number the chunk's end cuts"},
      {"[-1.5e3,", {}, 3, 7, true, "]", "the end_number of a whole number with every part"},
      {R"("ab")", {}, 0, 3, true, "\"", "the begin_string of a whole top-level string"},
      {R"("ab")", {2}, 0, 0, false, "", "that of a cut one, which has not begun"},
      {R"("ab")", {2}, 1, 2, true, "\"", "the piece of a cut one, at the chunk's end"},
      {R"("\nb")", {}, 0, 0, false, "", "that of a string with an escape"},
      {R"(["a\nb"])", {}, 2, 3, true, "\"]", "the piece before an escape, at the escape"},
      {"[\"\u00e9\"]", {}, 1, 1, true, "]", "that of a string with a character to check"},
      {R"("abc")", {1, 3}, 1, 3, true, "\"", "the piece of a chunk that lies in a string"},
  };
  for (const row& r : rows) {
    recorder consumer;
    consumer.refuse_call = r.refuse;
    kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
    std::size_t from = 0;
    json_status status = json_status::ok;
    for (const std::size_t cut : r.cuts) {
      // Once a call has been refused the remaining chunks are held back, so the state examined
      // below is that of the stop itself.
      if (status == json_status::ok) {
        status = parser.feed(std::string_view(r.text).substr(from, cut - from));
      }
      from = cut;
    }
    if (status == json_status::ok) status = parser.feed(std::string_view(r.text).substr(from));
    EXPECT_EQ(status, json_status::failed) << r.reason;
    EXPECT_EQ(parser.error(), json_error::stopped_by_consumer) << r.reason;
    EXPECT_EQ(consumer.calls, r.refuse + 1) << r.reason;
    EXPECT_EQ(parser.error_position().byte, r.byte) << r.reason;
    EXPECT_EQ(parser.started(), r.started) << r.reason;
    EXPECT_EQ(closing_of(parser), r.closing) << r.reason;
    // Holds the table's own column to the core as well, so a wrong expectation in a row cannot
    // hide behind a parser that makes the same mistake.
    EXPECT_EQ(closing_of(parser), core_closing(std::string_view(r.text).substr(0, r.byte)))
        << r.reason << ": the state of the text before the stop";
  }
}

// Pieces point into the chunk wherever the text needs no decoding: one piece
// for a run, whatever its length.
TEST_P(json_parser_test, pieces_point_into_the_chunk) {
  // Keeps the views themselves and copies no text, since the test is about where they point. The
  // chunk has to outlive them, which the local `text` does.
  struct pointers final : kerbrin::json_consumer {
    std::vector<std::string_view> pieces;
    bool begin_array() override { return true; }
    bool end_array() override { return true; }
    bool begin_object() override { return true; }
    bool end_object() override { return true; }
    bool begin_key() override { return true; }
    // The comma operator stores the piece and then yields true, which tells the parser to go on.
    bool key_text(std::string_view t) override { return pieces.push_back(t), true; }
    bool end_key() override { return true; }
    bool begin_string() override { return true; }
    bool string_text(std::string_view t) override { return pieces.push_back(t), true; }
    bool end_string() override { return true; }
    bool begin_number() override { return true; }
    bool number_text(std::string_view t) override { return pieces.push_back(t), true; }
    bool end_number(bool) override { return true; }
    bool literal(kerbrin::json_literal) override { return true; }
  } consumer;
  // The offsets below follow from this length. `{"` puts the key's run at 2, and with the two-byte
  // character it is 1002 bytes long. Five bytes, `": ["`, lead to 1009, the escape takes 2009 and
  // 2010, the second half of the string starts at 2011, and the quote, comma and space bring the
  // number to 3014.
  const std::string body(1000, 'a');
  const std::string text =
      "{\"" + body + "\u00e9\": [\"" + body + "\\n" + body + "\", -12345678901234567890]}";
  kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
  ASSERT_EQ(parser.feed(text), json_status::ok);
  // The key's run, the string's run before and after the escape, the number.
  const std::size_t offsets[] = {2, 1009, 2011, 3014};
  const std::size_t sizes[] = {1002, 1000, 1000, 21};
  // Has to abort the test on a mismatch, since the loop reads five pieces by index.
  ASSERT_EQ(consumer.pieces.size(), 5u);
  // `i` walks the pieces and `k` the two arrays, which have no entry for the decoded escape. `k`
  // therefore stays put at piece 2 and is one behind from then on.
  for (std::size_t i = 0, k = 0; i < 5; ++i) {
    if (i == 2) {
      EXPECT_EQ(consumer.pieces[i], "\n") << "the escape's decoded byte";
      continue;
    }
    // Compares addresses and not contents, as EXPECT_EQ does for two pointers to char. A copy of
    // the same letters would fail.
    EXPECT_EQ(consumer.pieces[i].data(), text.data() + offsets[k]) << "piece " << i;
    EXPECT_EQ(consumer.pieces[i].size(), sizes[k]) << "piece " << i;
    ++k;
  }
}

// Counts containers and numbers, and keeps nothing.
struct counter final : kerbrin::json_consumer {
  // A log of a million levels would cost far more memory than the level bits under test, so these
  // tests count. `values` counts finished numbers alone.
  std::size_t opened = 0, closed = 0, values = 0;
  bool begin_array() override { return ++opened, true; }
  bool end_array() override { return ++closed, true; }
  bool begin_object() override { return ++opened, true; }
  bool end_object() override { return ++closed, true; }
  bool begin_key() override { return true; }
  bool key_text(std::string_view) override { return true; }
  bool end_key() override { return true; }
  bool begin_string() override { return true; }
  bool string_text(std::string_view) override { return true; }
  bool end_string() override { return true; }
  bool begin_number() override { return true; }
  bool number_text(std::string_view) override { return true; }
  bool end_number(bool) override { return ++values, true; }
  bool literal(kerbrin::json_literal) override { return true; }
};

// No recursion: the depth is limited by memory alone, at a bit per level.
TEST_P(json_parser_test, a_million_levels) {
  constexpr std::size_t levels = 1'000'000;
  struct shape {
    std::string open, close;
  };
  const shape shapes[] = {{"[", "]"}, {R"({"a":)", "}"}, {R"([{"a":)", "}]"}};
  for (const shape& sh : shapes) {
    std::string opening;
    std::string closing;
    // `close` has one byte for each level that a repetition opens, so its size is the number of
    // levels. The mixed shape opens two at a time and is repeated 500000 times. Repeating `}]` is
    // also the right order for closing, since the innermost container is then an object.
    for (std::size_t i = 0; i < levels / sh.close.size(); ++i) {
      opening += sh.open;
      closing += sh.close;
    }
    counter consumer;
    kerbrin::json_parser parser(consumer, json_input::utf8, GetParam());
    // In odd chunks, so that levels are opened across chunk ends too.
    for (std::size_t i = 0; i < opening.size(); i += 4093) {
      ASSERT_EQ(parser.feed(std::string_view(opening).substr(i, 4093)), json_status::ok);
    }
    ASSERT_EQ(parser.depth(), levels);
    // The core works out the same million closers from the text, so the order of mixed containers
    // is checked at every level and not just at the two ends asked for below.
    EXPECT_EQ(closing_of(parser), core_closing(opening));
    EXPECT_EQ(parser.is_object(0), sh.open[0] == '{');
    // Level 0 is the outermost. The innermost container is the first to be closed, so the first
    // byte of `close` tells its kind: for the mixed shape level 0 is an array and the last level
    // an object.
    EXPECT_EQ(parser.is_object(levels - 1), sh.close[0] == '}');
    // Supplies the value that an object still needs after its colon, without which the closers
    // would be refused. The number stays open at the chunk's end and is ended by the first closer
    // of the next.
    ASSERT_EQ(parser.feed("0"), json_status::ok);
    ASSERT_EQ(parser.feed(closing), json_status::ok);
    EXPECT_EQ(parser.finish(), json_status::ok);
    EXPECT_EQ(consumer.opened, levels);
    EXPECT_EQ(consumer.closed, levels);
    EXPECT_EQ(consumer.values, 1u);
  }
}

// The level bits are the one allocation that can be refused halfway through
// a text: the parser then fails with out_of_memory at the bracket that
// needed the room, and keeps what it had.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Clang announces its sanitizers through __has_feature. The question stands in a nested condition
// because a preprocessor without __has_feature could not parse it in the same line as the test for
// its existence.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
// Reached by a compiler that neither sets the sanitizer macros nor knows __has_feature. The memory
// test then runs.
constexpr bool sanitized = false;
#endif

// In a dying child: opens arrays with 8 MiB of address space left until the
// parser fails, then exits with 0 when it failed as it should.
[[noreturn]] void open_arrays_until_memory_runs_out() {
  // The text, the consumer and the parser are made before the limit is set, so that what runs into
  // the limit later is the growth of the parser and not the test's own set-up.
  const std::string brackets(std::size_t{1} << 20, '[');
  counter consumer;
  kerbrin::json_parser parser(consumer);
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t mapped_kib = 0;
  while (std::getline(status, line)) {
    // Skips the seven characters of `VmSize:`. strtoull passes over the blanks before the number
    // and stops at the unit behind it, leaving the size in KiB.
    if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
  }
  rlimit limit{};
  // A size of 0 means that the line was not found, and a limit based on it would be meaningless.
  // Each way out has its own exit code, so the code tells which step failed. _Exit ends the child
  // without running exit handlers or static destructors.
  if (mapped_kib == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // The shift by 10 turns KiB into bytes. Only the soft limit changes, and the hard one stays as
  // getrlimit gave it. With 6000 KiB mapped the new limit is 6144000 + 8388608 bytes.
  limit.rlim_cur = (mapped_kib << 10) + (std::size_t{8} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  // 8 MiB hold 64 Mi levels: this many chunks are more than enough.
  for (int i = 0; i < 256 && parser.feed(brackets) == json_status::ok; ++i) {
  }
  // Also catches a limit that did not take hold. All 256 chunks would open 256 Mi levels, 32 MiB
  // of bits or four times the room left, so a loop that runs to its end without an error ends the
  // child here.
  if (parser.error() != json_error::out_of_memory) std::_Exit(4);
  const std::size_t depth = parser.depth();
  // The text is nothing but opening brackets, so each accepted byte is one level. The bracket that
  // was refused is the byte after them, and its offset equals the depth only if it was not counted
  // as opened.
  if (parser.error_position().byte != depth) std::_Exit(5);
  // One closer is due for each open array. The lower bound asks that at least the first chunk of 1
  // Mi brackets went in, so that the failure comes from growth and not from the very first
  // allocation.
  if (parser.closing_length() != depth || depth < (std::size_t{1} << 20)) std::_Exit(6);
  // Closing a level asks for no new level bits, yet it must be refused too: the failure is
  // lasting, and the error stays the one that caused it.
  if (parser.feed("]") != json_status::failed || parser.error() != json_error::out_of_memory) {
    std::_Exit(7);
  }
  std::_Exit(0);
}

TEST(json_parser_memory_test, a_refused_level_fails_the_parser) {
  if (sanitized) GTEST_SKIP() << "the address-space limit cannot hold under a sanitizer";
  // The statement runs in a child process, so the lowered address-space limit ends with that
  // process and does not touch the tests that come after.
  EXPECT_EXIT(open_arrays_until_memory_runs_out(), testing::ExitedWithCode(0), "");
}

}  // namespace
