# shellcheck shell=bash
# Sourced by test scripts: private, quiet Wine prefixes. Needs Debian's wine and wine32
# (dpkg architecture i386; wine64 for 64-bit prefixes); no standard input.
#
#   wine_env PREFIX [ARCH]     exports WINEPREFIX, WINEARCH (win32 unless given), WINEDEBUG=-all and
#                              WINEDLLOVERRIDES: no Mono or Gecko install, no desktop menu entries,
#                              no debugger that would wait for a user when a program crashes.
#   wine_prefix_ready PREFIX [ARCH]
#                              wine_env, and makes the prefix once; later calls reuse it. Safe when
#                              several scripts call it at the same time. The caller keeps the prefix.
#   wine_prefix_make [DIR]     makes a fresh headless 32-bit prefix in DIR (default: a new
#                              temporary folder) for this script alone: clears DISPLAY, and sets
#                              wine_prefix_clean as the EXIT trap when the script has none; a
#                              script with its own EXIT trap calls wine_prefix_clean there. Returns
#                              nonzero when wineboot fails. DIR is removed by wine_prefix_clean, so
#                              give a folder made for the prefix alone.
#   wine_run PROGRAM [ARGS]    runs a Windows program in the prefix with standard input from
#                              /dev/null (console programs need no display); returns its status.
#   wine_prefix_stop           stops the prefix's wineserver (wineserver -k) and waits for it.
#   wine_prefix_clean          wine_prefix_stop, then removes a prefix that wine_prefix_make made.

wine_env() {
    export WINEPREFIX=$1
    export WINEARCH=${2:-win32}
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
}

# wine_boot LOG: initialises $WINEPREFIX; wineboot returns before the prefix is written out, the
# server's end marks it complete.
wine_boot() {
    wineboot --init </dev/null >"$1" 2>&1 || {
        cat "$1" >&2
        return 1
    }
    wineserver -w
}

wine_prefix_ready() {
    wine_env "$1" "${2:-win32}"
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.bx-ready" ]; then
            rm -rf "$WINEPREFIX"
            mkdir -p "$WINEPREFIX"
            wine_boot "$WINEPREFIX.boot.log" && touch "$WINEPREFIX/.bx-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
}

wine_prefix_make() {
    local dir=${1:-}
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX") || return 1
    else
        mkdir -p "$dir" || return 1
    fi
    # Wine refuses a prefix folder that is not owned by the user running it.
    WINE_PREFIX_DIR=$(cd "$dir" && pwd)
    wine_env "$WINE_PREFIX_DIR" win32
    unset DISPLAY WAYLAND_DISPLAY
    [ -n "$(trap -p EXIT)" ] || trap wine_prefix_clean EXIT
    wine_boot "$WINE_PREFIX_DIR/.wineboot.log"
}

wine_run() {
    wine "$@" </dev/null
}

wine_prefix_stop() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null
        wineserver -w 2>/dev/null
    fi
    return 0
}

wine_prefix_clean() {
    wine_prefix_stop
    if [ -n "${WINE_PREFIX_DIR:-}" ] && [ -d "$WINE_PREFIX_DIR" ]; then
        rm -rf "$WINE_PREFIX_DIR"
    fi
    WINE_PREFIX_DIR=
    return 0
}
