#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for about a
# minute from its committed seeds: the settings file's reader, and the status answer's way
# (Content-Type and body to text, parse, member readers, date). Any crash, hang or
# sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target settings_reader_fuzzer status_answer_fuzzer -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# run <target> <seeds>: new inputs go to a scratch corpus, the committed seeds stay as they
# are; a failing input is kept in build-fuzz/.
run() {
    mkdir "$work/$1"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build-fuzz/$1" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix=build-fuzz/ "$work/$1" "$2"
    echo "$1: no crash, hang or sanitizer report"
}
run settings_reader_fuzzer fuzz/corpus
run status_answer_fuzzer fuzz/answer-corpus
