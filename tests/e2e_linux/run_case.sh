#!/usr/bin/env bash
# One end-to-end case of the real program under Xvfb, driven with xdotool and read with OCR:
# run_case.sh CASE. Needs what e2e_lib.sh needs, and BX_BIN_DIR holding varnok-encode.
set -u
. "$(dirname "$0")/e2e_lib.sh"

DIALOG="Select your Brelvix directory"
WINDOW="Brelvix Option Update"
FIXTURES=$E2E_SOURCE_DIR/fixtures
OPTION_TEXT="K7,ver=203,opt=1"

# A carrier that the reference decoder turns into OPTION_TEXT.
reference_carrier() {
    "$BX_BIN_DIR/varnok-encode" --ini "$DRIVE_A/CODE.INI" -- "$OPTION_TEXT" >/dev/null ||
        fail "varnok-encode failed"
}
carrier_code() { tr -d '\r' <"$DRIVE_A/CODE.INI" | sed -n 's/^Code=//p'; }

# with_values FILE CODE TEXT: FILE with the values of Code and OPT in [Driver] replaced, every
# other byte (line ends included) as it stands.
with_values() {
    awk -v code="$2" -v text="$3" '
        { line = $0; cr = sub(/\r$/, "", line) ? "\r" : "" }
        line ~ /^\[/ { section = tolower(line) }
        section == "[driver]" && line ~ /^Code=/ { line = "Code=" code }
        section == "[driver]" && line ~ /^OPT=/ { line = "OPT=" text }
        { printf "%s%s\n", line, cr }' "$1"
}

choose_in_dialog() {
    wait_window "$DIALOG"
    [ -n "${1:-}" ] && shot "$WIN" "$1"
    expect_text "$WIN" "Brelvix Settings (DrvK7.ini)"
    xdotool type --delay 30 "DrvK7.ini"
    xdotool key Return
}

no_dialog_was_shown() {
    # The update runs before the window is shown, so a dialog would have held the window back.
    if xdotool search --name "^$DIALOG\$" >/dev/null 2>&1; then fail "a dialog is open"; fi
}

case_success() {
    make_sandbox "$BX_BIN_DIR/libVarnok.so"
    reference_carrier
    cp "$FIXTURES/settings_with_comments.ini" "$BRELVIX/DrvK7.ini"
    e2e_display
    start_program
    choose_in_dialog dialog
    wait_window "$WINDOW"
    shot "$WIN" success
    expect_outcome "$WIN" ok
    xdotool key Return
    wait_exit
    with_values "$FIXTURES/settings_with_comments.ini" "$(carrier_code)" "$OPTION_TEXT" \
        >"$E2E_TMP/expected.ini"
    same_bytes "$BRELVIX/DrvK7.ini" "$E2E_TMP/expected.ini"
}

case_new_settings_file() {
    make_sandbox "$BX_BIN_DIR/libVarnok.so"
    reference_carrier
    e2e_display
    start_program
    choose_in_dialog
    wait_window "$WINDOW"
    expect_outcome "$WIN" ok
    xdotool key KP_Enter
    wait_exit
    [ -f "$BRELVIX/DrvK7.ini" ] || fail "the settings file was not created"
    printf '[Driver]\nCode=%s\nOPT=%s\n' "$(carrier_code)" "$OPTION_TEXT" >"$E2E_TMP/expected.ini"
    tr -d '\r' <"$BRELVIX/DrvK7.ini" >"$E2E_TMP/written.ini"
    same_bytes "$E2E_TMP/written.ini" "$E2E_TMP/expected.ini"
}

case_cancel() {
    make_sandbox "$(test_decoder echo)"
    carrier "$OPTION_TEXT"
    cp "$FIXTURES/settings_with_comments.ini" "$BRELVIX/DrvK7.ini"
    e2e_display
    start_program
    wait_window "$DIALOG"
    xdotool key Escape
    wait_window "$WINDOW"
    shot "$WIN" failure
    expect_outcome "$WIN" err
    # A click on OK.
    xdotool mousemove --window "$WIN" 190 146 click 1
    wait_exit
    same_bytes "$BRELVIX/DrvK7.ini" "$FIXTURES/settings_with_comments.ini"
}

# mismatch DECODER MESSAGE [SHOT]
mismatch() {
    make_sandbox "$(test_decoder "$1")"
    carrier "$OPTION_TEXT"
    cp "$FIXTURES/settings_with_comments.ini" "$BRELVIX/DrvK7.ini"
    e2e_display
    start_program
    choose_in_dialog
    wait_window "BxUpdate"
    [ -n "${3:-}" ] && shot "$WIN" "$3"
    expect_text "$WIN" "$2"
    xdotool key Return
    wait_window "$WINDOW"
    expect_outcome "$WIN" err
    xdotool key Escape
    wait_exit
    same_bytes "$BRELVIX/DrvK7.ini" "$FIXTURES/settings_with_comments.ini"
}
case_driver_type_changes() { mismatch type_changes "Illegal Driver type!" message_box; }
case_version_changes() { mismatch version_changes "Illegal version!"; }

# No dialog at all, only the failure label; CLOSE (escape or closebox) ends the program.
no_dialog_failure() {
    cp "$FIXTURES/settings_with_comments.ini" "$BRELVIX/DrvK7.ini"
    e2e_display
    start_program
    wait_window "$WINDOW"
    no_dialog_was_shown
    expect_outcome "$WIN" err
    case $1 in
        escape) xdotool key Escape ;;
        closebox) click_close_box "$WIN" ;;
    esac
    wait_exit
    same_bytes "$BRELVIX/DrvK7.ini" "$FIXTURES/settings_with_comments.ini"
}

case_no_carrier() {
    make_sandbox "$(test_decoder echo)"
    no_dialog_failure escape
}

case_no_decoder() {
    make_sandbox none
    carrier "$OPTION_TEXT"
    no_dialog_failure closebox
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || {
    echo "usage: $0 CASE; cases: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' ')" >&2
    exit 2
}
"case_$1"
echo "PASS: $1"
