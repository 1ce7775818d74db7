#include "utf8.hpp"

namespace kerbrin::python {
namespace {

// How many bytes of the sequence that starts at `at` are well formed: the
// whole sequence's length when it is complete, otherwise the length of its
// maximal subpart (at least 1, so that a scan always moves on). `complete`
// tells which. The ranges of the second byte exclude overlong forms,
// surrogates and code points above U+10FFFF (Unicode Table 3-7).
std::size_t well_formed_prefix(std::string_view bytes, std::size_t at, bool& complete) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  complete = true;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t taken = 1;
  while (length != 0 && taken < length && at + taken < bytes.size()) {
    const unsigned char next = byte(at + taken);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
    ++taken;
  }
  complete = length != 0 && taken == length;
  return taken;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
  bool complete = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t taken = well_formed_prefix(bytes, i, complete);
    if (!complete) return i;
    i += taken;
  }
  return std::string_view::npos;
}

text decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  text out;
  out.reserve(bytes.size());
  bool complete = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t taken = well_formed_prefix(bytes, i, complete);
    // A maximal subpart that stops short is one U+FFFD; the scan resumes at
    // the byte that broke it.
    out.append(complete ? bytes.substr(i, taken) : replacement);
    i += taken;
  }
  return out;
}

}  // namespace kerbrin::python
