# Sourced by the end-to-end cases: a sandbox with the program, a decoder and drives A: and C:, a
# private X server with a window manager, and what a person sees (window titles, OCR, files).
# Needs Xvfb, openbox, xdotool, xprop, ImageMagick and tesseract; BX_BIN_DIR and BX_DECODER_DIR.

set -u
E2E_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/xvfb.sh
. "$E2E_SOURCE_DIR/../../scripts/lib/xvfb.sh"

: "${BX_BIN_DIR:?the build's bin folder}"
: "${BX_DECODER_DIR:?the build's folder of test decoders}"
E2E_SHOT_DIR=${BX_SHOT_DIR:-}
E2E_WAIT=${BX_E2E_WAIT:-30}  # seconds that one wait may take at most
E2E_TMP=$(mktemp -d /tmp/bxupdate-e2e.XXXXXX)
APP=$E2E_TMP/app
DRIVE_A=$E2E_TMP/drive_a
DRIVE_C=$E2E_TMP/drive_c
BRELVIX=$DRIVE_C/Programme/Brelvix
BX_PID=

e2e_cleanup() {
    if [ -n "$BX_PID" ] && kill -0 "$BX_PID" 2>/dev/null; then
        kill "$BX_PID" 2>/dev/null
        wait "$BX_PID" 2>/dev/null
    fi
    xvfb_stop
    rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$E2E_TMP/program.log" ]; then
        echo "--- the program's output:" >&2
        cat "$E2E_TMP/program.log" >&2
    fi
    exit 1
}

# e2e_display: the X server and the window manager for this case.
e2e_display() {
    xvfb_start 1024x768x24 || fail "no X server"
    wm_start || fail "no window manager"
}

# make_sandbox DECODER: a copy of the program with DECODER (a path, or "none") as libVarnok.so,
# and the links that make drive A: and drive C: the sandbox's folders.
make_sandbox() {
    mkdir -p "$APP/dosdevices" "$DRIVE_A" "$BRELVIX"
    cp "$BX_BIN_DIR/bxupdate" "$APP/"
    if [ "$1" != none ]; then
        cp "$1" "$APP/libVarnok.so"
    fi
    ln -s "$DRIVE_A" "$APP/dosdevices/a:"
    ln -s "$DRIVE_C" "$APP/dosdevices/c:"
}

test_decoder() { echo "$BX_DECODER_DIR/libdecoder_$1.so"; }

# carrier CODE: a CODE.INI on drive A: with CODE under [Driver].
carrier() { printf '[Driver]\r\nCode=%s\r\n' "$1" >"$DRIVE_A/CODE.INI"; }

start_program() {
    mkdir -p "$E2E_TMP/runtime"
    chmod 700 "$E2E_TMP/runtime"
    local sanitized=()
    if [ "${BX_SANITIZED:-0}" = 1 ]; then
        # The desktop's libraries leak a little.
        sanitized=(LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$E2E_SOURCE_DIR/lsan.supp")
    fi
    (cd "$E2E_TMP" && exec env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$E2E_TMP/runtime" \
        "${sanitized[@]}" "$APP/bxupdate" >"$E2E_TMP/program.log" 2>&1) &
    BX_PID=$!
}

# wait_window TITLE: sets WIN to the visible window whose title is exactly TITLE, once it is
# there, drawn and holding the keyboard.
wait_window() {
    local i
    WIN=
    for i in $(seq 1 $((E2E_WAIT * 10))); do
        WIN=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
        [ -n "$WIN" ] && break
        if [ -n "$BX_PID" ] && ! kill -0 "$BX_PID" 2>/dev/null; then
            fail "the program ended before a window \"$1\" showed"
        fi
        sleep 0.1
    done
    [ -n "$WIN" ] || fail "no window \"$1\" within ${E2E_WAIT}s"
    xdotool windowactivate --sync "$WIN" >/dev/null 2>&1 || xdotool windowfocus --sync "$WIN"
    wait_painted "$WIN"
}

# wait_painted ID: until two screenshots in a row are the same.
wait_painted() {
    local i a b=
    for i in $(seq 1 $((E2E_WAIT * 10))); do
        a=$(timeout 20 import -window "$1" rgb:- 2>/dev/null | md5sum)
        [ "$a" = "$b" ] && return 0
        b=$a
        sleep 0.1
    done
}

# window_text ID: what tesseract reads in the window, enlarged three times in grey.
window_text() {
    [ -n "$1" ] || fail "no window to read"
    timeout 20 import -window "$1" png:- 2>/dev/null |
        convert png:- -colorspace Gray -resize 300% png:- |
        timeout 60 tesseract stdin stdout --psm 6 2>/dev/null
}

# ocr_form TEXT: TEXT as compared with what OCR read: lower case, no blanks, and the letters and
# signs that OCR takes for one another (I l 1 | !) as one.
ocr_form() { tr '[:upper:]' '[:lower:]' <<<"$1" | tr -d ' \t\n' | tr 'l1|!' 'iiii'; }

# expect_text ID NEEDLE...: each NEEDLE is read in the window.
expect_text() {
    local id=$1 text n
    shift
    text=$(window_text "$id")
    for n in "$@"; do
        [[ $(ocr_form "$text") == *"$(ocr_form "$n")"* ]] ||
            fail "\"$n\" not read in the window; read: $(tr '\n' ' ' <<<"$text")"
    done
}

# expect_no_text ID NEEDLE...: no NEEDLE is read in the window.
expect_no_text() {
    local id=$1 text n
    shift
    text=$(window_text "$id")
    for n in "$@"; do
        if [[ $(ocr_form "$text") == *"$(ocr_form "$n")"* ]]; then
            fail "\"$n\" read in the window"
        fi
    done
}

# shot ID NAME: keeps a screenshot of the window and its frame as NAME.png when BX_SHOT_DIR is set.
shot() {
    [ -n "$E2E_SHOT_DIR" ] || return 0
    [ -n "$1" ] || fail "no window to take a picture of"
    mkdir -p "$E2E_SHOT_DIR"
    timeout 20 import -frame -window "$1" "$E2E_SHOT_DIR/$2.png" 2>/dev/null ||
        fail "no screenshot of the window"
}

# expect_outcome ID ok|err: the window shows that label and not the other.
expect_outcome() {
    case $2 in
        ok) expect_text "$1" "Option Update completed!"
            expect_no_text "$1" "Update failed" ;;
        err) expect_text "$1" "Update nicht" "Update failed"
             expect_no_text "$1" "completed" ;;
    esac
}

# wait_exit: the program has ended with exit code 0.
wait_exit() {
    local i
    for i in $(seq 1 $((E2E_WAIT * 10))); do
        kill -0 "$BX_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$BX_PID" 2>/dev/null && fail "the program is still running"
    local rc=0
    wait "$BX_PID" || rc=$?
    BX_PID=
    [ "$rc" -eq 0 ] || fail "the program ended with exit code $rc"
}

# click_close_box ID: a click on the close button at the right end of the window's title bar.
click_close_box() {
    local frame x y w h
    frame=$(xwininfo -children -id "$1" | awk '/Parent window id:/ {print $4}')
    # The window manager's frame is the top-level ancestor below the root.
    while :; do
        local parent
        parent=$(xwininfo -children -id "$frame" | awk '/Parent window id:/ {print $4}')
        [ "$parent" = "$(xwininfo -root | awk '/Window id:/ {print $4}')" ] && break
        frame=$parent
    done
    eval "$(xwininfo -id "$frame" | awk '/Absolute upper-left X:/ {print "x=" $4}
        /Absolute upper-left Y:/ {print "y=" $4} /Width:/ {print "w=" $2}')"
    h=$(( $(xwininfo -id "$1" | awk '/Absolute upper-left Y:/ {print $4}') - y ))
    xdotool mousemove $((x + w - h / 2 - 2)) $((y + h / 2)) click 1
}

# same_bytes FILE EXPECTED: FILE holds exactly the bytes of EXPECTED.
same_bytes() {
    cmp -s "$1" "$2" || fail "$1 differs from what was expected: $(diff <(cat -A "$2") <(cat -A "$1"))"
}
