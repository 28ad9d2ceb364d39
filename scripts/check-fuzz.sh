#!/usr/bin/env bash
# Builds the settings reader's fuzz target with clang (libFuzzer, ASan, UBSan) in a build
# folder of its own and runs it for about a minute from the committed seeds. Any crash, hang
# or sanitizer report fails.
#   check-fuzz.sh [folder]    default: build-fuzz/ in the repository
# Exit 77 (CTest: skipped) when clang or its libFuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
build=${1:-build-fuzz}

if ! command -v clang++ >/dev/null; then
    echo "skipped: clang++ is missing (scripts/deps.sh test installs clang)"
    exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
    echo "skipped: clang++ cannot link a libFuzzer target (scripts/deps.sh test installs" \
         "libclang-rt-14-dev): $(head -3 "$probe/log")"
    exit 77
fi

# The sanitizers replace Debian's hardening flags here: fortify would hide what ASan sees.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_DEB_HARDENING=OFF >/dev/null
cmake --build "$build" --target settings_reader_fuzzer -j 2

work=$(mktemp -d)
trap 'rm -rf "$probe" "$work"' EXIT
mkdir "$work/corpus"
# New inputs go to the scratch corpus, the committed seeds stay as they are; a failing
# input is kept in the build folder.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/settings_reader_fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix="$build/" "$work/corpus" fuzz/corpus
echo "settings reader fuzzer: no crash, hang or sanitizer report"
