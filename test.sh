#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test with the workflow
# presets of CMakePresets.json: default (the unit tests, the end-to-end tests, the package,
# fuzz, limits and format checks), then asan (the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, with warnings as errors; the package, fuzz, limits and format
# checks are listed as disabled there). Then the Windows leg: velmora.exe and the tests
# cross-built with mingw-w64, the tests under Wine, the installer (scripts/windows.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

echo "== build and test =="
cmake --workflow --preset default

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake --workflow --preset asan

echo "== the Windows build, its tests under Wine, the installer =="
# The first run on a machine builds the cross toolchain's Qt and curl (cached afterwards).
scripts/windows.sh

echo "== all tests passed =="
