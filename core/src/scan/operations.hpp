// A scanner made from its scan function: the scan on its own, for the tests
// that look at the stack, and the two operations. Each scanner's file makes
// it for its own scan, inside its target region (scan/begin.hpp), so that in
// each operation the scan, the stack and the text made from it are one
// function: for a short input the calls between them would cost more than
// the scan does.
#pragma once

#ifndef KERBRIN_SCAN_REGION_OPEN
#error "include scan/operations.hpp after scan/begin.hpp"
#endif

namespace kerbrin {
namespace {

template <scan_function scan>
bool scan_by(std::string_view input, closing_stack& stack, bool& open_string) {
  return scan(input, stack, open_string);
}

template <scan_function scan>
std::optional<text> closing_string_by(std::string_view input) {
  closing_stack stack;
  bool open_string = false;
  if (!scan(input, stack, open_string)) return std::nullopt;
  return stack.closing_string(open_string);
}

// The completion is written straight from the stack: no closing string is
// made on the way.
template <scan_function scan>
std::optional<text> completion_by(std::string_view input) {
  closing_stack stack;
  bool open_string = false;
  if (!scan(input, stack, open_string)) return std::nullopt;
  return stack.completion(input, open_string);
}

template <scan_function scan>
constexpr scanner scanner_of(const char* name) {
  return scanner{name, &scan_by<scan>, &closing_string_by<scan>, &completion_by<scan>};
}

}  // namespace
}  // namespace kerbrin
