#!/bin/bash
# Runs the profile probe over the corpus and compares results with Kernel32's (as Wine gives them).
# Needs bash, awk, cmp, diff; the Wine runs need wine/wine32 and scripts/lib/wine.sh.
#
#   conformance.sh native PROBE CORPUS EXPECTED KNOWN
#       Runs each case CORPUS/<case>.probe with the native probe and compares the output with
#       EXPECTED/<case>.native where that exists, else with EXPECTED/<case>.out (Kernel32's output).
#       Every line where a .native file differs from the .out file must be listed in KNOWN.
#   conformance.sh wine PROBE PROBE_EXE CORPUS KNOWN
#       Runs each case with both probes (the .exe under Wine in a private prefix made for this
#       run) and compares the outputs line by line: any difference fails unless KNOWN lists it.
#   conformance.sh record PROBE PROBE_EXE CORPUS EXPECTED
#       Writes EXPECTED/<case>.out from the Wine run and EXPECTED/<case>.native where the native
#       output differs (review both before committing them).
#   conformance.sh show PROBE CORPUS CASE   /   conformance.sh show-wine PROBE_EXE CORPUS CASE
#       Prints one case's output.
#
# A case is CORPUS/<case>.probe plus its fixtures CORPUS/<case>.* (files or folders), which are
# copied into a fresh folder that the probe runs in; the script itself lies one folder up.
# KNOWN is TAB-separated: CASE LINE KIND REASON, KIND being
#   bytes   only the file bytes after a put (or a later dump) differ; put return values must agree
#   result  the results differ (a Kernel32 fault that we do not copy, or a call we refuse)
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

# run_case MODE PROGRAM CORPUS CASE OUT: runs one case natively (MODE native) or under Wine.
run_case() {
    local mode=$1 program=$2 corpus=$3 case=$4 out=$5 work fixture status
    work=$(mktemp -d "${TMPDIR:-/tmp}/profile_case.XXXXXX")
    mkdir "$work/files"
    cp "$corpus/$case.probe" "$work/script.probe"
    for fixture in "$corpus/$case".*; do
        [ "$fixture" = "$corpus/$case.probe" ] && continue
        cp -R "$fixture" "$work/files/"
    done
    if [ "$mode" = native ]; then
        (cd "$work/files" && "$program" ../script.probe) >"$out" 2>"$out.err" </dev/null
    else
        (cd "$work/files" && wine_run "$program" ../script.probe) >"$out" 2>"$out.err"
    fi
    status=$?
    rm -rf "$work"
    if [ $status -ne 0 ]; then
        echo "$case: the $mode probe failed ($status):" >&2
        cat "$out.err" >&2
        return 1
    fi
    return 0
}

# compare CASE A B KNOWN: every line where A and B differ must be listed in KNOWN for CASE.
compare() {
    awk -F '\t' -v case="$1" -v a="$2" -v b="$3" '
        FILENAME == ARGV[1] {
            if ($0 !~ /^#/ && NF >= 3) kind[$1 "\t" $2] = $3
            next
        }
        END {
            bad = 0
            for (n = 1; ; n++) {
                ra = (getline la < a); rb = (getline lb < b)
                if (ra <= 0 && rb <= 0) break
                if (ra <= 0 || rb <= 0) { print case ": outputs have different line counts"; bad = 1; break }
                if (la == lb) continue
                split(la, fa, "\t"); split(lb, fb, "\t")
                k = kind[case "\t" fa[1]]
                if (k == "result") continue
                if (k == "bytes" && fa[1] == fb[1] && fa[2] == fb[2] && (fa[2] == "dump" || fa[3] == fb[3])) continue
                print case ": not a known difference:"; print "  < " la; print "  > " lb
                bad = 1
            }
            exit bad
        }' "$4" /dev/null
}

# abs PATH: PATH made absolute (the cases run in their own folders).
abs() {
    case "$1" in
    /*) echo "$1" ;;
    *) echo "$(pwd)/$1" ;;
    esac
}

cases() {
    local f
    for f in "$1"/*.probe; do
        basename "$f" .probe
    done
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/profile_conformance.XXXXXX")
cleanup() {
    [ "$(type -t wine_prefix_clean)" = function ] && wine_prefix_clean
    rm -rf "$tmp"
}
trap cleanup EXIT

mode=${1:-}
case "$mode" in
native)
    probe=$(abs "$2") corpus=$(abs "$3") expected=$(abs "$4") known=$(abs "$5") failed=0 count=0
    for c in $(cases "$corpus"); do
        count=$((count + 1))
        run_case native "$probe" "$corpus" "$c" "$tmp/$c.got" || { failed=1; continue; }
        ref="$expected/$c.out"
        [ -f "$expected/$c.native" ] && ref="$expected/$c.native"
        if [ ! -f "$ref" ]; then
            echo "$c: no recorded output $ref" >&2
            failed=1
            continue
        fi
        if ! cmp -s "$tmp/$c.got" "$ref"; then
            echo "$c: differs from $ref:" >&2
            diff "$ref" "$tmp/$c.got" >&2
            failed=1
        fi
        if [ -f "$expected/$c.native" ]; then
            compare "$c" "$expected/$c.native" "$expected/$c.out" "$known" >&2 || failed=1
        fi
    done
    # Every listed difference must still be one: the .native line differs from the .out line.
    while IFS=$'\t' read -r c line kind reason; do
        case "$c" in '' | '#'*) continue ;; esac
        a=$(grep -m1 "^$line"$'\t' "$expected/$c.out" 2>/dev/null)
        b=$(grep -m1 "^$line"$'\t' "$expected/$c.native" 2>/dev/null)
        if [ -z "$b" ] || [ "$a" = "$b" ]; then
            echo "$c:$line: listed as a known difference ($kind) but the outputs agree" >&2
            failed=1
        fi
    done <"$known"
    echo "native: $count cases, $(grep -c -v -e '^#' -e '^$' "$known") known differences"
    exit $failed
    ;;
wine)
    probe=$(abs "$2") exe=$(abs "$3") corpus=$(abs "$4") known=$(abs "$5") failed=0 count=0
    . "$root/scripts/lib/wine.sh"
    started=$(date +%s)
    wine_prefix_make "$tmp/prefix" || { echo "cannot make a Wine prefix" >&2; exit 1; }
    echo "wine: prefix ready in $(($(date +%s) - started)) s"
    for c in $(cases "$corpus"); do
        count=$((count + 1))
        run_case native "$probe" "$corpus" "$c" "$tmp/$c.native" || { failed=1; continue; }
        run_case wine "$exe" "$corpus" "$c" "$tmp/$c.wine" || { failed=1; continue; }
        compare "$c" "$tmp/$c.native" "$tmp/$c.wine" "$known" >&2 || failed=1
    done
    wine_prefix_stop
    echo "wine: $count cases in $(($(date +%s) - started)) s"
    exit $failed
    ;;
record)
    probe=$(abs "$2") exe=$(abs "$3") corpus=$(abs "$4") expected=$(abs "$5")
    . "$root/scripts/lib/wine.sh"
    wine_prefix_make "$tmp/prefix" || exit 1
    mkdir -p "$expected"
    for c in $(cases "$corpus"); do
        run_case wine "$exe" "$corpus" "$c" "$expected/$c.out" || exit 1
        rm -f "$expected/$c.out.err"
        run_case native "$probe" "$corpus" "$c" "$tmp/$c.native" || exit 1
        if cmp -s "$tmp/$c.native" "$expected/$c.out"; then
            rm -f "$expected/$c.native"
        else
            cp "$tmp/$c.native" "$expected/$c.native"
            echo "$c: native output differs"
        fi
    done
    ;;
show)
    run_case native "$(abs "$2")" "$(abs "$3")" "$4" "$tmp/out" && cat "$tmp/out"
    ;;
show-wine)
    . "$root/scripts/lib/wine.sh"
    wine_prefix_make "$tmp/prefix" || exit 1
    shift
    exe=$(abs "$1") corpus=$(abs "$2")
    shift 2
    for c in "$@"; do
        echo "== $c"
        run_case wine "$exe" "$corpus" "$c" "$tmp/out" && cat "$tmp/out"
    done
    ;;
*)
    sed -n '2,25p' "$0" >&2
    exit 2
    ;;
esac
