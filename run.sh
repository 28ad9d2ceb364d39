#!/usr/bin/env bash
# Installs what is missing, builds and starts Велмора.
#   ./run.sh           the program
#   ./run.sh --demo    the program against the Local Module simulator on 127.0.0.1:5995
set -euo pipefail
cd "$(dirname "$0")"
demo=false
case "${1:-}" in
    "") ;;
    --demo) demo=true ;;
    *) echo "usage: ./run.sh [--demo]" >&2; exit 2 ;;
esac
scripts/deps.sh
# A folder of its own (build-run/): the tests' folders keep their options.
cmake --preset run >/dev/null
cmake --build --preset run
if ! $demo; then
    exec build-run/velmora
fi

. scripts/lib/sim.sh
refuse() {
    echo "run.sh: something already listens on 127.0.0.1:5995 (a Local Module, or a simulator" \
         "left running?). Stop it, then run ./run.sh --demo again." >&2
    exit 1
}
port_open 127.0.0.1 5995 && refuse

# The simulator prints its address and credentials once, then one line per request on its
# standard error, which stays this terminal's.
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT
code=0
sim_start build-run/velmora-lm-sim "$work/sim.out" - --listen 127.0.0.1:5995 || code=$?
if ((code)); then
    [[ $code -eq 3 ]] && refuse
    echo "run.sh: the simulator did not start (exit code $code)" >&2
    exit 1
fi
cat "$work/sim.out"
echo
echo "Demo: the window shows the simulator's status (not_configured). Type any token, the"
echo "profile and password above, press ИНИЦИАЛИЗАЦИЯ, and after a few seconds СТАТУС shows ready."
echo
status=0
build-run/velmora || status=$?
exit $status
