# shellcheck shell=bash
# Shared by the scripts that start a Local Module (the simulator, or a stand-in) on a port and
# those that run the program under Xvfb: run.sh, tests/e2e/window-e2e.sh, bench/startup.sh,
# scripts/check-probe-exit.sh. Source it; it sets no shell options of its own.

# velmora_xvfb COMMAND...: runs COMMAND in a fresh X server (a free display number), one
# 1024 x 768 screen, large enough for the 753 x 431 window; no TCP listener.
velmora_xvfb() {
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
}

# port_open HOST PORT: true when something accepts connections at HOST:PORT.
port_open() {
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# missing_tools TOOL...: prints the names of the tools that are not on PATH; true if none.
missing_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    ((${#missing[@]} == 0)) && return 0
    echo "${missing[*]}"
    return 1
}

# await_start PID CHECK...: waits up to 10 s for the command CHECK to succeed while the
# background process PID (a child of this shell) runs. Returns 0 when CHECK succeeds; when
# the process ends first, its exit code (3: it could not bind its address; 1 for an exit code
# of 0); 124 when the time is up and the process still runs.
await_start() {
    local pid=$1 code
    shift
    for _ in $(seq 100); do
        "$@" && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            code=0
            wait "$pid" || code=$?
            return $((code == 0 ? 1 : code))
        fi
        sleep 0.1
    done
    "$@" && return 0
    return 124
}

# await_line FILE TEXT SECONDS: true once FILE holds the fixed text TEXT, within SECONDS.
await_line() {
    local file=$1 text=$2 i
    for ((i = 0; i < $3 * 5; i++)); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.2
    done
    grep -qF -- "$text" "$file" 2>/dev/null
}

# await_exit PID SECONDS: waits up to SECONDS for the background process PID (a child of this
# shell) to end. Returns its exit code; 124 when it still runs.
await_exit() {
    local pid=$1 code=0 i
    for ((i = 0; i < $2 * 5; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && return 124
    wait "$pid" || code=$?
    return "$code"
}

# sim_start SIM OUT ERR [OPTION...]: starts the simulator program SIM with OPTIONs in the
# background, its standard output to the file OUT and its standard error to the file ERR ("-":
# this shell's standard error), sets SIM_PID and waits for its first line ("velmora-lm-sim
# VERSION (simulated module version V) listening on URL"; a fleet's --fleet-hosts and
# --fleet-manifest files are complete by then). Returns 0 when it listens; 3 when an address
# is taken; another code when it failed (see ERR).
sim_start() {
    local sim=$1 out=$2 err=$3 code=0
    shift 3
    if [[ "$err" == - ]]; then
        "$sim" "$@" >"$out" &
    else
        "$sim" "$@" >"$out" 2>"$err" &
    fi
    SIM_PID=$!
    await_start "$SIM_PID" grep -q 'listening on' "$out" || code=$?
    if ((code == 124)); then
        sim_stop
    elif ((code != 0)); then
        SIM_PID=
    fi
    return $code
}

# sim_stop: ends the simulator that sim_start started (SIGTERM) and waits for it.
sim_stop() {
    if [[ -n "${SIM_PID:-}" ]]; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=
    fi
}
