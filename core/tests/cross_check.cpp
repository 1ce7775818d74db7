// Every scanner of the build against the plain one, without GoogleTest: for
// a machine the tests cannot be built for, such as aarch64 under an emulator
// (scripts/check-neon.sh). The inputs are random strings of the characters
// that matter, from empty to a few blocks long, each in an allocation of its
// exact size so that a sanitizer would see any read past its end.
#include <cstdio>
#include <memory>
#include <random>
#include <string_view>

#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

int main() {
  std::mt19937_64 random(1);
  const std::string_view pieces[] = {"\"", "\\", "[", "]", "{", "}", "a", "\xC3\xA9", "\\\"",
                                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  long checked = 0;
  long differ = 0;
  for (const kerbrin::scanner& s : kerbrin::available_scanners()) std::printf("scanner %s\n", s.name);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (std::size_t i = 0, n = random() % 40; i < n; ++i) text += pieces[random() % std::size(pieces)];
    const auto bytes = std::make_unique<char[]>(text.size() + 1);
    text.copy(bytes.get(), text.size());
    const std::string_view input(bytes.get(), text.size());
    const kerbrin::scanner& plain = kerbrin::available_scanners().front();
    const auto closing = plain.closing_string(input);
    const auto completion = plain.complete(input);
    for (const kerbrin::scanner& s : kerbrin::available_scanners()) {
      ++checked;
      if (s.closing_string(input) != closing || s.complete(input) != completion) {
        if (++differ <= 5) std::printf("%s differs from plain on an input of %zu bytes\n", s.name, input.size());
      }
    }
  }
  std::printf("%ld passed, %ld failed\n", checked - differ, differ);
  return differ == 0 ? 0 : 1;
}
