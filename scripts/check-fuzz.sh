#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in a build folder of its own and
# runs each for about a minute from its committed seeds: the settings file's reader, and the
# status answer's way (Content-Type and body to text, parse, member readers, date). Any crash,
# hang or sanitizer report fails.
#   check-fuzz.sh               the preset fuzz, in build-fuzz/
# Exit 77 (CTest: skipped) when clang or its libFuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
build=build-fuzz

if ! command -v clang++ >/dev/null; then
    echo "skipped: clang++ is missing (scripts/deps.sh test installs clang)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$work/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>"$work/log"; then
    echo "skipped: clang++ cannot link a libFuzzer target (scripts/deps.sh test installs" \
         "libclang-rt-14-dev): $(head -3 "$work/log")"
    exit 77
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# run <target> <seeds>: new inputs go to a scratch corpus, the committed seeds stay as they
# are; a failing input is kept in the build folder.
run() {
    mkdir "$work/$1"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$1" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$build/" "$work/$1" "$2"
    echo "$1: no crash, hang or sanitizer report"
}
run settings_reader_fuzzer fuzz/corpus
run status_answer_fuzzer fuzz/answer-corpus
