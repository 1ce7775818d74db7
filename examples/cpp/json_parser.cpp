// Reads a JSON text from standard input in chunks of a given size (4096
// bytes when no size is given), as a socket would deliver it, and prints what
// the incremental parser reports, with the closing string of what has
// arrived after every chunk:
//
//   $ printf '{"a": [1, "b\\u00e9' | parse_json 8
//   {
//     key "a"
//     [
//   -- 8 bytes, closing: ]}
//       number 1
//   -- 16 bytes, closing: "]}
//   -- 18 bytes, closing: "]}
//   error: the text ended before its value was whole, at byte 18 (line 1, column 19)
//
// What a chunk completes is printed before the line of that chunk. A string
// or a number is printed once it has ended: its pieces arrive with the
// chunks, and are gathered until then. Exits with 1 when the text is not
// JSON.
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "kerbrin/json_parser.hpp"

namespace {

// Prints each report on a line of its own, indented by the depth.
class printer final : public kerbrin::json_consumer {
 public:
  bool begin_array() override { return open("["); }
  bool end_array() override { return close("]"); }
  bool begin_object() override { return open("{"); }
  bool end_object() override { return close("}"); }
  bool begin_key() override { return begin_text(); }
  bool key_text(std::string_view utf8) override { return add_text(utf8); }
  bool end_key() override { return line("key \"" + text_ + "\""); }
  bool begin_string() override { return begin_text(); }
  bool string_text(std::string_view utf8) override { return add_text(utf8); }
  bool end_string() override { return line("string \"" + text_ + "\""); }
  bool begin_number() override { return begin_text(); }
  bool number_text(std::string_view ascii) override { return add_text(ascii); }
  bool end_number(bool integer) override {
    return line((integer ? "number " : "number (not an integer) ") + text_);
  }
  bool literal(kerbrin::json_literal value) override {
    switch (value) {
      case kerbrin::json_literal::true_value:
        return line("true");
      case kerbrin::json_literal::false_value:
        return line("false");
      case kerbrin::json_literal::null_value:
        return line("null");
    }
    return true;
  }

 private:
  bool line(const std::string& what) {
    std::cout << std::string(2 * depth_, ' ') << what << '\n';
    return true;
  }
  bool open(const char* bracket) {
    line(bracket);
    ++depth_;
    return true;
  }
  bool close(const char* bracket) {
    --depth_;
    return line(bracket);
  }
  bool begin_text() {
    text_.clear();
    return true;
  }
  bool add_text(std::string_view piece) {
    text_.append(piece);
    return true;
  }

  std::size_t depth_ = 0;
  std::string text_;
};

const char* describe(kerbrin::json_error error) {
  switch (error) {
    case kerbrin::json_error::none:
      return "no error";
    case kerbrin::json_error::expected_value:
      return "a value was expected";
    case kerbrin::json_error::expected_comma_or_end:
      return "a comma or the end of the container was expected";
    case kerbrin::json_error::expected_colon:
      return "a colon was expected";
    case kerbrin::json_error::expected_key:
      return "a key in double quotes was expected";
    case kerbrin::json_error::invalid_literal:
      return "not true, false or null";
    case kerbrin::json_error::invalid_number:
      return "not a number";
    case kerbrin::json_error::invalid_escape:
      return "not an escape";
    case kerbrin::json_error::invalid_unicode_escape:
      return "\\u without four hexadecimal digits";
    case kerbrin::json_error::control_character:
      return "a control character in a string";
    case kerbrin::json_error::invalid_utf8:
      return "not UTF-8";
    case kerbrin::json_error::extra_data:
      return "more after the value";
    case kerbrin::json_error::unexpected_end:
      return "the text ended before its value was whole";
    case kerbrin::json_error::stopped_by_consumer:
      return "stopped";
    case kerbrin::json_error::out_of_memory:
      return "out of memory";
  }
  return "unknown error";
}

std::string closing_of(const kerbrin::json_parser& parser) {
  std::string closing(parser.closing_length(), '\0');
  parser.write_closing(closing.data());
  return closing;
}

}  // namespace

int main(int argc, char** argv) {
  const long chunk_size = argc > 1 ? std::atol(argv[1]) : 4096;
  if (chunk_size <= 0) {
    std::cerr << "usage: parse_json [chunk size in bytes]\n";
    return 2;
  }

  printer out;
  kerbrin::json_parser parser(out);
  std::string chunk(static_cast<std::size_t>(chunk_size), '\0');
  kerbrin::json_status status = kerbrin::json_status::ok;
  while (status == kerbrin::json_status::ok &&
         std::cin.read(chunk.data(), chunk_size).gcount() > 0) {
    // The parser keeps no copy: the buffer is free for the next chunk as soon
    // as feed returns.
    const auto length = static_cast<std::size_t>(std::cin.gcount());
    status = parser.feed(std::string_view(chunk.data(), length));
    if (status == kerbrin::json_status::ok) {
      std::cout << "-- " << parser.position().byte << " bytes, closing: " << closing_of(parser)
                << '\n';
    }
  }
  if (status == kerbrin::json_status::ok) status = parser.finish();
  if (status != kerbrin::json_status::ok) {
    const kerbrin::json_position at = parser.error_position();
    std::cout << "error: " << describe(parser.error()) << ", at byte " << at.byte << " (line "
              << at.line << ", column " << at.character - at.line_start_character + 1 << ")\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}
