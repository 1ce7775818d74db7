// The choice of scanner, and the public operations that run it. The CPU is
// asked once, on the first call, what it and the OS support; no ifunc or
// compiler multiversioning is involved, so the choice is the same under
// every compiler and loader, and tests can call each scanner in turn through
// available_scanners().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "closing_stack.hpp"
#include "kerbrin/scanners.hpp"

namespace kerbrin {
namespace {

#if defined(__x86_64__)

struct x86_support {
  bool avx2 = false;      // with BMI1, BMI2, PCLMULQDQ and POPCNT, and YMM state saved by the OS
  bool avx512bw = false;  // with AVX-512F, AVX-512VL and the same, and ZMM and mask state saved by the OS
  bool intel = false;     // the vendor string is GenuineIntel
};

// XGETBV by its encoding-free mnemonic in inline assembly: the intrinsic
// would need the whole file compiled for XSAVE.
std::uint64_t enabled_register_state() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return static_cast<std::uint64_t>(edx) << 32 | eax;
}

x86_support detect_x86() {
  x86_support found;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return found;
  // "GenuineIntel" in EBX, EDX, ECX, four bytes each, lowest byte first.
  found.intel = ebx == 0x756E'6547 && edx == 0x4965'6E69 && ecx == 0x6C65'746E;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return found;
  const bool pclmul = (ecx & (1u << 1)) != 0;
  const bool popcnt = (ecx & (1u << 23)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!(pclmul && popcnt && osxsave && avx)) return found;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return found;
  const bool bmi1 = (ebx & (1u << 3)) != 0;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool bmi2 = (ebx & (1u << 8)) != 0;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  const bool avx512bw = (ebx & (1u << 30)) != 0;
  const bool avx512vl = (ebx & (1u << 31)) != 0;
  // XCR0: bit 1 SSE, bit 2 AVX (upper YMM halves), bits 5 to 7 the AVX-512
  // mask registers and the upper ZMM state.
  const std::uint64_t state = enabled_register_state();
  const bool ymm_saved = (state & 0x6) == 0x6;
  const bool zmm_saved = (state & 0xE6) == 0xE6;
  found.avx2 = avx2 && bmi1 && bmi2 && ymm_saved;
  found.avx512bw = found.avx2 && avx512f && avx512bw && avx512vl && zmm_saved;
  return found;
}

#endif

struct scanner_table {
  scanner entries[4]{};
  std::size_t count = 0;
  std::size_t active = 0;  // the entry that the public operations call

  // Adds `s`; `runs` makes it the one that runs.
  void add(const scanner& s, bool runs) {
    if (runs) active = count;
    entries[count++] = s;
  }
};

// Which scanner runs: on an Intel CPU with AVX-512BW and AVX-512VL the AVX-512
// kernel, anywhere else with AVX2 the AVX2 one. Both share the bracket step
// and the escape and string arithmetic; the AVX-512 kernel classifies 64 bytes
// with 256-bit AVX-512VL compares straight into mask registers, which saves
// the byte-mask moves, shifts and ORs that AVX2 needs to make each 64-bit
// mask, and it runs no 512-bit instruction, so the core keeps its clock. On
// AMD the AVX2 kernel stays, since nothing measured there says the AVX-512 one
// is faster (benchmarks/RESULTS.md, "Measurements behind the code").

scanner_table make_table() {
  scanner_table table;
  table.add(plain_scanner, true);
#if defined(__x86_64__)
  const x86_support support = detect_x86();
  table.add(sse2_scanner, true);
  if (support.avx2) table.add(avx2_scanner, true);
  if (support.avx512bw) table.add(avx512_scanner, support.intel);
#elif defined(__aarch64__)
  table.add(neon_scanner, true);
#endif
  return table;
}

const scanner_table& table() noexcept {
  static const scanner_table chosen = make_table();
  return chosen;
}

}  // namespace

std::span<const scanner> available_scanners() noexcept {
  const scanner_table& t = table();
  return std::span<const scanner>(t.entries, t.count);
}

const scanner& active_scanner() noexcept {
  static const scanner& chosen = table().entries[table().active];
  return chosen;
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
