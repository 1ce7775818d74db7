// The scanners the core can run, and the choice of one of them for this
// process. Every scanner gives exactly the plain scanner's results.
#pragma once

#include <optional>
#include <string_view>

#include "kerbrin/core.hpp"

namespace kerbrin {

// The byte-at-a-time reference scan.
std::optional<text> plain_closing_string(std::string_view input);

// `input` followed by `closing`, the input copied once.
text completion_of(std::string_view input, const text& closing);

struct scanner {
  const char* name;
  std::optional<text> (*closing_string)(std::string_view input);
};

// The scanner chosen for this machine, chosen once.
const scanner& active_scanner() noexcept;

}  // namespace kerbrin
