// Fuzzes the incremental JSON parser. Each input is checked four ways:
//   - the parser accepts exactly a prefix: fed that prefix alone it has not
//     failed, and its error is at the prefix's end (the offending byte, or
//     the end of the text for unexpected_end), counted in bytes, characters
//     and lines as the text itself counts them;
//   - after every chunk, its closing string equals the plain closing-string
//     scanner's for the bytes it has accepted, which are a valid prefix;
//   - fed in chunks cut at points that the input chooses, and byte by byte,
//     each kernel reports what the plain kernel reports for the whole text
//     in one chunk (pieces of text merged), with the same status, error and
//     error position;
//   - every piece of text is non-empty and whole characters, and no kernel
//     reads outside a chunk: each chunk is copied into an allocation of its
//     own size, so that AddressSanitizer sees a read past its end.
//
// Input layout: byte 0 chooses the input kind (bit 0: utf8_with_surrogates)
// and byte 1 the largest chunk; bytes 2 and 3 seed the chunk lengths; the
// rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_event_log.hpp"
#include "json_kernels.hpp"
#include "kerbrin/json_parser.hpp"
#include "kerbrin/scanners.hpp"

namespace {

struct outcome {
  std::string log;
  kerbrin::json_status status = kerbrin::json_status::ok;
  kerbrin::json_error error = kerbrin::json_error::none;
  kerbrin::json_position error_at;
  std::size_t depth = 0;
  bool complete = false;
};

bool same_position(const kerbrin::json_position& a, const kerbrin::json_position& b) {
  return a.byte == b.byte && a.character == b.character && a.line == b.line &&
         a.line_start_byte == b.line_start_byte && a.line_start_character == b.line_start_character;
}

bool same(const outcome& a, const outcome& b) {
  return a.log == b.log && a.status == b.status && a.error == b.error && same_position(a.error_at, b.error_at) &&
         a.depth == b.depth && a.complete == b.complete;
}

[[noreturn]] void fault(const char* what, const char* kernel, std::string_view text) {
  std::fprintf(stderr, "%s (kernel %s, text of %zu bytes)\n", what, kernel, text.size());
  std::abort();
}

std::string closing_of(const kerbrin::json_parser& parser) {
  std::string out(parser.closing_length(), '\0');
  parser.write_closing(out.data());
  return out;
}

std::string scanner_closing(std::string_view prefix) {
  const std::optional<kerbrin::text> closing = kerbrin::plain_scanner.closing_string(prefix);
  return closing ? std::string(closing->data(), closing->size()) : std::string("(malformed)");
}

// The place just past `prefix`, counted as the parser counts: a character
// starts at every byte that is not a continuation byte, a line after every
// line feed.
kerbrin::json_position place_after(std::string_view prefix) {
  kerbrin::json_position p;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    p.byte += 1;
    if ((c & 0xC0) != 0x80) p.character += 1;
    if (c == '\n') {
      p.line += 1;
      p.line_start_byte = p.byte;
      p.line_start_character = p.character;
    }
  }
  return p;
}

// Feeds `text` in chunks of `lengths` (cycled), each copied into an
// allocation of exactly its size, then finishes; checks the closing string
// after every chunk.
outcome run(const kerbrin::json_kernel& kernel, std::string_view text, kerbrin::json_input input,
            std::span<const std::size_t> lengths) {
  kerbrin::force_json_kernel(&kernel);
  kerbrin::json_event_log consumer;
  kerbrin::json_parser parser(consumer, input);
  kerbrin::force_json_kernel(nullptr);
  std::size_t from = 0;
  std::size_t next = 0;
  while (from < text.size()) {
    const std::size_t length = std::min(lengths[next++ % lengths.size()], text.size() - from);
    const std::unique_ptr<char[]> chunk(new char[length]);
    std::memcpy(chunk.get(), text.data() + from, length);
    parser.feed(std::string_view(chunk.get(), length));
    from += length;
    const std::size_t accepted = parser.error() == kerbrin::json_error::none ? from : parser.error_position().byte;
    if (closing_of(parser) != scanner_closing(text.substr(0, accepted))) {
      fault("the closing string differs from the scanner's", kernel.name, text);
    }
  }
  outcome o;
  o.status = parser.finish();
  o.log = consumer.log;
  o.error = parser.error();
  o.error_at = parser.error_position();
  o.depth = parser.depth();
  o.complete = parser.complete();
  if (!consumer.faults.empty()) fault("a piece of text is empty or cuts a character", kernel.name, text);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const kerbrin::json_input input =
      (data[0] & 1) != 0 ? kerbrin::json_input::utf8_with_surrogates : kerbrin::json_input::utf8;
  const std::size_t largest = std::size_t{data[1]} + 1;
  std::uint32_t seed = (std::uint32_t{data[2]} << 8 | data[3]) | 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  // Chunk lengths from 1 to `largest`, by a small xorshift of the seed.
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 16; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    lengths.push_back(1 + seed % largest);
  }
  const std::size_t whole[] = {text.size() + 1};
  const std::size_t one[] = {1};

  const std::span<const kerbrin::json_kernel> kernels = kerbrin::available_json_kernels();
  const outcome reference = run(kernels[0], text, input, whole);

  // Exactly a prefix is accepted, and the error is where it ends.
  const std::size_t accepted = reference.status == kerbrin::json_status::ok
                                   ? text.size()
                                   : static_cast<std::size_t>(reference.error_at.byte);
  if (accepted > text.size()) fault("the error lies past the text", kernels[0].name, text);
  if (reference.status != kerbrin::json_status::ok &&
      !same_position(reference.error_at, place_after(text.substr(0, accepted)))) {
    fault("the error position is not counted as the text counts", kernels[0].name, text);
  }
  {
    kerbrin::json_event_log consumer;
    kerbrin::json_parser parser(consumer, input);
    if (parser.feed(text.substr(0, accepted)) != kerbrin::json_status::ok) {
      fault("the accepted prefix fails on its own", kernels[0].name, text);
    }
    if (accepted < text.size() && (parser.feed(text.substr(accepted, 1)) != kerbrin::json_status::failed ||
                                   parser.error() != reference.error)) {
      fault("the offending byte does not fail the accepted prefix", kernels[0].name, text);
    }
  }

  for (const kerbrin::json_kernel& kernel : kernels) {
    if (!same(run(kernel, text, input, whole), reference)) fault("fed whole, the reports differ", kernel.name, text);
    if (!same(run(kernel, text, input, lengths), reference)) fault("fed in chunks, the reports differ", kernel.name, text);
    if (text.size() <= 512 && !same(run(kernel, text, input, one), reference)) {
      fault("fed byte by byte, the reports differ", kernel.name, text);
    }
  }
  return 0;
}
