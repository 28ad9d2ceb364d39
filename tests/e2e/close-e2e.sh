#!/usr/bin/env bash
# Closing while a request blocks the window, with the real program under Xvfb against the
# simulator answering 3 s late on 127.0.0.1:5995. Each case clicks a command, then closes
# (ЗАКРЫТЬ or Esc) and clicks more while the answer is pending. The program must end with
# exit code 0 once the answer is in, show no box or dialog after its window went, and send
# no further request of that command (no init request after the status request). One case
# without a close: the click made meanwhile still runs once the command is over.
# The controls are found by their accessible names (AT-SPI), as a screen reader finds them.
# Exit 77 (skipped) when the port is taken or a tool is missing.
#   close-e2e.sh <velmora> <velmora-lm-sim>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/lib/sim.sh
. "$here/../../scripts/lib/sim.sh"

if [[ "${1:-}" == "--inside-x" ]]; then
    velmora=$2 work=$3 name=$4 expect=$5
    shift 5
    step() { echo "close[$name]: $*"; }
    fail() {
        echo "close[$name]: FAILED: $*" >&2
        sed 's/^/  velmora: /' "$work/velmora.log" >&2
        exit 1
    }
    QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$velmora" >"$work/velmora.log" 2>&1 &
    pid=$!
    echo "$pid" >"$work/velmora.pid"
    wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Велмора$') ||
        fail "no window within 30 s"
    wid=${wid%%$'\n'*}
    # The start-up probe waits as long as every answer; the commands are enabled after it.
    await_line "$work/sim.log" ' GET /api/v2/status 200 ' 20 || fail "no start-up probe"
    sleep 0.5
    # Where the controls the actions name are, asked before the first click: a window that
    # blocks answers the accessibility bus no more than the mouse.
    names=()
    for action in "$@"; do
        case $action in
            sleep:* | key:*) ;;
            type:*) what=${action#type:} && names+=("${what%%=*}") ;;
            *) names+=("$action") ;;
        esac
    done
    declare -A at=()
    places=$(velmora_controls --pid "$pid" "${names[@]}") ||
        fail "the controls ${names[*]} are not all found by name"
    mapfile -t places <<<"$places"
    found=
    for i in "${!names[@]}"; do
        at[${names[i]}]=${places[i]}
        found+=" ${names[i]} at ${places[i]/ /,};"
    done
    step "found by name:${found%;}"
    click() {
        local xy
        read -r -a xy <<<"${at[$1]}"
        xdotool mousemove "${xy[0]}" "${xy[1]}" click 1
    }
    for action in "$@"; do
        case $action in
            sleep:*) sleep "${action#sleep:}" ;;
            type:*)
                what=${action#type:}
                click "${what%%=*}"
                xdotool type --delay 20 "${what#*=}"
                ;;
            key:*) xdotool key --window "$wid" "${action#key:}" ;;
            *) click "$action" ;;
        esac
    done
    step "did: $*"
    if [[ "$expect" == opens:* ]]; then
        title=${expect#opens:}
        timeout 20 xdotool search --sync --onlyvisible --pid "$pid" --name "^$title" >/dev/null ||
            fail "no window \"$title\" within 20 s"
        kill -0 "$pid" 2>/dev/null || fail "the program ended"
        step "\"$title\" opened once the command was over"
        kill "$pid"
        exit 0
    fi
    # Up to 20 s for the answer (3 s late) and the end; every visible window of the process
    # is noted meanwhile, with its name.
    : >"$work/seen"
    code=124
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            code=0
            wait "$pid" || code=$?
            break
        fi
        for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
            [[ "$w" == "$wid" ]] && continue
            echo "$w $(xprop -id "$w" _NET_WM_NAME 2>/dev/null)" >>"$work/seen"
        done
        sleep 0.2
    done
    if ((code == 124)); then
        kill -KILL "$pid" 2>/dev/null || true
        fail "the program still runs 20 s after the close; windows seen: $(sort -u "$work/seen")"
    fi
    [[ -s "$work/seen" ]] && fail "a window appeared after the close: $(sort -u "$work/seen")"
    ((code == 0)) || fail "exit code $code"
    step "ended with exit code 0, nothing shown after the close"
    exit 0
fi

velmora=$1 sim=$2
if ! absent=$(missing_tools xvfb-run xauth xdotool xprop) || ! absent=$(missing_atspi); then
    echo "close: SKIPPED: missing: $absent (scripts/deps.sh test installs them)"
    exit 77
fi
work=$(mktemp -d)
cleanup() {
    if [[ -s "$work/velmora.pid" ]]; then kill -KILL "$(cat "$work/velmora.pid")" 2>/dev/null || true; fi
    sim_stop
    rm -rf "$work"
}
trap cleanup EXIT

# name|expected|actions. Expected: "ends" (exit code 0, nothing shown after the close), or
# "opens:TITLE" (that window appears, the program runs on). Actions: a click on the control of
# that accessible name, key:KEY, type:NAME=TEXT (a click on that edit, then TEXT),
# sleep:SECONDS.
secrets="type:ТОКЕН=demo-token type:ПРОФИЛЬ=e2e type:ПАРОЛЬ=pw"
cases=(
    "status-close-load|ends|СТАТУС sleep:0.5 ЗАКРЫТЬ ЗАГРУЗИТЬ"
    "status-load-close|ends|СТАТУС sleep:0.5 ЗАГРУЗИТЬ ЗАКРЫТЬ"
    "status-esc-init|ends|СТАТУС sleep:0.5 key:Escape ИНИЦИАЛИЗАЦИЯ"
    "init-close|ends|$secrets ИНИЦИАЛИЗАЦИЯ sleep:0.5 ЗАКРЫТЬ"
    "init-esc-status|ends|$secrets ИНИЦИАЛИЗАЦИЯ sleep:0.5 key:Escape СТАТУС"
    "status-load|opens:Загрузить настройки|СТАТУС sleep:0.5 ЗАГРУЗИТЬ"
)
failed=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name expect rest <<<"$entry"
    read -r -a actions <<<"$rest"
    code=0
    sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 --profile e2e \
        --password pw --busy-seconds 3 || code=$?
    if ((code == 3)); then
        echo "close: SKIPPED: 127.0.0.1:5995 is taken: $(cat "$work/sim.log")"
        exit 77
    elif ((code)); then
        echo "close: FAILED: the simulator did not start ($code): $(cat "$work/sim.log")" >&2
        exit 1
    fi
    code=0
    velmora_xvfb dbus-run-session -- \
        bash "$0" --inside-x "$velmora" "$work" "$name" "$expect" "${actions[@]}" || code=$?
    # The status request that was pending is answered; nothing is sent after it.
    sleep 1
    if grep -q ' POST /api/v2/init ' "$work/sim.log"; then
        echo "close[$name]: FAILED: the init request went out after the close" >&2
        code=1
    fi
    sim_stop
    if ((code)); then
        echo "close[$name]: simulator log:" >&2
        sed 's/^/  /' "$work/sim.log" >&2
        failed=1
    fi
done
exit $failed
