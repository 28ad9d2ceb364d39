#!/usr/bin/env bash
# Fails when a C or C++ file of the repository does not follow its .clang-format, and names
# each such file. Build folders are left out (git ignores them; without git: build*/).
# Exit 77 (CTest: skipped) when clang-format is missing.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."

if ! command -v clang-format >/dev/null; then
    echo "skipped: clang-format is missing (scripts/deps.sh test installs it)"
    exit 77
fi
# Tracked files and new ones that git does not ignore.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
        '*.cpp' '*.h' '*.c')
else
    mapfile -d '' files < <(find . \( -name 'build*' -o -name .git \) -prune -o -type f \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)
fi

unformatted=()
checked=0
for file in "${files[@]}"; do
    [[ -f "$file" ]] || continue  # deleted, not yet staged
    checked=$((checked + 1))
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("${file#./}")
done
echo "$(clang-format --version | head -1): $checked files checked"
if ((${#unformatted[@]})); then
    echo "${#unformatted[@]} of $checked files do not follow .clang-format:"
    printf '  %s\n' "${unformatted[@]}"
    echo "fix: clang-format -i <file>; see the changes: clang-format <file> | diff <file> -"
    exit 1
fi
echo "every file follows .clang-format"
