#!/usr/bin/env bash
# Serves a 500 MB answer, gzip bombs (as transfer and as content coding) and an endless
# answer on loopback to the program's HTTP client, each followed by a normal request on
# the same client, and prints the peak RSS. Fails when a hostile answer does not end as a
# failure, the next request does not work, or the peak RSS reaches 100 MB.
# Not a timed test: the figures are printed, only the bounds are judged.
# Built by the preset bench in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target http-limits-check
LANG=C.UTF-8 build-bench/http-limits-check
