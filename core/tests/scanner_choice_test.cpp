// The choice of scanner as data: the build's list, the choice that a CPU's
// features and vendor make, the parser kernel that comes with it, and the
// refusals of a scanner forced by KERBRIN_SCANNER. The choice is a function of its arguments, so
// each row gives the machine it stands for; a forced scanner reaching the public operations is
// tested from Python, in a child process per scanner (tests/test_forced_scanner.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kerbrin/json_kernels.hpp"
#include "kerbrin/native_failure.hpp"
#include "kerbrin/scanner_choice.hpp"
#include "kerbrin/scanners.hpp"

namespace {

using kerbrin::cpu_support;
using kerbrin::cpu_vendor;
namespace feature = kerbrin::cpu_feature;

struct choice_case {
  const char* reason;
  cpu_support cpu;
  std::string_view forced;
  // The chosen scanner's name, or the whole message of the refusal.
  std::string_view outcome;
};

bool is_refusal(std::string_view outcome) { return outcome.starts_with("KERBRIN_SCANNER="); }

void PrintTo(const choice_case& c, std::ostream* os) { *os << c.reason; }

#if defined(__x86_64__)
constexpr unsigned avx2_set =
    feature::avx2 | feature::bmi1 | feature::bmi2 | feature::pclmul | feature::popcnt;
constexpr unsigned avx512_set = avx2_set | feature::avx512f | feature::avx512bw | feature::avx512vl;

const choice_case choice_cases[] = {
    {"no feature beyond the baseline: SSE2", {0, cpu_vendor::other}, "", "sse2"},
    {"AVX2 but no BMI2: SSE2", {avx2_set & ~feature::bmi2, cpu_vendor::intel}, "", "sse2"},
    {"AVX2 on AMD", {avx2_set, cpu_vendor::amd}, "", "avx2"},
    {"AVX2 on Intel", {avx2_set, cpu_vendor::intel}, "", "avx2"},
    {"AVX-512 on Intel: the AVX-512 scanner", {avx512_set, cpu_vendor::intel}, "", "avx512bw"},
    {"AVX-512 on AMD: AVX2 is preferred there", {avx512_set, cpu_vendor::amd}, "", "avx2"},
    {"AVX-512 on an unknown vendor: AVX2", {avx512_set, cpu_vendor::other}, "", "avx2"},
    {"AVX-512 but no VL: AVX2", {avx512_set & ~feature::avx512vl, cpu_vendor::intel}, "", "avx2"},
    {"plain forced, widest CPU", {avx512_set, cpu_vendor::intel}, "plain", "plain"},
    {"SSE2 forced on AVX2", {avx2_set, cpu_vendor::amd}, "sse2", "sse2"},
    {"forced past the vendor", {avx512_set, cpu_vendor::amd}, "avx512bw", "avx512bw"},
    {"forced AVX-512 on an AVX2 machine: names what is missing",
     {avx2_set, cpu_vendor::intel},
     "avx512bw",
     "KERBRIN_SCANNER=avx512bw: this machine lacks avx512f, avx512bw, avx512vl; "
     "the scanners it can run: plain, sse2, avx2"},
    {"forced AVX2 on the baseline",
     {0, cpu_vendor::other},
     "avx2",
     "KERBRIN_SCANNER=avx2: this machine lacks pclmul, popcnt, bmi1, bmi2, avx2; "
     "the scanners it can run: plain, sse2"},
    {"forced AVX-512 with only VL missing",
     {avx512_set & ~feature::avx512vl, cpu_vendor::intel},
     "avx512bw",
     "KERBRIN_SCANNER=avx512bw: this machine lacks avx512vl; the scanners it can run: plain, sse2, "
     "avx2"},
    {"names are matched exactly",
     {avx512_set, cpu_vendor::intel},
     "AVX2",
     "KERBRIN_SCANNER=AVX2: no such scanner; this build has: plain, sse2, avx2, avx512bw"},
    {"a scanner of another architecture is unknown here",
     {avx512_set, cpu_vendor::intel},
     "neon",
     "KERBRIN_SCANNER=neon: no such scanner; this build has: plain, sse2, avx2, avx512bw"},
};
#elif defined(__aarch64__)
const choice_case choice_cases[] = {
    {"aarch64: NEON", {0, cpu_vendor::other}, "", "neon"},
    {"forcing the plain scanner", {0, cpu_vendor::other}, "plain", "plain"},
    {"forcing NEON", {0, cpu_vendor::other}, "neon", "neon"},
    {"a scanner of another architecture is unknown here",
     {0, cpu_vendor::other},
     "avx2",
     "KERBRIN_SCANNER=avx2: no such scanner; this build has: plain, neon"},
};
#else
const choice_case choice_cases[] = {
    {"only the plain scanner", {0, cpu_vendor::other}, "", "plain"},
    {"a vectorized scanner is unknown here",
     {0, cpu_vendor::other},
     "sse2",
     "KERBRIN_SCANNER=sse2: no such scanner; this build has: plain"},
};
#endif

// The parser kernel of each scanner: the widest that needs no instruction
// set the scanner does not (the parser has none beyond AVX2 on x86-64).
constexpr std::pair<std::string_view, std::string_view> parser_kernel_of[] = {
    {"plain", "plain"}, {"sse2", "sse2"}, {"avx2", "avx2"}, {"avx512bw", "avx2"}, {"neon", "neon"},
};

std::string_view expected_parser_kernel(std::string_view scanner) {
  for (const auto& [name, kernel] : parser_kernel_of) {
    if (name == scanner) return kernel;
  }
  return "(none listed)";
}

class scanner_choice_test : public testing::TestWithParam<choice_case> {};

TEST_P(scanner_choice_test, chooses_or_refuses) {
  const choice_case& c = GetParam();
  const kerbrin::scanner_choice choice = kerbrin::choose_scanner(c.cpu, c.forced);
  if (is_refusal(c.outcome)) {
    EXPECT_EQ(choice.chosen, nullptr) << choice.chosen->name;
    EXPECT_EQ(choice.parser_kernel, nullptr) << choice.parser_kernel->name;
    EXPECT_EQ(std::string_view(choice.refusal), c.outcome);
  } else {
    ASSERT_NE(choice.chosen, nullptr) << choice.refusal;
    EXPECT_EQ(std::string_view(choice.chosen->name), c.outcome);
    ASSERT_NE(choice.parser_kernel, nullptr);
    EXPECT_EQ(std::string_view(choice.parser_kernel->name), expected_parser_kernel(c.outcome));
    EXPECT_TRUE(choice.refusal.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(rows, scanner_choice_test, testing::ValuesIn(choice_cases));

// The list: the plain scanner first, since it runs anywhere and is the
// reference of the others; one entry per name; and the scanners that
// available_scanners() gives are the listed ones this machine runs, in the
// list's order.
TEST(scanner_list, plain_first_names_unique_and_available_in_order) {
  const auto list = kerbrin::scanner_list();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(std::string_view(list.front().implementation->name), "plain");
  EXPECT_EQ(list.front().needs, 0u);
  std::set<std::string_view> names;
  for (const kerbrin::scanner_entry& entry : list) {
    EXPECT_TRUE(names.insert(entry.implementation->name).second) << entry.implementation->name;
  }
  std::string expected;
  for (const kerbrin::scanner_entry& entry : list) {
    if ((entry.needs & ~kerbrin::detected_support().features) == 0) {
      expected += std::string(entry.implementation->name) + " ";
    }
  }
  std::string available;
  for (const kerbrin::scanner& s : kerbrin::available_scanners())
    available += std::string(s.name) + " ";
  EXPECT_EQ(available, expected);
}

// The parser kernels that available_json_kernels() gives: those of the
// available scanners, each once, in the list's order, so the plain one first.
TEST(scanner_list, parser_kernels_are_those_of_the_available_scanners) {
  std::string expected;
  std::set<std::string_view> seen;
  for (const kerbrin::scanner_entry& entry : kerbrin::scanner_list()) {
    ASSERT_NE(entry.parser_kernel, nullptr) << entry.implementation->name;
    if ((entry.needs & ~kerbrin::detected_support().features) != 0) continue;
    if (seen.insert(entry.parser_kernel->name).second) {
      expected += std::string(entry.parser_kernel->name) + " ";
    }
  }
  std::string available;
  for (const kerbrin::json_kernel& k : kerbrin::available_json_kernels()) {
    available += std::string(k.name) + " ";
  }
  EXPECT_EQ(available, expected);
  EXPECT_TRUE(available.starts_with("plain "));
}

// The scanner behind the public operations, and the parser's kernel, are the
// choice for this machine and this process's KERBRIN_SCANNER (unset in the
// usual run), or its refusal; refused, a parser reads with the machine's
// choice.
TEST(active_scanner, is_the_choice_for_this_machine) {
  const char* forced = std::getenv(std::string(kerbrin::scanner_variable).c_str());
  const kerbrin::scanner_choice choice =
      kerbrin::choose_scanner(kerbrin::detected_support(), forced == nullptr ? "" : forced);
  if (choice.chosen != nullptr) {
    EXPECT_EQ(&kerbrin::active_scanner(), choice.chosen);
    EXPECT_EQ(&kerbrin::active_json_kernel(), choice.parser_kernel);
    EXPECT_EQ(&kerbrin::default_json_kernel(), choice.parser_kernel);
    EXPECT_NO_THROW(kerbrin::check_scanner_choice());
  } else {
    EXPECT_THROW(kerbrin::check_scanner_choice(), kerbrin::native_failure);
    EXPECT_THROW(kerbrin::active_scanner(), kerbrin::native_failure);
    EXPECT_THROW(kerbrin::active_json_kernel(), kerbrin::native_failure);
    EXPECT_EQ(&kerbrin::default_json_kernel(),
              kerbrin::choose_scanner(kerbrin::detected_support(), "").parser_kernel);
  }
}

}  // namespace
