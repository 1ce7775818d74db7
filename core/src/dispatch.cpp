#include "scanner.hpp"

namespace kerbrin {

const scanner& active_scanner() noexcept {
  static constexpr scanner plain{"plain", &plain_closing_string};
  return plain;
}

}  // namespace kerbrin
