#!/usr/bin/env bash
# The core on its own, as a C++ user builds it, without the project around it
# and with no Python: the Release build of its tests (the wheel's flags) runs
# here, then the core is installed into a fresh prefix, and the example in
# examples/cpp is built against that prefix with find_package(kerbrin_core)
# and run. The package must carry the right version: the example asks for 0.1.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
build=build/core

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S core -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERBRIN_BUILD_TESTS=ON \
  -DKERBRIN_WARNINGS_AS_ERRORS=ON -DKERBRIN_INSTALL_CORE=ON -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
cmake --install "$build" >/dev/null

# Only the public headers are installed, never the sources' private ones.
installed_headers=$(cd "$work/prefix/include" && find . -type f | sort | tr '\n' ' ')
expected_headers=$(cd core/include && find . -type f -name '*.hpp' | sort | tr '\n' ' ')
if [ "$installed_headers" != "$expected_headers" ]; then
  echo "installed headers: $installed_headers" >&2
  echo "expected headers:  $expected_headers" >&2
  exit 1
fi

# The example must build warning-free: what a user's strict build sees of the
# public headers.
cmake -S examples/cpp -B "$work/example-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$work/example-build" >/dev/null
complete=$work/example-build/complete

passes=0
failures=0
# expect NAME INPUT STATUS OUTPUT: INPUT and OUTPUT are printf formats, so that
# both can hold a NUL byte, which no shell variable can.
expect() {
  local name=$1 input=$2 want_status=$3 want_output=$4 status=0
  # shellcheck disable=SC2059
  printf "$input" | "$complete" >"$work/out" 2>/dev/null || status=$?
  # shellcheck disable=SC2059
  printf "$want_output" >"$work/want"
  if [ "$status" -ne "$want_status" ] || ! cmp -s "$work/out" "$work/want"; then
    echo "FAIL $name: exit status $status (wanted $want_status); output, then the wanted output:" >&2
    od -c "$work/out" >&2
    od -c "$work/want" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
}

expect "open string inside an array inside an object" '{"a": ["b' 0 \
  'closing string: "]}\ncompleted:      {"a": ["b"]}\n'
expect "cut-off literal and trailing comma passed over" '[1, {"k": [tr,' 0 \
  'closing string: ]}]\ncompleted:      [1, {"k": [tr,]}]\n'
expect "a complete text is copied unchanged" '{"a": [1, {"b": null}]}' 0 \
  'closing string: \ncompleted:      {"a": [1, {"b": null}]}\n'
# The core takes a length, not a NUL-terminated string: the U+0000 after `[`
# must not end the input.
expect "U+0000 is an ordinary character" '[\0' 0 \
  'closing string: ]\ncompleted:      [\0]\n'
expect "mismatched bracket is malformed" '[}' 1 ''
expect "bracket that closes nothing is malformed" ']' 1 ''

# Given as an argument, the input is not read from standard input.
status=0
"$complete" '{"k": "v' </dev/null >"$work/out" || status=$?
printf 'closing string: "}\ncompleted:      {"k": "v"}\n' >"$work/want"
if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$work/want"; then
  echo "FAIL input given as an argument" >&2
  failures=$((failures + 1))
else
  echo "ok   input given as an argument"
  passes=$((passes + 1))
fi

# The incremental parser's example: CHUNK is its chunk size.
parse_json=$work/example-build/parse_json
# expect_parsed NAME CHUNK INPUT STATUS OUTPUT, with printf formats as for expect.
expect_parsed() {
  local name=$1 chunk=$2 input=$3 want_status=$4 want_output=$5 status=0
  # shellcheck disable=SC2059
  printf "$input" | "$parse_json" "$chunk" >"$work/out" 2>/dev/null || status=$?
  # shellcheck disable=SC2059
  printf "$want_output" >"$work/want"
  if [ "$status" -ne "$want_status" ] || ! cmp -s "$work/out" "$work/want"; then
    echo "FAIL $name: exit status $status (wanted $want_status); output, then the wanted output:" >&2
    cat "$work/out" >&2
    cat "$work/want" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
}

expect_parsed "a whole text in one chunk" 4096 '[1, {"k": [true, null]}, -2.5e3, "x\\u00e9"]' 0 \
  '[\n  number 1\n  {\n    key "k"\n    [\n      true\n      null\n    ]\n  }\n  number (not an integer) -2.5e3\n  string "x\xc3\xa9"\n]\n-- 43 bytes, closing: \nok\n'
expect_parsed "a cut-off text in chunks of 8 bytes" 8 '{"a": [1, "b\\u00e9' 1 \
  '{\n  key "a"\n  [\n-- 8 bytes, closing: ]}\n    number 1\n-- 16 bytes, closing: "]}\n-- 18 bytes, closing: "]}\nerror: the text ended before its value was whole, at byte 18 (line 1, column 19)\n'
expect_parsed "an error on the second line" 3 '[1,\n 2,]' 1 \
  '[\n  number 1\n-- 3 bytes, closing: ]\n-- 6 bytes, closing: ]\n  number 2\nerror: a value was expected, at byte 7 (line 2, column 4)\n'

echo "core example: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
