// The choice of scanner, and the public operations that run it. The scanners
// are a list of data, each with the CPU features it needs, the vendors where
// it is preferred and the parser kernel that goes with it; the CPU is asked
// once, on the first call, what it and the OS support, and KERBRIN_SCANNER
// may force one by name. No ifunc or compiler multiversioning is involved,
// so the choice is the same under every compiler and loader, and tests can
// call each scanner and each parser kernel in turn through
// available_scanners() and available_json_kernels().
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "closing_stack.hpp"
#include "kerbrin/json_kernels.hpp"
#include "kerbrin/native_failure.hpp"
#include "kerbrin/scanner_choice.hpp"
#include "kerbrin/scanners.hpp"

namespace kerbrin {
namespace {

#if defined(__x86_64__)

// XGETBV by its encoding-free mnemonic in inline assembly: the intrinsic
// would need the whole file compiled for XSAVE.
std::uint64_t enabled_register_state() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return static_cast<std::uint64_t>(edx) << 32 | eax;
}

cpu_support detect() {
  cpu_support found;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return found;
  // The vendor string in EBX, EDX, ECX, four bytes each, lowest byte first.
  if (ebx == 0x756E'6547 && edx == 0x4965'6E69 && ecx == 0x6C65'746E) {
    found.vendor = cpu_vendor::intel;  // "GenuineIntel"
  } else if (ebx == 0x6874'7541 && edx == 0x6974'6E65 && ecx == 0x444D'4163) {
    found.vendor = cpu_vendor::amd;  // "AuthenticAMD"
  }
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return found;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if ((ecx & (1u << 1)) != 0) found.features |= cpu_feature::pclmul;
  if ((ecx & (1u << 23)) != 0) found.features |= cpu_feature::popcnt;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return found;
  if ((ebx & (1u << 3)) != 0) found.features |= cpu_feature::bmi1;
  if ((ebx & (1u << 8)) != 0) found.features |= cpu_feature::bmi2;
  if (!(osxsave && avx)) return found;
  // XCR0: bit 1 SSE, bit 2 AVX (upper YMM halves), bits 5 to 7 the AVX-512
  // mask registers and the upper ZMM state.
  const std::uint64_t state = enabled_register_state();
  if ((state & 0x6) != 0x6) return found;
  if ((ebx & (1u << 5)) != 0) found.features |= cpu_feature::avx2;
  if ((state & 0xE6) != 0xE6) return found;
  if ((ebx & (1u << 16)) != 0) found.features |= cpu_feature::avx512f;
  if ((ebx & (1u << 30)) != 0) found.features |= cpu_feature::avx512bw;
  if ((ebx & (1u << 31)) != 0) found.features |= cpu_feature::avx512vl;
  return found;
}

#else

cpu_support detect() { return {}; }

#endif

// Which scanner runs: on an Intel CPU with AVX-512BW and AVX-512VL the AVX-512
// kernel, anywhere else with AVX2 the AVX2 one. Both share the bracket step
// and the escape and string arithmetic; the AVX-512 kernel classifies 64 bytes
// with 256-bit AVX-512VL compares straight into mask registers, which saves
// the byte-mask moves, shifts and ORs that AVX2 needs to make each 64-bit
// mask, and it runs no 512-bit instruction, so the core keeps its clock. On
// AMD the AVX2 kernel stays, since nothing measured there says the AVX-512 one
// is faster (benchmarks/RESULTS.md, "Measurements behind the code").
#if defined(__x86_64__)
constexpr unsigned avx2_needs = cpu_feature::avx2 | cpu_feature::bmi1 | cpu_feature::bmi2 |
                                cpu_feature::pclmul | cpu_feature::popcnt;
//
// The parser's AVX2 kernel reads its first 32 bytes of a string body, and
// all its white space, in 16-byte SSE2 blocks, since most strings and runs
// of white space between tokens are shorter, and goes on in 32-byte blocks
// in a long string. It serves the AVX-512 scanner too: a kernel that went
// on in 512-bit blocks lost to the SSE2 kernel on every document, on a
// Skylake server, whose clock a 512-bit instruction lowers
// (benchmarks/RESULTS.md, "One layer of vector primitives").
constexpr scanner_entry listed[] = {
    {&plain_scanner, 0, every_vendor, &plain_json_kernel},
    {&sse2_scanner, 0, every_vendor, &sse2_json_kernel},
    {&avx2_scanner, avx2_needs, every_vendor, &avx2_json_kernel},
    {&avx512_scanner,
     avx2_needs | cpu_feature::avx512f | cpu_feature::avx512bw | cpu_feature::avx512vl,
     vendor_bit(cpu_vendor::intel), &avx2_json_kernel},
};
#elif defined(__aarch64__)
constexpr scanner_entry listed[] = {
    {&plain_scanner, 0, every_vendor, &plain_json_kernel},
    {&neon_scanner, 0, every_vendor, &neon_json_kernel},
};
#else
constexpr scanner_entry listed[] = {
    {&plain_scanner, 0, every_vendor, &plain_json_kernel},
};
#endif

constexpr std::pair<unsigned, std::string_view> feature_names[] = {
    {cpu_feature::pclmul, "pclmul"},     {cpu_feature::popcnt, "popcnt"},
    {cpu_feature::bmi1, "bmi1"},         {cpu_feature::bmi2, "bmi2"},
    {cpu_feature::avx2, "avx2"},         {cpu_feature::avx512f, "avx512f"},
    {cpu_feature::avx512bw, "avx512bw"}, {cpu_feature::avx512vl, "avx512vl"},
};

bool runs_on(const scanner_entry& entry, const cpu_support& cpu) {
  return (entry.needs & ~cpu.features) == 0;
}

// "a, b, c": the names of the listed scanners that `keep` keeps.
template <class keep_entry>
text scanner_names(const keep_entry& keep) {
  text names;
  for (const scanner_entry& entry : listed) {
    if (!keep(entry)) continue;
    if (!names.empty()) names += ", ";
    names += entry.implementation->name;
  }
  return names;
}

// What the listed entries that run on this machine hold: their scanners, and
// their parser kernels, each once.
struct scanner_table {
  scanner entries[std::size(listed)]{};
  std::size_t count = 0;
  json_kernel kernels[std::size(listed)]{};
  std::size_t kernel_count = 0;
};

scanner_table make_table() {
  scanner_table table;
  for (const scanner_entry& entry : listed) {
    if (!runs_on(entry, detected_support())) continue;
    table.entries[table.count++] = *entry.implementation;
    const auto known = std::span(table.kernels, table.kernel_count);
    const bool seen = std::any_of(known.begin(), known.end(), [&](const json_kernel& k) {
      return k.feed == entry.parser_kernel->feed;
    });
    if (!seen) table.kernels[table.kernel_count++] = *entry.parser_kernel;
  }
  return table;
}

const scanner_table& table() noexcept {
  static const scanner_table available = make_table();
  return available;
}

// The value of KERBRIN_SCANNER; empty when it is unset.
std::string_view forced_scanner() {
  const char* value = std::getenv(scanner_variable.data());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The process's choice: the machine's, and KERBRIN_SCANNER's.
const scanner_choice& process_choice() {
  static const scanner_choice choice = choose_scanner(detected_support(), forced_scanner());
  return choice;
}

}  // namespace

std::span<const scanner_entry> scanner_list() noexcept { return listed; }

const cpu_support& detected_support() noexcept {
  static const cpu_support found = detect();
  return found;
}

scanner_choice choose_scanner(const cpu_support& cpu, std::string_view forced) {
  scanner_choice choice;
  if (forced.empty()) {
    for (const scanner_entry& entry : listed) {
      if (runs_on(entry, cpu) && (entry.preferred_on & vendor_bit(cpu.vendor)) != 0) {
        choice.chosen = entry.implementation;
        choice.parser_kernel = entry.parser_kernel;
      }
    }
    return choice;  // the plain scanner runs anywhere
  }
  for (const scanner_entry& entry : listed) {
    if (forced != entry.implementation->name) continue;
    if (runs_on(entry, cpu)) {
      choice.chosen = entry.implementation;
      choice.parser_kernel = entry.parser_kernel;
      return choice;
    }
    choice.refusal = text(scanner_variable) + "=" + text(forced) + ": this machine lacks ";
    bool first = true;
    for (const auto& [feature, name] : feature_names) {
      if ((entry.needs & feature) == 0 || (cpu.features & feature) != 0) continue;
      if (!first) choice.refusal += ", ";
      choice.refusal += name;
      first = false;
    }
    choice.refusal += "; the scanners it can run: ";
    choice.refusal += scanner_names([&cpu](const scanner_entry& e) { return runs_on(e, cpu); });
    return choice;
  }
  choice.refusal =
      text(scanner_variable) + "=" + text(forced) + ": no such scanner; this build has: ";
  choice.refusal += scanner_names([](const scanner_entry&) { return true; });
  return choice;
}

std::span<const scanner> available_scanners() noexcept {
  const scanner_table& t = table();
  return std::span<const scanner>(t.entries, t.count);
}

const scanner& active_scanner() {
  const scanner_choice& choice = process_choice();
  if (choice.chosen == nullptr) raise_native_failure(choice.refusal);
  return *choice.chosen;
}

std::span<const json_kernel> available_json_kernels() noexcept {
  const scanner_table& t = table();
  return std::span<const json_kernel>(t.kernels, t.kernel_count);
}

const json_kernel& active_json_kernel() {
  const scanner_choice& choice = process_choice();
  if (choice.chosen == nullptr) raise_native_failure(choice.refusal);
  return *choice.parser_kernel;
}

void check_scanner_choice() { static_cast<void>(active_scanner()); }

const json_kernel& default_json_kernel() noexcept {
  static const json_kernel* const chosen = [] {
    const scanner_choice& choice = process_choice();
    if (choice.parser_kernel != nullptr) return choice.parser_kernel;
    return choose_scanner(detected_support(), {}).parser_kernel;
  }();
  return *chosen;
}

// --- the public operations ------------------------------------------------
//
// Each call goes straight to the chosen scanner's operation through a
// pointer, with no test of whether the choice has been made: the pointer
// starts at a function that makes it, stores the operation and calls it. The
// pointers hold code addresses only, so threads that race on the first call
// store the same value, and a relaxed load is enough.

namespace {

using operation = std::optional<text> (*)(std::string_view input);

std::optional<text> first_closing_string(std::string_view input);
std::optional<text> first_completion(std::string_view input);

constinit std::atomic<operation> closing_string_operation{&first_closing_string};
constinit std::atomic<operation> completion_operation{&first_completion};

std::optional<text> first_closing_string(std::string_view input) {
  const operation chosen = active_scanner().closing_string;
  closing_string_operation.store(chosen, std::memory_order_relaxed);
  return chosen(input);
}

std::optional<text> first_completion(std::string_view input) {
  const operation chosen = active_scanner().complete;
  completion_operation.store(chosen, std::memory_order_relaxed);
  return chosen(input);
}

}  // namespace

std::optional<text> get_closing_string_for_partial_json(std::string_view input) {
  return closing_string_operation.load(std::memory_order_relaxed)(input);
}

std::optional<text> complete_json(std::string_view input) {
  return completion_operation.load(std::memory_order_relaxed)(input);
}

}  // namespace kerbrin
