#!/usr/bin/env bash
# Installs what is missing, builds and starts Велмора.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build build --target velmora
exec build/velmora
