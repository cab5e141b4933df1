#!/usr/bin/python3
"""Runs the benchmarks of scripts/bench and prints one table of figures beside their yardsticks.

Called by scripts/bench, which builds the programs, makes the Wine prefix (WINEPREFIX) and starts
a private X server (DISPLAY) first. Writes the table with the machine, the date and the commands
to --out when given. Figures only: nothing here fails on a time.

The parts, each in a module of its own beside this one: the profile routines
(profile_routines.py), start-up to the dialog (startup.py), the command-line update
(command_line.py) and the decoder's call in its own process (decoder.py); report.py writes the
page.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

# The modules beside this one are imported from the source tree: no byte code left in it.
sys.dont_write_bytecode = True

import command_line  # noqa: E402
import decoder  # noqa: E402
import profile_routines  # noqa: E402
import report  # noqa: E402
import startup  # noqa: E402
from common import Programs, Settings, Table, log  # noqa: E402
from wine import WinePrefix  # noqa: E402  (tests/lib, on the path that common sets)

PARTS = ("profile", "startup", "startup-wine", "cli", "decoder")


def measure(settings, programs, parts):
    """The table of the parts chosen; whether each part ran to its end."""
    table = Table()
    sandbox = startup.stage(programs)
    if programs.win32:
        # One server for all Wine runs, in the prefix that scripts/bench made: their start-up is
        # not what is measured. It stays for the whole run (an hour without a Wine program at
        # most), and scripts/bench stops it at the end.
        WinePrefix(os.environ["WINEPREFIX"], arch=os.environ.get("WINEARCH")).serve(linger=3600)
    if programs.win32 and programs.windows_arch != "win32":
        table.notes.append(
            "The Windows build was measured at 64 bits (preset bench-win64) under Wine's 64-bit "
            "loader: this machine runs no 32-bit programs, so the 32-bit build, as it ships, "
            "cannot run here.")
    display = bool(os.environ.get("DISPLAY"))
    steps = [
        ("profile", True, lambda: profile_routines.routines(settings, programs, table)),
        ("startup", display, lambda: startup.linux(settings, programs, table, sandbox)),
        ("startup-wine", display and bool(programs.win32),
         lambda: startup.wine(settings, programs, table, sandbox)),
        ("cli", True, lambda: command_line.update(settings, programs, table, sandbox)),
        ("decoder", True, lambda: decoder.call(settings, programs, table, sandbox)),
    ]
    ok = True
    for name, can, step in steps:
        if name not in parts:
            continue
        if not can:
            table.notes.append("%s: not measured (%s)." % (
                name, "no display" if not display else "no Windows build"))
            continue
        try:
            step()
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            ok = False
            table.row(name + ": failed", "—", "—")
            table.notes.append("%s failed: %s" % (name, error))
            log("%s failed: %s" % (name, error))
    return table, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--native", required=True, help="bin folder of the Linux build")
    parser.add_argument("--win32", help="bin folder of the mingw-w64 build (Kernel32, Wine)")
    parser.add_argument("--windows-arch", choices=("win32", "win64"), default="win32",
                        help="the word size of that build: win32 as the program ships, win64 "
                        "where this machine runs no 32-bit programs")
    parser.add_argument("--work", required=True, help="scratch folder")
    parser.add_argument("--out", help="the Markdown file to write")
    parser.add_argument("--quick", action="store_true",
                        help="small files and few runs, to see that everything runs; "
                        "--out is not written")
    parser.add_argument("--only", help="a comma-separated choice of the parts %s; --out is not "
                        "written" % ",".join(PARTS))
    args = parser.parse_args()
    parts = args.only.split(",") if args.only else PARTS
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        parser.error("no such part: %s" % ", ".join(unknown))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    started = float(os.environ.get("BXUPDATE_BENCH_STARTED", time.time()))
    settings = Settings.quick() if args.quick else Settings()
    programs = Programs(os.path.abspath(args.native),
                        os.path.abspath(args.win32) if args.win32 else "",
                        os.path.abspath(args.work), args.windows_arch)
    load_start = os.getloadavg()[0]
    table, ok = measure(settings, programs, parts)
    print(table.markdown())
    for note in table.notes:
        print("- " + note)
    for what, lines in sorted(table.profiles.items()):
        print("\n%s:\n  " % what + "\n  ".join(lines))
    if not ok:
        log("not written: %s (a part failed)" % args.out if args.out else "failed")
        sys.exit(1)
    if args.out and not args.quick and not args.only:
        text = report.document(settings, programs, table, started, load_start,
                               os.getloadavg()[0])
        with open(args.out, "w", encoding="utf-8") as out:
            out.write(text)
        log("written: %s" % args.out)


if __name__ == "__main__":
    main()
