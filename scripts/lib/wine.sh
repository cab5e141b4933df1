# shellcheck shell=bash
# Sourced by scripts: private, quiet Wine prefixes, made by the tests' own tests/lib/wine.py, so
# that a prefix is made one way whoever asks (see there: no display, a home of its own, the
# screen's DPI). Needs Debian's wine and wine32 (dpkg architecture i386; wine64 for 64-bit
# prefixes); its programs get no standard input.
#
#   wine_env PREFIX [ARCH]     exports WINEPREFIX, WINEARCH (win32 unless given), WINEDEBUG and
#                              WINEDLLOVERRIDES as wine.py sets them: no Mono or Gecko install, no
#                              desktop menu entries, no debugger that would wait for a user when a
#                              program crashes.
#   wine_prefix_ready PREFIX [ARCH]
#                              wine_env, and makes the prefix once; later calls reuse it. Safe when
#                              several scripts and tests ask at the same time. The caller keeps it.
#   wine_prefix_make [DIR [ARCH]]
#                              makes a fresh headless prefix (win32 unless given) in DIR (default: a new
#                              temporary folder) for this script alone: clears DISPLAY, and sets
#                              wine_prefix_clean as the EXIT trap when the script has none; a
#                              script with its own EXIT trap calls wine_prefix_clean there. Returns
#                              nonzero when wineboot fails. DIR is removed by wine_prefix_clean, so
#                              give a folder made for the prefix alone.
#   wine_prefix_stop           stops the prefix's wineserver and what runs in it, and waits.
#   wine_prefix_clean          wine_prefix_stop, then removes a prefix that wine_prefix_make made.
#   wine, winepath             Wine's commands, started as wine.py starts them: through Debian's
#                              `wine`, or through Wine's 64-bit loader on a machine that runs no
#                              32-bit programs (where Debian's `wine` starts nothing).
#   BX_WINE_ARCH               the word size this machine runs Windows programs at (win32, or
#                              win64 where it runs no 32-bit programs)

# shellcheck source=python.sh
. "$(dirname "${BASH_SOURCE[0]}")/python.sh"

_wine_py() {
    "$BX_PYTHON" "$BX_TEST_LIB/wine.py" "$@" </dev/null
}

BX_WINE_LOADER=$(_wine_py loader)
BX_WINE_ARCH=$(_wine_py arch)
export BX_WINE_ARCH

wine() {
    "$BX_WINE_LOADER" "$@"
}

winepath() {
    "$BX_WINE_LOADER" winepath "$@"
}

wine_env() {
    local variables
    variables=$(_wine_py env "$1" --arch "${2:-win32}") || return 1
    eval "$variables"
}

wine_prefix_ready() {
    wine_env "$1" "${2:-win32}" && _wine_py ready "$WINEPREFIX" --arch "$WINEARCH"
}

wine_prefix_make() {
    local dir=${1:-}
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX") || return 1
    else
        mkdir -p "$dir" || return 1
    fi
    WINE_PREFIX_DIR=$(cd "$dir" && pwd)
    wine_env "$WINE_PREFIX_DIR" "${2:-win32}" || return 1
    unset DISPLAY WAYLAND_DISPLAY
    [ -n "$(trap -p EXIT)" ] || trap wine_prefix_clean EXIT
    _wine_py make "$WINE_PREFIX_DIR" --arch "$WINEARCH"
}

wine_prefix_stop() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        _wine_py stop "$WINEPREFIX" 2>/dev/null
    fi
    return 0
}

wine_prefix_clean() {
    if [ -n "${WINE_PREFIX_DIR:-}" ]; then
        _wine_py clean "$WINE_PREFIX_DIR" 2>/dev/null
    else
        wine_prefix_stop
    fi
    WINE_PREFIX_DIR=
    return 0
}
