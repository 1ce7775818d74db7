// The closing stack's own storage: shallow nesting stays in the slots inside
// the object, so a call allocates nothing for it, and deeper nesting moves
// the entries to the heap without losing one.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "closing_stack.hpp"
#include "kerbrin/scanners.hpp"

namespace kerbrin {
namespace {

// Whether the stack's slots lie inside the stack object itself.
bool slots_inline(const closing_stack& stack) {
  const auto* object = reinterpret_cast<const char*>(&stack);
  const auto* slots = reinterpret_cast<const char*>(stack.slots());
  return slots >= object && slots < object + sizeof stack;
}

struct push_case {
  std::size_t entries;
  bool inline_after;  // the slots must still be inside the object
  const char* reason;
};

const push_case push_cases[] = {
    {0, true, "nothing pushed"},
    {1, true, "one array open"},
    {32, true, "the least nesting the inline slots are meant to hold"},
    {200, false, "past the inline slots: moved to the heap, and grown there again"},
    {5000, false, "many growths on the heap"},
};

class push_test : public testing::TestWithParam<push_case> {};

TEST_P(push_test, keeps_every_entry_where_it_should) {
  const push_case& c = GetParam();
  closing_stack stack;
  std::string expected;
  for (std::size_t i = 0; i < c.entries; ++i) {
    const char32_t closing = i % 3 == 0 ? U'}' : U']';
    stack.push(closing);
    expected.insert(expected.begin(), static_cast<char>(closing));
  }
  EXPECT_EQ(slots_inline(stack), c.inline_after) << c.reason;
  EXPECT_EQ(stack.size(), c.entries) << c.reason;
  const std::optional<text> closing = stack.closing_string(true);
  ASSERT_TRUE(closing) << c.reason;
  EXPECT_EQ(std::string_view(closing->data(), closing->size()), "\"" + expected) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(table, push_test, testing::ValuesIn(push_cases));

class shallow_scan_test : public testing::TestWithParam<scanner> {};

// Records nested up to 6 deep, repeated over many blocks, with some left
// open at the end: a block scanner that asked for room for a whole block's
// worth of brackets, rather than for those it holds, would leave the inline
// slots on the first block.
TEST_P(shallow_scan_test, allocates_nothing_for_the_stack) {
  std::string input = "{\"data\": [";
  for (int i = 0; i < 300; ++i) {
    input += "{\"id\": 1, \"tags\": [\"a\", [\"b\"]], \"owner\": {\"login\": {\"x\": [1]}}}, ";
  }
  input += "{\"owner\": {\"login\": [[";
  closing_stack stack;
  bool open_string = false;
  ASSERT_TRUE(GetParam().scan(input, stack, open_string));
  EXPECT_TRUE(slots_inline(stack));
  EXPECT_EQ(stack.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(scanners, shallow_scan_test, testing::ValuesIn(available_scanners()),
                         [](const testing::TestParamInfo<scanner>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kerbrin
