# shellcheck shell=bash
# Sourced by scripts: a private X server (and a window manager) for one script's run, started by
# the tests' own tests/lib/xserver.py, so that scripts and tests never share a display.
#   xvfb_start [WxHxD] [--wm]  starts Xvfb on a free display (with --wm also openbox, managing
#                              windows once this returns) and exports DISPLAY; stopped on exit
#   xvfb_stop                  stops them. xvfb_start sets it as the EXIT trap when the script has
#                              none; a script with its own EXIT trap calls it there.

# shellcheck source=python.sh
. "$(dirname "${BASH_SOURCE[0]}")/python.sh"

xvfb_start() {
    local screen=${1:-1024x768x24} wm=() name=
    [ "${2:-}" != --wm ] || wm=(--wm)
    XVFB_DIR=$(mktemp -d)
    # xserver.py writes the display's name once clients may connect, and keeps the server until
    # it is signalled or this shell ends.
    mkfifo "$XVFB_DIR/display"
    "$BX_PYTHON" "$BX_TEST_LIB/xserver.py" --screen "$screen" "${wm[@]}" --work "$XVFB_DIR" \
        >"$XVFB_DIR/display" 2>"$XVFB_DIR/xserver.log" &
    XVFB_PID=$!
    read -r -t 60 name <"$XVFB_DIR/display" || true
    if [ -z "$name" ]; then
        echo "xvfb_start: no X server started" >&2
        cat "$XVFB_DIR/xserver.log" >&2
        xvfb_stop
        return 1
    fi
    export DISPLAY=$name
    [ -n "$(trap -p EXIT)" ] || trap xvfb_stop EXIT
}

xvfb_stop() {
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
