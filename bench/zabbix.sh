#!/usr/bin/env bash
# Zabbix benchmark (bench/zabbix.py): builds velmora-cli and the simulator in Release
# (build-bench/) and measures the shipped templates against a simulated fleet, by default
# 2,000 modules with 5 % silent. Needs what scripts/deps.sh test installs.
#   bench/zabbix.sh [MODULES [SILENT_PERCENT [HTTP_POLLERS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target velmora-cli velmora-lm-sim >/dev/null
exec python3 bench/zabbix.py build-bench/velmora-cli build-bench/velmora-lm-sim . "$@"
