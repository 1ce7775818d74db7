#!/usr/bin/env bash
# The layout and lint checks of the tree, each failing when it found nothing
# to check:
# - the C and C++ files in the layout of .clang-format (bash scripts/format.sh
#   formats them);
# - the Python files formatted and linted by ruff, with pyproject.toml's
#   [tool.ruff] (`ruff format` formats them), the ruff that
#   requirements-dev.txt pins, from the test venv;
# - every shell script clean under shellcheck, Debian's (00-setup.sh
#   installs it), with .shellcheckrc.
# Also in a copy of the sources without .git.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
python=${KERBRIN_PYTHON:-build/venv/bin/python}

bash scripts/format.sh --check

# ruff finds the files itself (pyproject.toml's settings, its default
# exclusions: build/, dist/, venvs); --show-files names them, pyproject.toml
# among them.
"$python" -m ruff --version >/dev/null 2>&1 || {
  echo "no ruff in $python's environment: bash scripts/test.d/00-setup.sh installs requirements-dev.txt" >&2
  exit 1
}
python_files=$("$python" -m ruff check --show-files . | grep -c -E '\.pyi?$' || true)
if [ "$python_files" -eq 0 ]; then
  echo "ruff found no Python files under $(pwd)" >&2
  exit 1
fi
"$python" -m ruff format --check .
"$python" -m ruff check .
echo "all $python_files Python files formatted and lint-clean ($("$python" -m ruff --version))"

# The shell scripts: by name (*.sh), or by a first line that runs a shell
# (.ci/run); git's list of the tree's files where there is a repository,
# and otherwise every file outside build/, dist/ and .git.
command -v shellcheck >/dev/null || {
  echo "shellcheck not found: bash scripts/test.d/00-setup.sh installs it" >&2
  exit 1
}
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o -type f -print0
  fi
}
shell_files=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue # deleted but not yet committed
  case "$file" in
    *.sh) shell_files+=("$file") ;;
    *)
      first=""
      IFS= read -r first <"$file" || true
      if [[ "$first" =~ ^\#\!(/usr)?/bin/(env\ )?(ba)?sh(\ |$) ]]; then shell_files+=("$file"); fi
      ;;
  esac
done < <(list_files)
if [ "${#shell_files[@]}" -eq 0 ]; then
  echo "no shell scripts found under $(pwd)" >&2
  exit 1
fi
# From the top of the tree, where the paths that the scripts source lead.
shellcheck "${shell_files[@]}"
echo "all ${#shell_files[@]} shell scripts clean under shellcheck $(shellcheck --version | sed -n 's/^version: //p')"
