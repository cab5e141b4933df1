#!/bin/bash
# One end-to-end scenario of BxUpdate.exe under Wine, checked from outside the process: Xvfb,
# openbox, xdotool, the inspection program, the settings file's bytes. Usage: scenario.sh NAME
#
# Environment (set by the ctest registration): BX_SOURCE (the source tree), BX_PROGRAM
# (BxUpdate.exe), BX_DECODER_DIR (test decoders), BX_INSPECT (window_reader.exe), BX_PREFIX (the Wine
# prefix, made at first use), BX_WORK (a scratch folder), BX_SHOTS (folder for screenshots),
# BX_VARNOK (the reference decoder Varnok.dll), BX_WINEARCH (win32, or win64 for a 64-bit build).
set -u
name=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$BX_SOURCE/scripts/lib/xvfb.sh"
. "$BX_SOURCE/scripts/lib/wine.sh"

failures=0
program_pid=
fail() { echo "FAIL [$name]: $*"; failures=$((failures + 1)); }

cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
    wine_prefix_stop
    xvfb_stop
}
trap cleanup EXIT

inspect() { wine "$BX_INSPECT" "$@" </dev/null | tr -d '\r'; }

# Each wanted line must appear in the inspection's output as a part of one line.
expect() {
    local output=$1 want
    shift
    for want in "$@"; do
        grep -qF -- "$want" <<<"$output" || fail "missing: $want"
    done
}

shot() {
    local xid
    xid=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$xid" ] && import -frame -window "$xid" "$BX_SHOTS/wine-$2.png" 2>/dev/null
}

# The text drawn in a screen rectangle that the inspection reported as FIELD=x,y,w,h.
expect_ocr() {
    local rect x y w h text i
    rect=$(grep -o "$2=[0-9,-]*" <<<"$1" | cut -d= -f2)
    IFS=, read -r x y w h <<<"$rect"
    [ -n "$h" ] || { fail "no $2"; return; }
    # The list may still be drawing: look again for a while.
    for i in $(seq 1 20); do
        import -window root "$BX_WORK/screen.png" 2>/dev/null
        # Without the list's border and arrow button.
        convert "$BX_WORK/screen.png" -crop "$((w - 22))x${h}+$((x + 2))+${y}" +repage \
            -colorspace Gray -resize 600% "$BX_WORK/$2.png" 2>/dev/null
        text=$(tesseract "$BX_WORK/$2.png" - --psm 7 2>/dev/null)
        grep -qF -- "$3" <<<"$text" && return
        sleep 0.25
    done
    fail "$2 shows '$text', not '$3'"
}

main_xid() { xdotool search --onlyvisible --name "Brelvix Option Update" 2>/dev/null | head -n1; }

# Closes the main window as the user would, by `how`: enter, escape, ok (a click) or closebox.
# `window` is the inspection's report, which tells where the client area and cmdOK are.
close_window() {
    local how=$1 window=$2 xid x y cw bx by bw bh
    xid=$(main_xid)
    [ -n "$xid" ] || { fail "no X window to close"; return; }
    IFS=, read -r x y <<<"$(grep -o 'origin=[0-9,-]*' <<<"$window" | cut -d= -f2)"
    cw=$(grep -o 'client=[0-9]*' <<<"$window" | cut -d= -f2)
    IFS=, read -r bx by bw bh <<<"$(grep -F 'text=OK' <<<"$window" | grep -o 'rect=[0-9,-]*' |
        cut -d= -f2)"
    case $how in
        enter) xdotool windowactivate --sync "$xid" key Return ;;
        escape) xdotool windowactivate --sync "$xid" key Escape ;;
        ok) xdotool mousemove --sync $((x + bx + bw / 2)) $((y + by + bh / 2)) click 1 ;;
        # The close box at the right end of openbox's title bar, above the client area.
        closebox) xdotool mousemove --sync $((x + cw - 10)) $((y - 11)) click 1 ;;
    esac
}

expect_ended() {
    local i
    for i in $(seq 1 100); do
        kill -0 "$program_pid" 2>/dev/null || { wait "$program_pid"; program_pid=; return; }
        sleep 0.1
    done
    fail "the program is still running"
}

expect_file() {
    cmp -s "$1" "$2" || { fail "settings file differs from $(basename "$2"):"; od -c "$1" | head -20; }
}

# A screen of 120 DPI has a prefix of its own, so that the others keep 96.
dpi=96
[ "$name" = dpi_120 ] && dpi=120 BX_PREFIX=$BX_PREFIX-120dpi
wine_prefix_ready "$BX_PREFIX" "${BX_WINEARCH:-win32}"
if [ "$dpi" != 96 ]; then
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        </dev/null >/dev/null 2>&1
    wine_prefix_stop
fi

# The executable's identity, read from its version resource; no window needed.
if [ "$name" = version ]; then
    out=$(inspect version "$(winepath -w "$BX_PROGRAM")")
    echo "$out"
    expect "$out" 'version	file=1.0.0.0	product=1.0.0.0	translation=040704e4' \
        'string	ProductName=BxUpdate' 'string	InternalName=BxUpdate' \
        'string	OriginalFilename=BxUpdate.exe' 'string	FileVersion=1.00' \
        'string	ProductVersion=1.00' 'icon	1'
    [ "$failures" = 0 ] && echo "PASS [$name]"
    [ "$failures" = 0 ]
    exit
fi

# --- The stage: drive A: with the carrier, C:\Programme\Brelvix, the program and its decoder.
rm -rf "$BX_WORK"
mkdir -p "$BX_WORK/a" "$BX_WORK/cwd" "$BX_SHOTS"
fixtures=$here/fixtures
brelvix=$WINEPREFIX/drive_c/Programme/Brelvix
app=$WINEPREFIX/drive_c/BxUpdateE2E
rm -rf "$brelvix" "$app"
mkdir -p "$brelvix" "$app"
ln -sfn "$BX_WORK/a" "$WINEPREFIX/dosdevices/a:"
settings=$brelvix/DrvK7.ini

decoder=echo carrier=yes existing=yes
case $name in
    type_mismatch) decoder=type_changes ;;
    version_mismatch) decoder=version_changes ;;
    no_carrier | dpi_120) carrier=no ;;
    no_decoder) decoder= ;;
    new_file) existing=no ;;
    reference_decoder) decoder=reference carrier=reference ;;
esac
[ $carrier = yes ] && cp "$fixtures/carrier_k7.ini" "$BX_WORK/a/CODE.INI"
[ $carrier = reference ] && cp "$fixtures/carrier_reference.ini" "$BX_WORK/a/CODE.INI"
[ $existing = yes ] && cp "$fixtures/settings_existing.ini" "$settings"
cp "$BX_PROGRAM" "$app/BxUpdate.exe"
case $decoder in
    '') ;;
    reference) cp "$BX_VARNOK" "$app/Varnok.dll" ;;
    *) cp "$BX_DECODER_DIR/libdecoder_$decoder.dll" "$app/Varnok.dll" ;;
esac

xvfb_start 1024x768x24 || exit 1
wm_start || exit 1

(cd "$BX_WORK/cwd" && exec wine 'C:\BxUpdateE2E\BxUpdate.exe' </dev/null >/dev/null 2>&1) &
program_pid=$!

label_ok='id=1001	class=Static	text=Option Update completed!	visible='
label_err='id=1002	class=Static	text=Update nicht m\xf6glich - Update failed	visible='
updated='[Driver]'
case $name in
    success | new_file | cancel | type_mismatch | version_mismatch | reference_decoder)
        out=$(inspect dialog 30000)
        echo "$out"
        expect "$out" 'dialog	caption=Select your Brelvix directory	readonly_box=0'
        # Its file type as drawn; the reading of the small print is too uncertain to hold it
        # to the pattern's letters.
        expect_ocr "$out" type_rect 'Brelvix Settings ('
        [ "$name" = success ] && shot "Select your Brelvix directory" dialog
        if [ "$name" = cancel ]; then
            inspect cancel 5000
        else
            # A bare name: the dialog resolves it in its initial folder.
            inspect open 5000 DrvK7.ini
        fi
        ;;
esac
case $name in
    type_mismatch | version_mismatch)
        out=$(inspect msgbox 20000)
        echo "$out"
        text="Illegal Driver type!"
        [ "$name" = version_mismatch ] && text="Illegal version!"
        expect "$out" "msgbox	caption=BxUpdate	text=$text	buttons=OK	icon=0	owner=0"
        [ "$name" = version_mismatch ] && shot BxUpdate msgbox
        inspect press-ok 5000
        ;;
esac

out=$(inspect window 30000)
echo "$out"
# Places and sizes from the table's twips, at 15 twips a pixel on a 96 DPI screen.
client=381x189 button=140,128,101,37 lab_ok=84,36, lab_err=76,52,222,56
[ "$dpi" = 120 ] && client=476x236 button=175,160,126,46 lab_ok=105,45, lab_err=95,65,278,70
expect "$out" "window	class=BxUpdateForm1	text=Brelvix Option Update	visible=1	client=$client	focus=1" \
    "id=1	class=Button	text=OK	visible=1	rect=$button" 'tabstop=1'
[ "$(grep -c 'tabstop=1' <<<"$out")" = 1 ] || fail "more than one control in the tab order"
# The window's icon as the desktop gets it: 32 x 32 at 96 DPI, scaled with the screen else.
icon='Icon (32 x 32)'
[ "$dpi" = 96 ] || icon='Icon ('
xprop -id "$(main_xid)" _NET_WM_ICON 2>/dev/null | grep -qF "$icon" ||
    fail "the window has no icon: $icon"
case $name in
    success | new_file | reference_decoder)
        expect "$out" "${label_ok}1	rect=$lab_ok" "${label_err}0	rect=$lab_err"
        [ "$name" = success ] && shot "Brelvix Option Update" success
        ;;
    *)
        expect "$out" "${label_ok}0	rect=$lab_ok" "${label_err}1	rect=$lab_err"
        [ "$name" = cancel ] && shot "Brelvix Option Update" failure
        ;;
esac

case $name in
    success | reference_decoder) close_window enter "$out" ;;
    new_file) close_window escape "$out" ;;
    cancel) close_window closebox "$out" ;;
    *) close_window ok "$out" ;;
esac
out=$(inspect gone 10000)
expect "$out" 'gone	yes'
expect_ended

case $name in
    success) expect_file "$settings" "$fixtures/settings_updated.ini" ;;
    new_file) expect_file "$settings" "$fixtures/settings_new.ini" ;;
    reference_decoder) expect_file "$settings" "$fixtures/settings_updated_reference.ini" ;;
    *) expect_file "$settings" "$fixtures/settings_existing.ini" ;;
esac

[ "$failures" = 0 ] && echo "PASS [$name]"
[ "$failures" = 0 ]
