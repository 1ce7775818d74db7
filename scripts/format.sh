#!/usr/bin/env bash
# Formats the C and C++ files of the tree (tracked, or new and not ignored)
# with .clang-format, by Debian's clang-format 16, which
# scripts/test.d/00-setup.sh installs. With --check nothing is changed: each
# file out of format is named, and the status is 1 if there is any.
#
#   bash scripts/format.sh            format the tree
#   bash scripts/format.sh --check    name the files out of format
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${KERBRIN_CLANG_FORMAT:-clang-format-16}
command -v "$clang_format" >/dev/null || {
  echo "$clang_format not found: bash scripts/test.d/00-setup.sh installs it" >&2
  exit 1
}
check=0
[ "${1:-}" = "--check" ] && check=1

# The tree's files: git's list where there is a repository, and otherwise
# (a copy of the sources without .git) every such file outside build/.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp'
  else
    find . -path ./build -prune -o -path ./dist -prune -o -type f \
      \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0
  fi
}
files=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && files+=("$file")  # not a file deleted but not yet committed
done < <(list_files)
# A check that finds nothing to check has checked nothing.
if [ "${#files[@]}" -eq 0 ]; then
  echo "no C or C++ files found under $(pwd)" >&2
  exit 1
fi
if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$clang_format" -i
  echo "formatted ${#files[@]} files"
  exit 0
fi
out_of_format=0
for file in "${files[@]}"; do
  if ! "$clang_format" "$file" | cmp -s - "$file"; then
    echo "out of format: $file (bash scripts/format.sh formats it)"
    out_of_format=$((out_of_format + 1))
  fi
done
if [ "$out_of_format" -ne 0 ]; then
  echo "$out_of_format of ${#files[@]} C and C++ files out of format"
  exit 1
fi
echo "all ${#files[@]} C and C++ files in format"
