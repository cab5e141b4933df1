# Sourced by test scripts: a private X server for one script's run.
#   xvfb_start [WxHxD]   starts Xvfb on a free display, exports DISPLAY; stopped on exit
#   xvfb_stop            stops it (also run by the EXIT trap that xvfb_start sets)

xvfb_start() {
    local screen=${1:-1024x768x24} n
    for n in $(seq 90 140); do
        [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break
    done
    Xvfb ":$n" -screen 0 "$screen" -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 100); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    trap xvfb_stop EXIT
}

xvfb_stop() {
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=
    fi
}
