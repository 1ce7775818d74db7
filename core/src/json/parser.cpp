// The incremental JSON parser: the state's upkeep and the public methods. The
// grammar itself is the byte machine of json/machine.hpp, compiled here once
// per skip of json/skip.hpp.
#include "kerbrin/json_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "json/machine.hpp"
#include "json/skip.hpp"
#include "json/state.hpp"
#include "kerbrin/allocator.hpp"
#include "kerbrin/json_kernels.hpp"

namespace kerbrin {

namespace {

// Fails the parser with `error` at its position, the end of what it has read:
// where a feed after finish(), a text that finish() finds incomplete, or a
// consumer that refuses the number finish() ends, goes wrong.
json_status fail_where_it_stands(json_state& s, json_error error) noexcept {
  s.error = error;
  s.error_position = s.position;
  return json_status::failed;
}

}  // namespace

constinit const json_kernel plain_json_kernel{"plain",
                                              &json_detail::feed_chunk<json_detail::plain_skip>};
#if defined(__x86_64__)
constinit const json_kernel sse2_json_kernel{"sse2",
                                             &json_detail::feed_chunk<json_detail::sse2_skip>};
constinit const json_kernel avx2_json_kernel{"avx2",
                                             &json_detail::feed_chunk<json_detail::avx2_skip>};
#elif defined(__aarch64__)
constinit const json_kernel neon_json_kernel{"neon",
                                             &json_detail::feed_chunk<json_detail::neon_skip>};
#endif

// --- the state --------------------------------------------------------------

json_state::~json_state() {
  if (levels != inline_levels) std::free(levels);
}

// The level bits are the one allocation a parser makes after its
// construction, and it can be refused halfway through a text: the parser then
// fails with out_of_memory and keeps what it has, which is why they come from
// malloc and not from the core's allocator, which ends the process instead.
bool json_state::grow_levels() noexcept {
  if (level_words > SIZE_MAX / 2 / sizeof(std::uint64_t)) return false;
  const std::size_t words = level_words * 2;
  auto* grown = static_cast<std::uint64_t*>(std::malloc(words * sizeof(std::uint64_t)));
  if (grown == nullptr) return false;
  std::memcpy(grown, levels, level_words * sizeof(std::uint64_t));
  if (levels != inline_levels) std::free(levels);
  levels = grown;
  level_words = words;
  return true;
}

// --- the parser -------------------------------------------------------------

struct json_parser::state : json_state {
  state(json_consumer& consumer, json_input input, json_feed_function feed) noexcept
      : json_state(consumer, input, feed) {
    short_strings = feed != plain_json_kernel.feed;
  }
};

json_parser::json_parser(json_consumer& consumer, json_input input) noexcept
    : json_parser(consumer, input, default_json_kernel()) {}

json_parser::json_parser(json_consumer& consumer, json_input input,
                         const json_kernel& kernel) noexcept
    : state_(new(allocate_or_abort(sizeof(state))) state(consumer, input, kernel.feed)) {}

json_parser::~json_parser() {
  if (state_ == nullptr) return;
  state_->~state();
  deallocate(state_);
}

json_parser::json_parser(json_parser&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

json_parser& json_parser::operator=(json_parser&& other) noexcept {
  if (this != &other) {
    json_parser released(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

std::optional<json_parser> json_parser::try_make(json_consumer& consumer,
                                                 json_input input) noexcept {
  // The same heap as allocate_or_abort, so that the destructor's deallocate
  // releases either.
  void* memory = std::malloc(sizeof(state));
  if (memory == nullptr) return std::nullopt;
  return json_parser(new (memory) state(consumer, input, default_json_kernel().feed));
}

namespace {

// Out of line: see json_parser::feed.
[[gnu::noinline]] json_status read_short_string_chunk(json_state& s, const char* begin,
                                                      const char* end) noexcept {
  return json_detail::read_short_string_chunk(s, begin, end);
}

}  // namespace

json_status json_parser::feed(std::string_view chunk) noexcept {
  json_state& s = *state_;
  if (s.error != json_error::none) return json_status::failed;
  if (s.finished) return fail_where_it_stands(s, json_error::extra_data);
  if (chunk.empty()) return json_status::ok;
  // The vector kernels read a short chunk inside a string before their
  // machine is called; the plain one, which the others are checked against,
  // always reads it there. Both calls are the last, so that this function
  // keeps no frame of its own.
  if (s.short_strings && s.at == json_where::string && chunk.size() - 1 < 16) {
    if (s.short_pause == 0) {
      return read_short_string_chunk(s, chunk.data(), chunk.data() + chunk.size());
    }
    --s.short_pause;
  }
  return s.feed(s, chunk.data(), chunk.data() + chunk.size());
}

json_status json_parser::finish() noexcept {
  json_state& s = *state_;
  if (s.error != json_error::none) return json_status::failed;
  if (s.finished) return json_status::ok;
  if (s.depth == 0 && json_number_can_end(s.at)) {
    if (!s.consumer.end_number(s.integer)) {
      return fail_where_it_stands(s, json_error::stopped_by_consumer);
    }
    s.at = json_where::done;
  }
  if (s.at != json_where::done) return fail_where_it_stands(s, json_error::unexpected_end);
  s.finished = true;
  return json_status::ok;
}

json_error json_parser::error() const noexcept { return state_->error; }
json_position json_parser::error_position() const noexcept { return state_->error_position; }
json_position json_parser::position() const noexcept { return state_->position; }
bool json_parser::started() const noexcept { return state_->at != json_where::top_value; }
bool json_parser::complete() const noexcept { return state_->at == json_where::done; }
std::size_t json_parser::depth() const noexcept { return state_->depth; }
bool json_parser::is_object(std::size_t level) const noexcept { return state_->is_object(level); }
bool json_parser::in_string() const noexcept { return state_->in_string(); }

std::size_t json_parser::closing_length() const noexcept {
  return state_->depth + (state_->in_string() ? 1 : 0);
}

void json_parser::write_closing(char* out) const noexcept {
  const json_state& s = *state_;
  if (s.in_string()) *out++ = '"';
  for (std::size_t level = s.depth; level != 0; --level) {
    *out++ = s.is_object(level - 1) ? '}' : ']';
  }
}

}  // namespace kerbrin
