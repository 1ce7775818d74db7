// The completion core: closing strings for cut-off JSON texts.
//
// A partial JSON text may stop after any character, even inside a string. Its
// closing string is what must be appended to close everything it leaves open:
// at most one leading `"` (the text ends inside a string), then one `]` or `}`
// for each array or object still open, innermost first.
//
//   get_closing_string_for_partial_json(R"({"a": ["b)")  ->  R"("]})"
//   complete_json(R"({"a": ["b)")                        ->  R"({"a": ["b"]})"
//
// Only strings, arrays and objects are followed. Numbers, literals, commas,
// colons, keys and white space are passed over without validation. Outside a
// string a backslash is an ordinary character; inside one it makes the next
// character literal.
//
// The input is UTF-8 of any length (not NUL-terminated; U+0000 is an ordinary
// character). Both operations return an owned UTF-8 text, or std::nullopt for
// the one failure outcome, a malformed input: a `]` or `}` outside a string
// that closes nothing, or closes a bracket of the other kind. Memory exhaustion
// is never reported as a result (see allocator.hpp), and a size that cannot be
// represented throws kerbrin::native_failure "capacity overflow" after its
// report on standard error (see native_failure.hpp). Neither operation keeps
// any state between calls.
//
// Installed as the CMake package kerbrin_core:
//
//   find_package(kerbrin_core 0.1 REQUIRED)
//   target_link_libraries(app PRIVATE kerbrin::core)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kerbrin/allocator.hpp"

namespace kerbrin {

// An owned UTF-8 text, allocated through the core's allocator.
using text = std::basic_string<char, std::char_traits<char>, allocator<char>>;

// The closing string of `input`, possibly empty; nullopt when malformed.
//
//   get_closing_string_for_partial_json("[1, {\"k\": [tr")  ->  "]}]"
//   get_closing_string_for_partial_json("[}")              ->  nullopt
std::optional<text> get_closing_string_for_partial_json(std::string_view input);

// `input` followed by its closing string; nullopt exactly when
// get_closing_string_for_partial_json gives nullopt.
//
//   complete_json("{\"a\":")  ->  "{\"a\":}"
std::optional<text> complete_json(std::string_view input);

}  // namespace kerbrin
