"""The Markdown page of a run: the machine, the table, how each figure and yardstick is taken,
the notes, where our time goes, and the commands."""

import datetime
import os
import re
import subprocess
import time

from common import DIALOG_TITLE, MIB, wine_command

# The mingw-w64 compiler and the build's CPU by the Windows build's word size.
MINGW = {"win32": ("i686-w64-mingw32-g++-posix", "i686"),
         "win64": ("x86_64-w64-mingw32-g++-posix", "x86_64")}


def machine(programs):
    def first_match(path, pattern):
        try:
            with open(path) as f:
                for line in f:
                    m = re.match(pattern, line)
                    if m:
                        return m.group(1).strip()
        except OSError:
            pass
        return "?"

    def version(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout
            return out.splitlines()[0].strip() if out else "?"
        except OSError:
            return "?"

    memory = first_match("/proc/meminfo", r"MemTotal:\s*(\d+)")
    return {
        "cores": os.cpu_count(),
        "cpu": first_match("/proc/cpuinfo", r"model name\s*:\s*(.*)"),
        "memory": "%.0f GiB" % (int(memory) / MIB) if memory.isdigit() else "?",
        "os": first_match("/etc/os-release", r'PRETTY_NAME="?([^"]*)"?'),
        "kernel": os.uname().release,
        "filesystem": version(["stat", "-f", "-c", "%T", programs.work]),
        "compiler": version(["c++", "--version"]),
        "mingw": version([MINGW[programs.windows_arch][0], "--version"]),
        "qt": version(["pkg-config", "--modversion", "Qt6Widgets"]),
        "wine": version(wine_command() + ["--version"]) if programs.win32 else "not used",
    }


def how(settings, wine, arch):
    cpu = MINGW[arch][1]
    return [
        "- **Profile routines.** `bench/profile_bench.cpp` calls `GetPrivateProfileStringA`"
        " (get) or `WritePrivateProfileStringA` (put) on `[Driver]` `Code`, the last key of the"
        " last section of a file of sections × 20 keys (23-byte lines, CR LF), and times the"
        " calls inside the process with a steady clock, so that no process or Wine start-up"
        " counts. Built natively it runs our routines (`bxupdate_profile`); built with"
        " mingw-w64 (%s) it runs the Windows build's own routines (the rows \"Windows build\"),"
        " and with `tests/profile/profile_kernel32.cpp` in their place Kernel32's"
        " (`profile_bench_kernel32.exe`), both under Wine %s in a private prefix. Every put"
        " writes a different value of the same length, so each one changes the file and the size"
        " stays put. The files are in the page cache." % (cpu, wine),
        "- **The floor** (`bench/profile_floor.c`, Linux) is the plainest program that does a"
        " routine's job with the same durability, and no more: no lock, no encodings, no checks."
        " It reads the file with one `read` of its size into one `malloc`ed buffer; it finds"
        " `[Driver]` by jumping with `memchr` from one `[` to the next (a header is a `[` at a"
        " line's start, its name compared without case), then walks that section's lines for"
        " `Code=`. A put then writes the part before the key's line, the new line and the rest"
        " into a temporary file beside the file with one `writev`, `fsync`s it, renames it over"
        " the file and `fsync`s the folder, as our put does on these files (it writes a file in"
        " place only where a new one would lose something of the old, such as its owner): two"
        " flushes, which at small sizes are most of a put. Kernel32 under Wine rewrites the file"
        " in place with no `fsync` (seen with `strace`).",
        "- **First call**: one call in a fresh process, the median over that many processes, the"
        " programs taking turns in an order that rotates from run to run. Before each put"
        " (first call or in a row, and each command-line run) everything written so far is"
        " flushed with `sync`, untimed: a flush on this file system may also write out what"
        " another program left unflushed (as Kernel32's put does), and a put should pay only for"
        " its own data. **In a row**: one process making %d calls, or fewer once they"
        " have taken %d s (the count is shown); the figure is the mean per call. This caps the"
        " slow cases (Kernel32 and large files) at about %d s per program and size." %
        (settings.row_calls, settings.row_budget_ms // 1000, settings.row_budget_ms // 1000),
        "- **Peak memory**: the process's peak resident set (`VmHWM`; Kernel32's from"
        " `GetProcessMemoryInfo`, which Wine takes from the same place) after the put, less the"
        " same before it.",
        "- **Start-up.** `bench/map_watch.c` starts the program and takes the time until the X"
        " server reports the map of a top-level window named \"%s\" (it listens on the root"
        " window for `MapNotify`, and for the name being set on a mapped window). The X server is"
        " a private Xvfb with no window manager, so that top-level windows stay children of the"
        " root; %d ms after the map the program gets SIGTERM and its peak resident set comes from"
        " `wait4`. `bxupdate` runs in a sandbox as `scripts/demo` sets it up (drive A: with a"
        " `CODE.INI` from `varnok-encode`, drive C: with `Programme/Brelvix/DrvK7.ini`), so its"
        " dialog opens at start. The yardstick `bench/bare_dialog_qt.cpp` creates the"
        " `QApplication` and opens a `QFileDialog` with the options of"
        " `window/file_dialog_qt.cpp` in the same folder. `BxUpdate.exe` and"
        " `bench/bare_dialog_win32.c` (`GetOpenFileNameA` with the same flags, title, folder and"
        " filter, and BxUpdate.exe's manifest, so that the same common controls load) run under"
        " Wine with a persistent `wineserver`. %d warm-up runs each, then %d pairs, each program"
        " first in every other pair; the ratio is the median of the pairs' ratios." %
        (DIALOG_TITLE, settings.settle_ms, settings.startup_warmup, settings.startup_pairs),
        "- **Command line**: `bxupdate --settings DrvK7.ini --carrier CODE.INI` with no display,"
        " timed from the benchmark's spawn to the exit, %d pairs with the floor (each first in"
        " every other pair); the ratio is the median of the pairs' ratios. **An update that"
        " writes**: before each run, untimed, the settings file is put back as it was (old Code"
        " and OPT: written beside it, `fsync`ed, renamed over it, the folder `fsync`ed), so that"
        " every timed run writes a Code and an OPT that differ from the file's; after each run"
        " the file's bytes must be the old ones with the carrier's Code and OPT in their place,"
        " or the benchmark fails. Its yardstick is the floor's put in a fresh process on a file"
        " of the same size (the floor's file put back the same way before each). **Already up to"
        " date**: the file holds the carrier's Code and OPT, so the update reads and compares and"
        " writes nothing (checked: the same bytes, inode and modification time after each run);"
        " its yardstick is the floor's get. **Disk calls**: one update that writes under"
        " `strace -f -y` (the decoder's process included), counting the reads of the carrier and"
        " the reads, files created, writes, `fsync`s and renames in the settings file's folder;"
        " the floor's put likewise. **Beside other programs**: the same update that writes, and"
        " in the same run, taking turns in an order that rotates from round to round (%d"
        " rounds), the same two writes into `[Driver]` by other programs, each file put back"
        " before each run and its Code and OPT checked after: `git config -f FILE Driver.Code"
        " CODE` then `git config -f FILE Driver.OPT TEXT` (two processes, timed together), and"
        " `crudini --set FILE Driver Code CODE` then the same for `OPT`; under Wine"
        " `BxUpdate.exe --settings` beside `bench/two_puts_kernel32.c`, which makes the two puts"
        " with `WritePrivateProfileStringA` and loads nothing but Kernel32. The ratio is the"
        " median of the rounds' ratios. crudini, which takes seconds a call on 2 MiB, gets %d"
        " rounds there." % (settings.cli_pairs, settings.cli_pairs, settings.cli_slow_rounds),
        "- **Decoder**: `bench/decoder_bench.cpp` passes the carrier's code to the decoder the way"
        " the program does, in a process of its own (`ProcessDecoder`: the host, the small"
        " program installed beside the program, `bxupdate-decoder-host` on Linux and"
        " `BxUpdateHost.exe` under Wine, started with its internal switch; the library loaded"
        " there; the code and the text sent and checked), and, as the yardstick, to the library"
        " loaded in the calling process (`LibraryDecoder`). The first call includes the start and"
        " the load; a later call is the mean of %d calls after it. The median of %d fresh"
        " processes. Its targets are on the first call's time itself: a host that is up before"
        " anyone waits for it." % (settings.decoder_calls, settings.decoder_runs),
    ]


# Each target of the lean starts as it stood before them (a run of 2026-12, the same
# measurements: the command line still loading the toolkit, the decoder's host the program
# started again): what the rows begin with and hold, and the figure then.
BEFORE = (
    ("bxupdate --settings (1 KiB", "against git config -f twice",
     "bxupdate --settings, 1 KiB, against git config -f twice", "3.9× (16.9 ms; git 4.4 ms)"),
    ("bxupdate --settings (2 MiB", "against git config -f twice",
     "bxupdate --settings, 2 MiB, against git config -f twice", "0.34× (28.1 ms; git 82.9 ms)"),
    ("bxupdate --settings (1 KiB", "against git config -f reading",
     "already up to date, 1 KiB, against git config -f reading two keys", "not measured"),
    ("bxupdate --settings (2 MiB", "against git config -f reading",
     "already up to date, 2 MiB, against git config -f reading two keys", "not measured"),
    ("BxUpdate.exe --settings under Wine (1 KiB", "",
     "BxUpdate.exe --settings under Wine, 1 KiB, against Kernel32's two puts",
     "5.6× (241 ms; Kernel32 43 ms)"),
    ("BxUpdate.exe --settings under Wine (2 MiB", "",
     "BxUpdate.exe --settings under Wine, 2 MiB, against Kernel32's two puts", "not measured"),
    ("decoder in its own process, first call", "", "decoder's first call, Linux", "7.0 ms"),
    ("decoder under Wine, in its own process, first call", "", "decoder's first call, Wine",
     "not measured (the host reached Varnok.dll 104 ms after its start)"),
    ("bxupdate (Qt, Xvfb): start to dialog", "", "start to dialog, Linux, against the bare dialog",
     "1.07×"),
    ("BxUpdate.exe (Wine, Xvfb): start to dialog", "",
     "start to dialog, Wine, against the bare dialog", "1.23–1.35×"),
)


def before_and_after(table):
    """The lean starts' targets, before them and in this run."""
    lines = ["| target | | before | this run | |", "|---|---|---|---|---|"]
    for start, inside, label, before in BEFORE:
        row = next((r for r in table.rows if r[0].startswith(start) and inside in r[0]), None)
        if row is None:
            continue
        _, ours, _, ratio, target, result = row
        now = ours if ratio == "—" or start.startswith("decoder") else "%s (%s)" % (ratio, ours)
        lines.append("| %s | %s | %s | %s | %s |" % (label, target, before, now, result))
    return lines if len(lines) > 2 else []


def commands(settings, arch):
    preset = "bench-" + arch
    wine = " ".join(wine_command())
    return [
        "```sh",
        "scripts/bench            # everything below, then this file",
        "# builds (Release with debug info natively, Release with mingw-w64):",
        "cmake --preset bench && cmake --build --preset bench",
        "cmake --preset %s && cmake --build --preset %s" % (preset, preset),
        "# one measurement each (CALLS BUDGET_MS: 1 0 for a first call, %d %d in a row):" %
        (settings.row_calls, settings.row_budget_ms),
        "build/bench/bin/profile_bench get|put FILE CALLS BUDGET_MS",
        "build/bench/bin/profile_floor get|put FILE CALLS BUDGET_MS",
        "%s build/%s/bin/profile_bench.exe get|put Z:\\...\\FILE CALLS BUDGET_MS" % (wine, preset),
        "%s build/%s/bin/profile_bench_kernel32.exe get|put Z:\\...\\FILE CALLS "
        "BUDGET_MS" % (wine, preset),
        "build/bench/bin/map_watch \"%s\" %d 30000 build/bench/work/startup/app/bxupdate" %
        (DIALOG_TITLE, settings.settle_ms),
        "build/bench/bin/map_watch \"%s\" %d 30000 build/bench/bin/bare_dialog_qt FOLDER" %
        (DIALOG_TITLE, settings.settle_ms),
        "build/bench/bin/map_watch \"%s\" %d 30000 %s BxUpdate.exe" %
        (DIALOG_TITLE, settings.settle_ms, wine),
        "build/bench/bin/map_watch \"%s\" %d 30000 %s bare_dialog_win32.exe" %
        (DIALOG_TITLE, settings.settle_ms, wine),
        "bxupdate --settings DrvK7.ini --carrier CODE.INI",
        "strace -f -y -o TRACE bxupdate --settings DrvK7.ini --carrier CODE.INI",
        "git config -f DrvK7.ini Driver.Code CODE; git config -f DrvK7.ini Driver.OPT TEXT",
        "crudini --set DrvK7.ini Driver Code CODE; crudini --set DrvK7.ini Driver OPT TEXT",
        "git config -f DrvK7.ini Driver.Code; git config -f DrvK7.ini Driver.OPT",
        "%s BxUpdate.exe --settings Z:\\...\\DrvK7.ini --carrier Z:\\...\\CODE.INI" % wine,
        "%s two_puts_kernel32.exe Z:\\...\\DrvK7.ini CODE TEXT" % wine,
        "build/bench/bin/decoder_bench CODE %d build/bench/work/startup/app/bxupdate-decoder-host"
        % settings.decoder_calls,
        "%s build/%s/bin/decoder_bench.exe CODE %d Z:\\...\\BxUpdateHost.exe" %
        (wine, preset, settings.decoder_calls),
        "```",
    ]


def document(settings, programs, table, started, load_start, load_end):
    m = machine(programs)
    took = time.time() - started
    busy = load_start > 1 or load_end > 1
    lines = [
        "# Performance",
        "",
        "Figures of `scripts/bench`, each beside its yardstick from the same run, as a ratio.",
        "Benchmarks, not tests: nothing fails on a time. Run `scripts/bench` to measure again;",
        "it rewrites this file.",
        "",
        "- Date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "- Machine: %d cores, %s, %s; %s, kernel %s; files on %s" % (
            m["cores"], m["cpu"], m["memory"], m["os"], m["kernel"], m["filesystem"]),
        "- Load average (1 min) at start and end: %.1f, %.1f%s" % (
            load_start, load_end,
            " (a load above 1, from the bench's own builds or from other work: the figures are"
            " noisy, so every one is a median, and the ratios of pairs taken close together are"
            " steadier than the times)" if busy else ""),
        "- Tools: %s; %s; Qt %s; %s" % (m["compiler"], m["mingw"], m["qt"], m["wine"]),
    ] + ([
        "- The Windows build at 64 bits (preset bench-win64, mingw-w64 x86_64) under Wine's"
        " 64-bit loader: this machine runs no 32-bit programs, so the 32-bit build, as it ships,"
        " cannot run here"] if programs.win32 and programs.windows_arch != "win32" else []) + [
        "- `scripts/bench` took %d min %02d s, builds included" % (took // 60, took % 60),
        "",
        table.markdown(),
        "",
        "## How the figures are taken",
        "",
    ] + how(settings, m["wine"], programs.windows_arch)
    lean = before_and_after(table)
    if lean:
        lines += ["", "## Before and after the lean starts", "",
                  "Each target of the command line without the toolkit, the decoder's host of its"
                  " own and the Windows command line without the window's DLLs, as it stood"
                  " before them (a run of 2026-12) and in this run.", ""] + lean
    if table.notes:
        lines += ["", "## Notes", ""] + ["- " + n for n in table.notes]
    if table.profiles:
        lines += ["", "## Where our time goes", "",
                  "For each missed target. Profile routines (perf, 20 calls on 10 MiB): the share"
                  " of samples in each function and what it calls (inlined functions included),"
                  " and in the function itself; kernel time as its own entries. Start-up: CPU"
                  " time by library (Linux) or Wine's trace of what the program did when. One"
                  " command-line update that writes, on 1 KiB, in every run: what it and its"
                  " decoder's host did when, their system calls and their CPU time by library"
                  " (Linux), and what BxUpdate.exe and its host loaded when beside the Kernel32"
                  " program making the same two puts (Wine).", "",
                  "What the traces of 2027-01-05 showed, and what to look for when they change:"
                  " the command line's update is two process starts, the program's and its"
                  " decoder's host's, each mostly the kernel and the dynamic loader (the update's"
                  " own code and the write, temporary, flushes and rename included, are a few"
                  " per cent of it); the host is about half of the update's CPU time, and the"
                  " decoder's first call is its start. Under Wine the console path still loads"
                  " user32 and gdi32, which the program imports for the window (only comctl32,"
                  " comdlg32, shell32 and uxtheme are loaded by name when the window is made),"
                  " and Wine's user32 takes tens of milliseconds to start before the program"
                  " starts its host; the Kernel32 program making the two puts is one process"
                  " that loads kernel32 and msvcrt.", ""]
        for what, report in sorted(table.profiles.items()):
            lines += ["%s:" % what, "", "```"] + report + ["```", ""]
    lines += ["", "## Commands", ""] + commands(settings, programs.windows_arch)
    return "\n".join(lines) + "\n"
