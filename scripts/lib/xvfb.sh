# Sourced by test scripts: a private X server (and a window manager) for one script's run.
#   xvfb_start [WxHxD]   starts Xvfb on a display it picks itself, exports DISPLAY; stopped on exit
#   wm_start             starts openbox on that display and waits until it manages windows
#   xvfb_stop            stops the window manager and Xvfb (also run by the EXIT trap that
#                        xvfb_start sets; a script with its own EXIT trap calls it there)

xvfb_start() {
    local screen=${1:-1024x768x24} i n=
    XVFB_DIR=$(mktemp -d)
    # Xvfb picks a free display and writes its number when it accepts clients, so two scripts
    # started at once never race for the same display.
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$XVFB_DIR/display" \
        >"$XVFB_DIR/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for i in $(seq 1 200); do
        n=$(head -n1 "$XVFB_DIR/display" 2>/dev/null)
        [ -n "$n" ] && break
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$n" ]; then
        echo "xvfb_start: Xvfb did not start" >&2
        cat "$XVFB_DIR/xvfb.log" >&2
        xvfb_stop
        return 1
    fi
    export DISPLAY=":$n"
    trap xvfb_stop EXIT
}

wm_start() {
    local i
    openbox --sm-disable >"${XVFB_DIR:-/tmp}/openbox.log" 2>&1 &
    WM_PID=$!
    for i in $(seq 1 200); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        kill -0 "$WM_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "wm_start: openbox did not start" >&2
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
    if [ -n "${XVFB_DIR:-}" ]; then
        rm -rf "$XVFB_DIR"
        XVFB_DIR=
    fi
}
