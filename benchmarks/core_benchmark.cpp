// The scanners of the core against the two physical anchors, over the same
// buffer in the same run: memchr for a byte that is not there (one read of
// the input at memory speed) and memcpy (one copy of it). Throughput in
// bytes per second; the ratios to the anchors are what to compare across
// machines.
//
//   benchmarks/core_benchmark --benchmark_filter=api_64MB
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "documents.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

namespace {

using namespace kerbrin::benchmarks;

struct document {
  std::string name;
  std::string bytes;
};

std::vector<document> make_documents() {
  constexpr std::size_t KB = 1024;
  constexpr std::size_t MB = 1024 * KB;
  return {
      {"api_1KB", api_response(KB)},
      {"api_64KB", api_response(64 * KB)},
      {"api_64MB", api_response(64 * MB)},
      {"string_heavy_64KB", string_heavy(64 * KB)},
      {"string_heavy_64MB", string_heavy(64 * MB)},
      {"deep_nesting_64KB", deep_nesting(64 * KB)},
      {"non_ascii_64KB", non_ascii(64 * KB)},
      {"non_ascii_64MB", non_ascii(64 * MB)},
      {"tiny_8B", "{\"a\": [1"},
  };
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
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
    benchmark::RegisterBenchmark(("complete_json/" + std::string(active.name) + "/" + d.name).c_str(),
                                 completion, &active, &d.bytes);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
