#!/usr/bin/env bash
# Builds the three Debian packages, velmora, velmora-lm-sim and velmora-cli, in a Release
# folder of their own with Debian's hardening flags, and checks them (contents, lintian).
# Installs nothing but the Debian packages the build needs.
#   scripts/build-package.sh       the preset package, in build-package/; the .deb files land there
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/deps.sh package
cmake --preset package >/dev/null
cmake --build --preset package
scripts/check-package.sh build-package
