#!/usr/bin/env bash
# Builds the two Debian packages, velmora and velmora-lm-sim, in a Release folder of their
# own with Debian's hardening flags, and checks them (contents, lintian). Installs nothing
# but the Debian packages the build needs.
#   scripts/build-package.sh [folder]    default build-package/; the .deb files land there
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
build=${1:-build-package}
scripts/deps.sh package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_DEB_HARDENING=ON >/dev/null
cmake --build "$build" -j 2
scripts/check-package.sh "$build"
