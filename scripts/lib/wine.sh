# shellcheck shell=bash
# Shared by the Windows leg's scripts that run a service under Wine. Source it.

# wine_session_keep WINE DIR: Wine ends its session's services when its last other program
# ends (Windows does not): a cmd.exe that waits on a fifo in DIR keeps the session, and the
# services, alive until wine_session_release.
wine_session_keep() {
    mkfifo "$2/keep"
    "$1" cmd.exe <"$2/keep" >/dev/null 2>&1 &
    WINE_KEEPER=$!
    # The fifo's only writer: when it ends, cmd.exe reads the end of its input and ends too.
    sleep 3600 >"$2/keep" &
    WINE_KEEPER_WRITER=$!
}

wine_session_release() {
    if [[ -n ${WINE_KEEPER_WRITER:-} ]]; then
        kill "$WINE_KEEPER_WRITER" 2>/dev/null || true
        wait "$WINE_KEEPER" 2>/dev/null || true
        WINE_KEEPER_WRITER=
    fi
}
