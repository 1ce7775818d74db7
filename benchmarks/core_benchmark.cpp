// The scanners of the core against the two physical anchors, over the same
// buffer in the same run: memchr for a byte that is not there (one read of
// the input at memory speed) and memcpy (one copy of it). Throughput in
// bytes per second; the ratios to the anchors are what to compare across
// machines. Then the incremental parser with each of its kernels, fed each
// document whole and, for the documents below 1 MB, in 4-byte chunks (the
// cost of a feed, as a stream of small reads brings them), with a consumer
// that keeps nothing.
//
//   benchmarks/core_benchmark --benchmark_filter=api_64MB
//   benchmarks/core_benchmark --benchmark_filter=json_parser
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "documents.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/json_kernels.hpp"
#include "kerbrin/json_parser.hpp"
#include "kerbrin/scanners.hpp"

namespace {

using namespace kerbrin::benchmarks;

struct document {
  std::string name;
  std::string bytes;
};

// The folder of the standard documents: KERBRIN_BENCH_CORPUS, or the one
// beside the repository.
std::string corpus_folder() {
  const char* chosen = std::getenv("KERBRIN_BENCH_CORPUS");
  return chosen != nullptr && *chosen != '\0' ? chosen : KERBRIN_DEFAULT_CORPUS;
}

// The first two thirds of a standard document, cut on a character boundary
// (the core is only given UTF-8); nothing when the file cannot be read.
std::optional<std::string> two_thirds_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t size = bytes.size() * 2 / 3;
  while (size > 0 && (static_cast<unsigned char>(bytes[size]) & 0xC0) == 0x80) --size;
  bytes.resize(size);
  return bytes;
}

std::vector<document> make_documents() {
  constexpr std::size_t KB = 1024;
  constexpr std::size_t MB = 1024 * KB;
  std::vector<document> documents = {
      {"api_1KB", api_response(KB)},
      {"api_64KB", api_response(64 * KB)},
      {"api_4MB", api_response(4 * MB)},
      {"api_64MB", api_response(64 * MB)},
      {"string_heavy_64KB", string_heavy(64 * KB)},
      {"string_heavy_64MB", string_heavy(64 * MB)},
      {"deep_nesting_64KB", deep_nesting(64 * KB)},
      {"non_ascii_64KB", non_ascii(64 * KB)},
      {"non_ascii_64MB", non_ascii(64 * MB)},
      {"tiny_8B", "{\"a\": [1"},
  };
  const std::string folder = corpus_folder();
  for (const char* name : {"twitter", "citm_catalog"}) {
    const std::string path = folder + "/" + name + ".json";
    if (std::optional<std::string> bytes = two_thirds_of(path)) {
      documents.push_back({std::string(name) + "_2of3", std::move(*bytes)});
    } else {
      std::fprintf(
          stderr,
          "standard document %s not found: left out (KERBRIN_BENCH_CORPUS names its folder)\n",
          path.c_str());
    }
  }
  return documents;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void closing_string(benchmark::State& state, const kerbrin::scanner* s, const std::string* doc) {
  for (auto _ : state) {
    auto result = s->closing_string(*doc);
    benchmark::DoNotOptimize(result);
  }
  set_bytes(state, doc->size());
}

void completion(benchmark::State& state, const kerbrin::scanner* s, const std::string* doc) {
  for (auto _ : state) {
    auto result = s->complete(*doc);
    benchmark::DoNotOptimize(result);
  }
  set_bytes(state, doc->size());
}

void memchr_anchor(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    const void* found = std::memchr(doc->data(), '\x01', doc->size());
    benchmark::DoNotOptimize(found);
  }
  set_bytes(state, doc->size());
}

void memcpy_anchor(benchmark::State& state, const std::string* doc) {
  std::string target(doc->size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), doc->data(), doc->size());
    benchmark::ClobberMemory();
  }
  set_bytes(state, doc->size());
}

// Takes every report and keeps nothing: what is timed is the parser, with
// the one virtual call per report that any consumer costs.
struct discard final : kerbrin::json_consumer {
  bool begin_array() override { return true; }
  bool end_array() override { return true; }
  bool begin_object() override { return true; }
  bool end_object() override { return true; }
  bool begin_key() override { return true; }
  bool key_text(std::string_view) override { return true; }
  bool end_key() override { return true; }
  bool begin_string() override { return true; }
  bool string_text(std::string_view) override { return true; }
  bool end_string() override { return true; }
  bool begin_number() override { return true; }
  bool number_text(std::string_view) override { return true; }
  bool end_number(bool) override { return true; }
  bool literal(kerbrin::json_literal) override { return true; }
  // Taken as the one calls they are, as a consumer built for speed takes
  // them, not as the three calls their defaults make.
  bool whole_key(std::string_view) override { return true; }
  bool whole_string(std::string_view) override { return true; }
};

// Feeds `doc` to a new parser that reads with `kernel`, in chunks of `chunk`
// bytes (0: whole); false when the parser fails on it.
bool parse(const kerbrin::json_kernel& kernel, const std::string& doc, std::size_t chunk) {
  discard consumer;
  kerbrin::json_parser parser(consumer, kerbrin::json_input::utf8, kernel);
  if (chunk == 0) return parser.feed(doc) == kerbrin::json_status::ok;
  const std::string_view text(doc);
  for (std::size_t from = 0; from < text.size(); from += chunk) {
    if (parser.feed(text.substr(from, chunk)) != kerbrin::json_status::ok) return false;
  }
  return true;
}

void json_parser(benchmark::State& state, const kerbrin::json_kernel* kernel,
                 const std::string* doc, std::size_t chunk) {
  for (auto _ : state) {
    if (!parse(*kernel, *doc, chunk)) {
      state.SkipWithError("the parser failed on the document");
      break;
    }
  }
  set_bytes(state, doc->size());
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<document> documents = make_documents();
  for (const document& d : documents) {
    benchmark::RegisterBenchmark(("memchr/" + d.name).c_str(), memchr_anchor, &d.bytes);
    benchmark::RegisterBenchmark(("memcpy/" + d.name).c_str(), memcpy_anchor, &d.bytes);
    for (const kerbrin::scanner& s : kerbrin::available_scanners()) {
      benchmark::RegisterBenchmark(("closing_string/" + std::string(s.name) + "/" + d.name).c_str(),
                                   closing_string, &s, &d.bytes);
    }
    const kerbrin::scanner& active = kerbrin::active_scanner();
    benchmark::RegisterBenchmark(
        ("complete_json/" + std::string(active.name) + "/" + d.name).c_str(), completion, &active,
        &d.bytes);
  }
  for (const document& d : documents) {
    // The deeply nested document is brackets for the scanners, not JSON (an
    // object may close after its colon): the parser fails on it at once.
    if (!parse(kerbrin::available_json_kernels()[0], d.bytes, 0)) continue;
    for (const kerbrin::json_kernel& k : kerbrin::available_json_kernels()) {
      const std::string kernel(k.name);
      benchmark::RegisterBenchmark(("json_parser/" + kernel + "/" + d.name).c_str(), json_parser,
                                   &k, &d.bytes, std::size_t{0});
      if (d.bytes.size() >= 1024 * 1024) continue;
      benchmark::RegisterBenchmark(("json_parser_4B_chunks/" + kernel + "/" + d.name).c_str(),
                                   json_parser, &k, &d.bytes, std::size_t{4});
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
