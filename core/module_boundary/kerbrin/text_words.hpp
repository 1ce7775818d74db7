// A short text read as machine words. Most keys, pieces and chunks of a
// stream are a few bytes long, where a loop or a call of the C library
// costs more than the work: their bytes are read as at most two words that
// overlap, which touches nothing outside the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kerbrin {

// The `Word` at `at`, which need not be aligned.
template <typename Word>
inline std::uint64_t load_word(const void* at) noexcept {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The bytes of a text of `size` bytes as at most two words: the first and
// the last eight (or four) bytes, which overlap when the text is shorter
// than twice that; below four, its first, middle and last byte in one
// word. Every byte of the text is in one of the two, so their OR has bit 7
// of some byte set exactly when a byte of the text has; and two texts of
// one size are equal when their words are and the bytes between are.
struct text_ends {
  std::uint64_t first;
  std::uint64_t last;
};

inline text_ends ends_of(const char* text, std::size_t size) noexcept {
  if (size >= 8) return {load_word<std::uint64_t>(text), load_word<std::uint64_t>(text + size - 8)};
  if (size >= 4) return {load_word<std::uint32_t>(text), load_word<std::uint32_t>(text + size - 4)};
  if (size == 0) return {0, 0};
  const auto byte = [&](std::size_t at) {
    return std::uint64_t{static_cast<unsigned char>(text[at])};
  };
  return {byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16, 0};
}

}  // namespace kerbrin
