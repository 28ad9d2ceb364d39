#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test with CTest: the unit
# tests, the end-to-end tests, the package, fuzz and format checks. Then the same with
# AddressSanitizer and UndefinedBehaviorSanitizer, where the package, fuzz and format checks
# are listed as disabled (once is enough). Then the Windows leg: velmora.exe and the tests
# cross-built with mingw-w64, the tests under Wine, the installer (scripts/windows.sh). Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
jobs=$(nproc)

echo "== build and test =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
    -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== the Windows build, its tests under Wine, the installer =="
# The first run on a machine builds the cross toolchain's Qt and curl (cached afterwards).
scripts/windows.sh build-windows

echo "== all tests passed =="
