// Text helpers of the module: native texts from views, and the UTF-8 checks
// and repairs that the wording of errors needs.
#pragma once

#include <cstddef>
#include <string_view>

#include "kerbrin/core.hpp"

namespace kerbrin::python {

inline text as_text(std::string_view view) { return text(view.data(), view.size()); }

// The offset of the first byte of `bytes` that does not belong to a
// well-formed UTF-8 sequence, or npos when all of it is valid UTF-8.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

// The UTF-8 text of `bytes`, with each ill-formed subsequence replaced by
// U+FFFD (the maximal-subpart practice of the Unicode standard).
text decode_utf8_lossy(std::string_view bytes);

}  // namespace kerbrin::python
