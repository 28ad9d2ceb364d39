#!/usr/bin/env bash
# velmora's command line from outside, in a clean environment (env -i): a table of cases,
# each the environment, the arguments, and the exit code and output expected.
#   command-line.sh <velmora> <version>
set -euo pipefail
velmora=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
no_display="Велмора: нет графического дисплея (не заданы DISPLAY и WAYLAND_DISPLAY), запустите программу в графическом сеансе"

# run_case <name> <expected exit code> <expected stdout: exact, or ~regex> <expected stderr:
# exact, or ~regex> <env assignment...> -- <argument...>
run_case() {
    local name=$1 want_code=$2 want_out=$3 want_err=$4 code=0
    shift 4
    local env=() args=()
    while (($#)) && [[ "$1" != -- ]]; do env+=("$1"); shift; done
    shift
    args=("$@")
    # A clean environment: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM unless a case sets
    # one; the sanitizer build's options pass through.
    local keep=(PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
    local name_var
    for name_var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        [[ -n "${!name_var:-}" ]] && keep+=("$name_var=${!name_var}")
    done
    env -i "${keep[@]}" "${env[@]}" timeout "${RUN_SECONDS:-20}" "$velmora" "${args[@]}" \
        >"$work/out" 2>"$work/err" </dev/null || code=$?
    local out err problem=()
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    ((code == want_code)) || problem+=("exit code $code, expected $want_code")
    matches "$out" "$want_out" || problem+=("standard output: '$out'")
    matches "$err" "$want_err" || problem+=("standard error: '$err'")
    if ((${#problem[@]})); then
        failures=$((failures + 1))
        echo "FAIL: $name:"
        printf '    %s\n' "${problem[@]}"
    else
        echo "ok: $name"
    fi
}

# matches <text> <exact text, or ~regex over the whole text>
matches() {
    if [[ "$2" == "~"* ]]; then
        [[ "$1" =~ ${2#\~} ]]
    else
        [[ "$1" == "$2" ]]
    fi
}

help='~^Использование: velmora \[--help \| --version\]'$'\n''.*--version'
run_case "--version without a display" 0 "Велмора $version" "" -- --version
run_case "--help without a display" 0 "$help" "" -- --help
run_case "--help after an argument that is ignored" 0 "$help" "" -- --bogus --help
run_case "--version with a display named" 0 "Велмора $version" "" DISPLAY=:99 -- --version
run_case "no display" 1 "" "$no_display" --
run_case "no display, an argument that is ignored" 1 "" "$no_display" -- --bogus
run_case "xcb asked for without DISPLAY" 1 "" "$no_display" QT_QPA_PLATFORM=xcb --
run_case "wayland, then xcb, without either display" 1 "" "$no_display" \
    "QT_QPA_PLATFORM=wayland;xcb" --
run_case "xcb asked for with only WAYLAND_DISPLAY" 1 "" "$no_display" \
    QT_QPA_PLATFORM=xcb WAYLAND_DISPLAY=wayland-99 --
# Qt's own -platform is not passed on: the window opens offscreen and runs until stopped
# (timeout's 124), where Qt would have aborted for want of an X display.
RUN_SECONDS=3 run_case "Qt's -platform argument ignored" 124 "" "~" QT_QPA_PLATFORM=offscreen -- -platform xcb

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
