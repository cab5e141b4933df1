# shellcheck shell=bash
# Sourced by test scripts: a private X server (and a window manager) for one script's run.
#   xvfb_start [WxHxD]   starts Xvfb on a free display, exports DISPLAY; stopped on exit
#   wm_start             starts openbox on that display and waits until it manages windows
#   xvfb_stop            stops the window manager and Xvfb. xvfb_start sets it as the EXIT trap
#                        when the script has none; a script with its own EXIT trap calls it there.

xvfb_start() {
    local screen=${1:-1024x768x24} n
    XVFB_DIR=$(mktemp -d)
    # A display that no server holds and no other script of ours is starting a server on.
    for n in $(seq 200 400); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        # Our own claim on the number, held by this shell and the server until both are gone:
        # Xvfb here leaves no lock file of its own that would keep two servers apart.
        exec {XVFB_LOCK_FD}>"/tmp/.bxupdate-display-$n.lock" || continue
        if ! flock -n "$XVFB_LOCK_FD"; then
            exec {XVFB_LOCK_FD}>&-
            continue
        fi
        [ -e "/tmp/.X11-unix/X$n" ] && { exec {XVFB_LOCK_FD}>&-; continue; }
        : >"$XVFB_DIR/display"
        # -displayfd: the number is written once the server accepts clients.
        Xvfb ":$n" -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$XVFB_DIR/display" \
            >"$XVFB_DIR/xvfb.log" 2>&1 &
        XVFB_PID=$!
        for _ in $(seq 1 200); do
            [ -s "$XVFB_DIR/display" ] && break
            kill -0 "$XVFB_PID" 2>/dev/null || break
            sleep 0.05
        done
        # Ready, alive, and reachable: a client can talk to it (a server that another one
        # started on the same number at once may have taken its socket).
        if [ -s "$XVFB_DIR/display" ] && kill -0 "$XVFB_PID" 2>/dev/null &&
            xdpyinfo -display ":$n" >/dev/null 2>&1; then
            export DISPLAY=":$n"
            [ -n "$(trap -p EXIT)" ] || trap xvfb_stop EXIT
            return 0
        fi
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=
        exec {XVFB_LOCK_FD}>&-
    done
    echo "xvfb_start: Xvfb did not start" >&2
    cat "$XVFB_DIR/xvfb.log" >&2
    xvfb_stop
    return 1
}

wm_start() {
    openbox --sm-disable >"${XVFB_DIR:-/tmp}/openbox.log" 2>&1 &
    WM_PID=$!
    for _ in $(seq 1 200); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        kill -0 "$WM_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "wm_start: openbox did not start on $DISPLAY" >&2
    cat "${XVFB_DIR:-/tmp}/openbox.log" >&2
    return 1
}

xvfb_stop() {
    if [ -n "${WM_PID:-}" ]; then
        kill "$WM_PID" 2>/dev/null
        wait "$WM_PID" 2>/dev/null
        WM_PID=
    fi
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=
    fi
    if [ -n "${XVFB_LOCK_FD:-}" ]; then
        exec {XVFB_LOCK_FD}>&-
        XVFB_LOCK_FD=
    fi
    if [ -n "${XVFB_DIR:-}" ]; then
        rm -rf "$XVFB_DIR"
        XVFB_DIR=
    fi
}
