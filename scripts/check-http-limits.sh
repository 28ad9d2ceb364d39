#!/usr/bin/env bash
# Serves a 500 MB answer, gzip bombs (as transfer and as content coding) and an endless
# answer on loopback to the program's HTTP client, each followed by a normal request on
# the same client, and prints the peak RSS. Fails when a hostile answer does not end as a
# failure, the next request does not work, or the peak RSS reaches 100 MB.
# Not a timed test: the figures are printed, only the bounds are judged.
#   VELMORA_LIMITS_BUILD=<folder>       the build folder (default build-limits)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMORA_LIMITS_BUILD:-build-limits}
cmake -S bench/limits -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target http-limits-check -j 2
LANG=C.UTF-8 "$build/http-limits-check"
