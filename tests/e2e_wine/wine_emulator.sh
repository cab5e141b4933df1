#!/bin/bash
# Runs one Windows program of the build under Wine in a private prefix, made at its first use: the
# emulator of cross builds. Usage: wine_emulator.sh win32|win64 PREFIX [PROGRAM.exe [ARGS...]]
# Without a program it only makes the prefix. The program's CR LF line ends become LF, as the
# test tools that read its output expect.
set -o pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/wine.sh"
wine_prefix_ready "$2" "$1"
shift 2
[ $# -gt 0 ] || exit 0
wine "$@" </dev/null | tr -d '\r'
