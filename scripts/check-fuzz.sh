#!/usr/bin/env bash
# Builds the settings reader's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it
# for about a minute from the committed seeds. Any crash, hang or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target settings_reader_fuzzer -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
# New inputs go to the scratch corpus, the committed seeds stay as they are; a failing
# input is kept in build-fuzz/.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-fuzz/settings_reader_fuzzer -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix=build-fuzz/ "$work/corpus" fuzz/corpus
echo "settings reader fuzzer: no crash, hang or sanitizer report"
