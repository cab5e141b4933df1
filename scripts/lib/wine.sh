# Sourced by test scripts: a private, quiet, headless 32-bit Wine prefix for one script's run.
# Needs Debian's wine and wine32 (dpkg architecture i386); no X server, no standard input.
#
#   wine_prefix_make [DIR]   makes a fresh 32-bit prefix in DIR (default: a new temporary folder),
#                            exports WINEPREFIX, WINEARCH, WINEDEBUG, WINEDLLOVERRIDES and adds
#                            wine_prefix_clean in front of the script's EXIT trap; returns nonzero
#                            when wineboot fails. A DIR given by the caller is removed by
#                            wine_prefix_clean too, so give a folder made for the prefix alone.
#   wine_run PROGRAM [ARGS]  runs a Windows program in the prefix (console programs need no display),
#                            with standard input from /dev/null; returns the program's exit status.
#   wine_prefix_stop         stops the prefix's wineserver (wineserver -k) and waits for it.
#   wine_prefix_clean        wine_prefix_stop, then removes the prefix folder.
#
# Quiet: WINEDEBUG=-all, no Mono or Gecko install (mscoree and mshtml disabled), no desktop menu
# entries (winemenubuilder disabled). DISPLAY is cleared so that nothing tries to reach an X server.

wine_prefix_make() {
    local dir=${1:-}
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX") || return 1
    else
        mkdir -p "$dir" || return 1
    fi
    # Wine refuses a prefix folder that is not owned by the user running it.
    WINE_PREFIX_DIR=$(cd "$dir" && pwd)
    export WINEPREFIX="$WINE_PREFIX_DIR"
    export WINEARCH=win32
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    local previous=
    local current
    current=$(trap -p EXIT)
    if [ -n "$current" ]; then
        eval "set -- $current"
        previous=$3
    fi
    trap "wine_prefix_clean${previous:+; $previous}" EXIT
    wineboot --init </dev/null >"$WINE_PREFIX_DIR/.wineboot.log" 2>&1 || {
        cat "$WINE_PREFIX_DIR/.wineboot.log" >&2
        return 1
    }
    # wineboot returns before the prefix is written out; the server's end marks it complete.
    wineserver -w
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
