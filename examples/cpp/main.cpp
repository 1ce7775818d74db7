// Completes a cut-off JSON text given as the first argument, or read from
// standard input when there is none:
//
//   $ complete '{"a": ["b'
//   closing string: "]}
//   completed:      {"a": ["b"]}
//
// Exits with 1 when the text is malformed (a `]` or `}` that closes nothing,
// or closes the other kind of bracket).
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "kerbrin/core.hpp"
#include "kerbrin/native_failure.hpp"

int main(int argc, char** argv) {
  std::string input;
  if (argc > 1) {
    input = argv[1];
  } else {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  try {
    // Both operations take a std::string_view: no copy, no NUL terminator.
    const std::optional<kerbrin::text> closing =
        kerbrin::get_closing_string_for_partial_json(input);
    if (!closing) {
      std::cerr << "malformed: a closing bracket closes nothing, or the other kind of bracket\n";
      return 1;
    }
    const std::optional<kerbrin::text> completed = kerbrin::complete_json(input);
    std::cout << "closing string: " << *closing << '\n' << "completed:      " << *completed << '\n';
  } catch (const kerbrin::native_failure&) {
    // Only a size that cannot be represented gets here ("capacity overflow");
    // the report is on standard error already. The type is not derived from
    // std::exception, so it needs its own handler.
    return 2;
  }
  return 0;
}
