# Sourced by the Wine test scripts: a private, quiet, 32-bit Wine prefix.
#   bx_wine_env PREFIX [ARCH]     exports WINEPREFIX, WINEARCH (win32 unless given), WINEDEBUG=-all,
#                                 and no Mono/Gecko prompts
#   bx_wine_prefix PREFIX [ARCH]  bx_wine_env, and makes the prefix once (safe when run in parallel)
#   bx_wine_stop             stops the prefix's wine server and waits for it

bx_wine_env() {
    export WINEPREFIX=$1
    export WINEARCH=${2:-win32}
    export WINEDEBUG=-all
    # No installer prompts for Mono or Gecko, no menu entries or file associations on the host, and
    # no debugger that would wait for a user when a program crashes.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
}

bx_wine_prefix() {
    bx_wine_env "$1" "${2:-win32}"
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.bx-ready" ]; then
            rm -rf "$WINEPREFIX"
            wineboot -i </dev/null >/dev/null 2>&1
            wineserver -w
            touch "$WINEPREFIX/.bx-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
}

bx_wine_stop() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null
        wineserver -w 2>/dev/null
    fi
    return 0
}
