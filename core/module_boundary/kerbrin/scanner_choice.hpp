// The check of KERBRIN_SCANNER for an extension module whose calls do not
// run a scanner. kerbrin refuses every call when the variable names a scanner
// that the build lacks or the machine cannot run; kerbrin_stream's parser,
// whose kernel goes with the chosen scanner (kerbrin/json_kernels.hpp), would
// otherwise read with the machine's own choice and say nothing.
#pragma once

namespace kerbrin {

// Throws native_failure with the refusal (after its report, on every call)
// when KERBRIN_SCANNER is refused; does nothing otherwise, the variable unset
// or empty included.
void check_scanner_choice();

}  // namespace kerbrin
