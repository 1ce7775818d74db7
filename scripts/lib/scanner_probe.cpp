// Prints the scanners that kerbrin's dispatcher finds on the machine it runs
// on and the one it chooses, which the public operations then call. Linked
// with the core built by the same compiler for the same target as a wheel's
// extension, it names the scanner that the extension runs on that machine:
// scripts/test.d/57-aarch64-wheel.sh runs it under the emulator that the
// aarch64 wheel's tests run under.
#include <cstdio>

#include "kerbrin/scanners.hpp"

int main() {
  std::printf("scanners the dispatcher finds:");
  for (const kerbrin::scanner& s : kerbrin::available_scanners()) std::printf(" %s", s.name);
  std::printf("\nscanner it chooses: %s\n", kerbrin::active_scanner().name);
  return 0;
}
