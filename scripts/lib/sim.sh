# shellcheck shell=bash
# Shared by the scripts that start a Local Module (the simulator, or a stand-in) on a port and
# those that run the program under Xvfb: run.sh, the scripts in tests/e2e, bench/startup.sh,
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

# missing_atspi: prints what finding the program's controls by name (velmora_controls) needs
# and this machine lacks; true if nothing.
missing_atspi() {
    missing_tools dbus-run-session /usr/bin/python3 || return 1
    /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null && return 0
    echo "AT-SPI's Python binding (python3-gi, gir1.2-atspi-2.0)"
    return 1
}

# velmora_controls [--pid PID] [--extents] NAME...: where the program's controls of these
# accessible names are on the screen, one line each (tests/e2e/control.py). The program must
# run in this D-Bus session (dbus-run-session) with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
velmora_controls() {
    /usr/bin/python3 "$velmora_control_py" "$@"
}
# Resolved now: a script may change its folder after sourcing this file by a relative path.
velmora_control_py=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e/control.py")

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

# hanging_peer_start DIR NAME PORT: a stand-in module on 127.0.0.1:PORT (0: a free port) that
# accepts every connection, appends the request's first line to DIR/NAME.seen and never
# answers; SIGUSR1 closes the connections it holds. Its port goes to DIR/NAME.port, its process
# id to DIR/NAME.pid and HANGING_PEER_PID (a child of this shell: the caller ends it). Returns
# as await_start does: 0 when it listens, 3 when the port is taken.
hanging_peer_start() {
    local dir=$1 name=$2 port=$3
    touch "$dir/$name.seen"
    perl -MIO::Socket::INET -e '
        my ($port, $ready, $seen) = @ARGV;
        my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port,
                                      Listen => 5, ReuseAddr => 1, Proto => "tcp") or exit 3;
        my @held;
        $SIG{USR1} = sub { close $_ for @held; @held = (); };
        # The port file appears whole: a reader never sees half of it.
        open(my $f, ">", "$ready.tmp") or exit 4;
        print $f $s->sockport, "\n";
        close $f;
        rename "$ready.tmp", $ready;
        while (1) {
            my $c = $s->accept or next;
            my $line = <$c>;
            open($f, ">>", $seen) and print $f ($line // "(nothing)\n") and close $f;
            push @held, $c;
        }' "$port" "$dir/$name.port" "$dir/$name.seen" &
    HANGING_PEER_PID=$!
    echo "$HANGING_PEER_PID" >"$dir/$name.pid"
    await_start "$HANGING_PEER_PID" test -s "$dir/$name.port"
}
