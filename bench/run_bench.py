#!/usr/bin/python3
"""Runs the benchmarks of scripts/bench and prints one table of figures beside their yardsticks.

Called by scripts/bench, which builds the programs, makes the Wine prefix (WINEPREFIX) and starts
a private X server (DISPLAY) first. Writes the table with the machine, the date and the commands
to --out when given. Figures only: nothing here fails on a time.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

DIALOG_TITLE = "Select your Brelvix directory"
OPTION_TEXT = "K7,ver=203,opt=duplex+fax"

# A section of the generated profile files: a header and 20 keys of 23 bytes each.
KEYS = "".join("Key%02d=Value of key %02d\r\n" % (k, k) for k in range(1, 21))
SECTION_BYTES = len("[Section000001]\r\n") + len(KEYS)
# The last section holds the key that is read and written, as its last key.
LAST_SECTION = "[Driver]\r\n" + KEYS[: -len("Key20=Value of key 20\r\n")] + "Code=0000-0000\r\n"

KIB = 1024
MIB = 1024 * 1024

# name, sections, fresh-process runs of each program. 4,500 sections is the settings file the
# rewrite of the routines was asked for on (about 2 MiB).
SIZES = [
    ("1 KiB", max(1, round(1 * KIB / SECTION_BYTES)), 15),
    ("100 KiB", round(100 * KIB / SECTION_BYTES), 15),
    ("1 MiB", round(1 * MIB / SECTION_BYTES), 15),
    ("2 MiB", 4500, 15),
    ("10 MiB", round(10 * MIB / SECTION_BYTES), 9),
    ("100 MiB", round(100 * MIB / SECTION_BYTES), 5),
]
ROW_CALLS = 100  # calls in a row in one process ...
ROW_BUDGET_MS = 10000  # ... or fewer, once they have taken this long
STARTUP_PAIRS = 31
STARTUP_WARMUP = 2
SETTLE_MS = 500  # after the map, before the program is ended: its memory peak includes the dialog
CLI_PAIRS = 15
PARTS = ("profile", "startup", "startup-wine", "cli")


def log(message):
    print(message, file=sys.stderr, flush=True)


def make_profile(path, sections):
    with open(path, "wb") as out:
        chunk = []
        for s in range(1, sections):
            chunk.append("[Section%06d]\r\n%s" % (s, KEYS))
            if len(chunk) == 1000:
                out.write("".join(chunk).encode("ascii"))
                chunk = []
        chunk.append(LAST_SECTION)
        out.write("".join(chunk).encode("ascii"))


def parse_figures(text):
    """The key=value pairs of the last line that has any."""
    for line in reversed(text.replace("\r", "").splitlines()):
        pairs = dict(re.findall(r"(\w+)=(-?\d+)", line))
        if pairs:
            return {k: int(v) for k, v in pairs.items()}
    return None


def run(command, env=None, timeout=None):
    """Runs a program to its end; returns its status, standard output and standard error.
    The output goes through files, not pipes: the Wine programs that a first Wine process starts
    (and a persistent wineserver keeps) would hold a pipe open after the program has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return (status, out.read().decode(errors="replace"),
                err.read().decode(errors="replace").strip())


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def human_time(ns):
    if ns is None:
        return "—"
    if ns < 1e6:
        return "%.1f µs" % (ns / 1e3) if ns < 1e5 else "%.0f µs" % (ns / 1e3)
    if ns < 1e9:
        return "%.2f ms" % (ns / 1e6) if ns < 1e7 else "%.1f ms" % (ns / 1e6)
    return "%.2f s" % (ns / 1e9)


def human_kib(kib):
    return "%.1f MiB" % (kib / 1024) if kib >= 1024 else "%d KiB" % kib


def human_bytes(n):
    if n >= 1000 * KIB:
        return "%.2f MiB" % (n / MIB)
    if n >= KIB:
        return "%.1f KiB" % (n / KIB)
    return "%d bytes" % n


def floor_not_faster(table, op, name):
    """True when the floor took at least as long as Kernel32; table values are times or
    (time, calls)."""
    floor, kernel = table[(op, name, "floor")], table[(op, name, "k32")]
    if isinstance(floor, tuple):
        floor, kernel = floor[0], kernel[0]
    return floor >= kernel


class Bench:
    def __init__(self, args):
        self.args = args
        self.native = os.path.abspath(args.native)
        self.win32 = os.path.abspath(args.win32) if args.win32 else None
        self.work = os.path.abspath(args.work)
        self.rows = []  # (figure, ours, yardstick, ratio, target, result)
        self.notes = []
        self.misses = set()  # "get" / "put": profile routine targets missed
        self.profiles = {}
        if args.quick:
            global SIZES, STARTUP_PAIRS, CLI_PAIRS, ROW_CALLS
            SIZES = [(n, s, 3) for n, s, _ in SIZES[:3]]
            STARTUP_PAIRS = 3
            CLI_PAIRS = 3
            ROW_CALLS = 10

    # -----------------------------------------------------------------------------------------
    # Rows

    def row(self, figure, ours, yardstick, ratio=None, target=None, limit=None, strict=False):
        if ratio is None or limit is None:
            result = "—"
        else:
            ok = ratio < limit if strict else ratio <= limit
            result = "met" if ok else "**missed**"
        self.rows.append((figure, ours, yardstick,
                          "—" if ratio is None else "%.2f×" % ratio, target or "—", result))
        return result == "met"

    # -----------------------------------------------------------------------------------------
    # The profile routines

    def profile_command(self, kind, op, path, calls, budget_ms):
        if kind == "ours":
            return [os.path.join(self.native, "profile_bench"), op, path, str(calls),
                    str(budget_ms)]
        if kind == "floor":
            return [os.path.join(self.native, "profile_floor"), op, path, str(calls),
                    str(budget_ms)]
        # "win": the Windows build's own routines; "k32": Kernel32's. Both under Wine.
        program = "profile_bench.exe" if kind == "win" else "profile_bench_kernel32.exe"
        return ["wine", os.path.join(self.win32, program), op, windows_path(path), str(calls),
                str(budget_ms)]

    def profile_run(self, kind, op, path, calls=1, budget_ms=0):
        command = self.profile_command(kind, op, path, calls, budget_ms)
        status, out, err = run(command)
        figures = parse_figures(out)
        if status != 0 or figures is None:
            raise RuntimeError("%s failed (exit %d): %s" % (" ".join(command), status, err))
        return figures

    def profile_routines(self):
        kinds = ["floor", "ours"] + (["win", "k32"] if self.win32 else [])
        data = os.path.join(self.work, "data")
        os.makedirs(data, exist_ok=True)
        first = {}  # (op, size, kind) -> median ns
        row = {}  # (op, size, kind) -> (mean ns, calls)
        memory = {}  # kind -> median KiB above baseline of a put on the largest file
        sizes = {}
        for name, sections, runs in SIZES:
            files = {}
            for kind in kinds:
                files[kind] = os.path.join(data, "%s.%s.ini" % (name.replace(" ", ""), kind))
                make_profile(files[kind], sections)
            sizes[name] = os.path.getsize(files["ours"])
            for op in ("get", "put"):
                log("profile routines: %s %s, %d fresh runs each, then %d calls in a row" %
                    (op, name, runs, ROW_CALLS))
                samples = {kind: [] for kind in kinds}
                peaks = {kind: [] for kind in kinds}
                for _ in range(runs):
                    for kind in kinds:
                        f = self.profile_run(kind, op, files[kind])
                        samples[kind].append(f["first_ns"])
                        peaks[kind].append(f["peak_kib"] - f["baseline_kib"])
                for kind in kinds:
                    first[(op, name, kind)] = statistics.median(samples[kind])
                    f = self.profile_run(kind, op, files[kind], ROW_CALLS, ROW_BUDGET_MS)
                    row[(op, name, kind)] = (f["total_ns"] / f["calls"], f["calls"])
                    if op == "put" and name == SIZES[-1][0]:
                        memory[kind] = statistics.median(peaks[kind])
            for kind in kinds:
                os.remove(files[kind])

        k32 = "k32" in kinds
        floor_limit = {"get": 2.0, "put": 1.5}
        for op in ("get", "put"):
            for name, _, runs in SIZES:
                label = "%s %s" % (op, name)
                ours = first[(op, name, "ours")]
                floor = first[(op, name, "floor")]
                ok = self.row("%s, first call, median of %d" % (label, runs), human_time(ours),
                              "floor " + human_time(floor), ours / floor,
                              "≤ %g×" % floor_limit[op], floor_limit[op])
                if k32:
                    kernel = first[(op, name, "k32")]
                    ok &= self.row("%s, first call, median of %d" % (label, runs),
                                   human_time(ours), "Kernel32 " + human_time(kernel),
                                   ours / kernel, "< 1×", 1.0, strict=True)
                ours_row, ours_calls = row[(op, name, "ours")]
                floor_row, floor_calls = row[(op, name, "floor")]
                ok &= self.row("%s, in a row, mean of %d calls" % (label, ours_calls),
                               human_time(ours_row),
                               "floor %s (%d calls)" % (human_time(floor_row), floor_calls),
                               ours_row / floor_row, "≤ %g×" % floor_limit[op], floor_limit[op])
                if k32:
                    kernel_row, kernel_calls = row[(op, name, "k32")]
                    ok &= self.row("%s, in a row, mean of %d calls" % (label, ours_calls),
                                   human_time(ours_row),
                                   "Kernel32 %s (%d calls)" % (human_time(kernel_row),
                                                               kernel_calls),
                                   ours_row / kernel_row, "< 1×", 1.0, strict=True)
                if not ok:
                    self.misses.add(op)
        if k32:
            # The Windows build's own routines beside Kernel32's, both under Wine.
            for op in ("get", "put"):
                for name, _, runs in SIZES:
                    label = "Windows build: %s %s" % (op, name)
                    win, kernel = first[(op, name, "win")], first[(op, name, "k32")]
                    self.row("%s, first call, median of %d" % (label, runs), human_time(win),
                             "Kernel32 " + human_time(kernel), win / kernel)
                    (win_row, win_calls), (kernel_row, kernel_calls) = (
                        row[(op, name, "win")], row[(op, name, "k32")])
                    self.row("%s, in a row, mean of %d calls" % (label, win_calls),
                             human_time(win_row),
                             "Kernel32 %s (%d calls)" % (human_time(kernel_row), kernel_calls),
                             win_row / kernel_row)
            self.notes.append(
                "The Windows build's own routines read and scan the file on every call, as the "
                "Linux ones do, and a put writes a flushed temporary file and renames it into "
                "place; under Wine each open, lock and rename is a request to Wine's server. "
                "Kernel32 answers gets in a row from its copy of the file while the file is "
                "unchanged, and rewrites the file in place without a flush.")
            # Where a routine that reads the file on every call cannot win: not even the floor
            # is faster than Kernel32.
            unbeaten = []
            for op in ("get", "put"):
                for what, table in (("first call", first), ("in a row", row)):
                    names = [name for name, _, _ in SIZES
                             if floor_not_faster(table, op, name)]
                    if names:
                        unbeaten.append("%s %s at %s" % (op, what, ", ".join(names)))
            if unbeaten:
                self.notes.append(
                    "Not even the floor is faster than Kernel32 under Wine here: %s. Kernel32 "
                    "keeps the file it has read and answers gets in a row from that copy while "
                    "the file is unchanged (its gets in a row cost a fraction of its first "
                    "call), and its put rewrites the file in place without a flush; the floor, "
                    "like ours, reads the file on every call and flushes a new copy."
                    % "; ".join(unbeaten))
        if "10 MiB" in sizes:
            for op in ("get", "put"):
                for what, table in (("first call", first), ("in a row", row)):
                    big = table[(op, "10 MiB", "ours")]
                    small = table[(op, "1 MiB", "ours")]
                    big, small = (big[0], small[0]) if isinstance(big, tuple) else (big, small)
                    if not self.row("%s, %s: 10 MiB against 1 MiB" % (op, what),
                                    human_time(big), "1 MiB " + human_time(small), big / small,
                                    "≤ 12×", 12.0):
                        self.misses.add(op)
        largest = SIZES[-1][0]
        file_kib = sizes[largest] / KIB
        if not self.row("put %s: peak memory above the process's start, median of %d" %
                        (largest, SIZES[-1][2]), human_kib(memory["ours"]),
                        "file size " + human_kib(file_kib), memory["ours"] / file_kib, "≤ 1.2×",
                        1.2):
            self.misses.add("put")
        if k32:
            self.row("put %s: peak memory above the process's start" % largest,
                     human_kib(memory["ours"]), "Kernel32 " + human_kib(memory["k32"]),
                     memory["ours"] / memory["k32"])
            self.row("Windows build: put %s: peak memory above the process's start" % largest,
                     human_kib(memory["win"]), "Kernel32 " + human_kib(memory["k32"]),
                     memory["win"] / memory["k32"])
        self.notes.append("The files: %s; the key is the 20th of the last section." % "; ".join(
            "%s is %d section%s, %s" % (name, sections, "" if sections == 1 else "s",
                                        human_bytes(sizes[name]))
            for name, sections, _ in SIZES))
        self.notes.append(
            "The floor's own peak memory above its start for a put on %s: %s (the file read whole "
            "into one buffer)." % (largest, human_kib(memory["floor"])))

    # -----------------------------------------------------------------------------------------
    # Start-up to the dialog on screen

    def stage_linux(self):
        stage = os.path.join(self.work, "startup")
        shutil.rmtree(stage, ignore_errors=True)
        app = os.path.join(stage, "app")
        brelvix = os.path.join(stage, "drive_c", "Programme", "Brelvix")
        for folder in (os.path.join(app, "dosdevices"), os.path.join(stage, "drive_a"), brelvix,
                       os.path.join(stage, "runtime"), os.path.join(stage, "empty")):
            os.makedirs(folder)
        os.chmod(os.path.join(stage, "runtime"), 0o700)
        for f in ("bxupdate", "libVarnok.so"):
            shutil.copy2(os.path.join(self.native, f), app)
        os.symlink(os.path.join(stage, "drive_a"), os.path.join(app, "dosdevices", "a:"))
        os.symlink(os.path.join(stage, "drive_c"), os.path.join(app, "dosdevices", "c:"))
        subprocess.run([os.path.join(self.native, "varnok-encode"), "--ini",
                        os.path.join(stage, "drive_a", "CODE.INI"), "--", OPTION_TEXT],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(brelvix, "DrvK7.ini"), "wb") as out:
            out.write(b"[Driver]\r\nCode=0000-0000\r\nOPT=K7,ver=101\r\n")
        return stage

    def watch(self, command, env):
        status, out, err = run([os.path.join(self.native, "map_watch"), DIALOG_TITLE,
                                str(SETTLE_MS), "30000"] + command, env=env)
        figures = parse_figures(out)
        if status != 0 or figures is None or "mapped_ns" not in figures:
            raise RuntimeError("%s: %s" % (" ".join(command), err))
        return figures

    def startup_pairs(self, label, ours_command, bare_command, bare_name, env, explain):
        """Rows of start-up time and memory; explain(env) tells where the time went when the
        time target is missed."""
        for _ in range(STARTUP_WARMUP):
            self.watch(ours_command, env)
            self.watch(bare_command, env)
        times = {"ours": [], "bare": []}
        peaks = {"ours": [], "bare": []}
        for i in range(STARTUP_PAIRS):
            # Interleaved, each first in every other pair.
            order = ("ours", "bare") if i % 2 == 0 else ("bare", "ours")
            for who in order:
                f = self.watch(ours_command if who == "ours" else bare_command, env)
                times[who].append(f["mapped_ns"])
                peaks[who].append(f["peak_kib"])
        ours_t, bare_t = statistics.median(times["ours"]), statistics.median(times["bare"])
        ours_m, bare_m = statistics.median(peaks["ours"]), statistics.median(peaks["bare"])
        pair_ratio = statistics.median(o / b for o, b in zip(times["ours"], times["bare"]))
        # The ratio of each pair, taken close together, is steadier on a busy machine than the
        # ratio of the two medians.
        if not self.row("%s: start to dialog mapped, medians and median ratio of %d pairs" %
                        (label, STARTUP_PAIRS), human_time(ours_t),
                        "%s %s" % (bare_name, human_time(bare_t)), pair_ratio, "≤ 1.10×", 1.10):
            log("start-up: where %s spends its time" % label)
            self.profiles[label + ", start to dialog"] = explain(env)
        self.row("%s: peak resident memory, median of %d" % (label, STARTUP_PAIRS),
                 human_kib(ours_m), "%s %s" % (bare_name, human_kib(bare_m)), ours_m / bare_m,
                 "≤ 1.10×", 1.10)
        self.notes.append(
            "%s: ratio of the medians %.2f×; start to map ranged %s–%s (ours) and %s–%s "
            "(%s)." % (label, ours_t / bare_t, human_time(min(times["ours"])),
                       human_time(max(times["ours"])), human_time(min(times["bare"])),
                       human_time(max(times["bare"])), bare_name))

    def startup_linux(self, stage):
        log("start-up: bxupdate against the bare QFileDialog, %d pairs" % STARTUP_PAIRS)
        env = dict(os.environ, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=os.path.join(stage, "runtime"))
        self.startup_pairs("bxupdate (Qt, Xvfb)", [os.path.join(stage, "app", "bxupdate")],
                           [os.path.join(self.native, "bare_dialog_qt"),
                            os.path.join(stage, "drive_c", "Programme", "Brelvix")],
                           "bare QFileDialog", env,
                           lambda e: self.perf_startup(
                               e, [os.path.join(stage, "app", "bxupdate")],
                               [os.path.join(self.native, "bare_dialog_qt"),
                                os.path.join(stage, "drive_c", "Programme", "Brelvix")]))

    def perf_startup(self, env, ours_command, bare_command):
        """CPU time by library from start to the map, for each program: perf's samples at
        4 kHz, so 4 samples are 1 ms."""
        if not shutil.which("perf"):
            return ["perf is not installed"]
        lines = []
        for who, command in (("bxupdate", ours_command), ("bare", bare_command)):
            record = os.path.join(self.work, "perf.startup.data")
            status, _, err = run(["perf", "record", "-q", "-F", "4000", "-o", record, "--",
                                  os.path.join(self.native, "map_watch"), DIALOG_TITLE, "0",
                                  "30000"] + command, env=env)
            if status != 0:
                return ["perf record failed: " + err]
            _, out, _ = run(["perf", "report", "-i", record, "--stdio", "--sort", "dso", "-n",
                             "--percent-limit", "2"])
            os.remove(record)
            total = re.search(r"^# Samples: (\d+)", out, re.M)
            lines.append("%s, %s CPU samples until the map, by library (4 a millisecond):" %
                         (who, total.group(1) if total else "?"))
            lines += ["  " + re.sub(r"\s+", " ", line).strip() for line in out.splitlines()
                      if re.match(r"^\s+\d+\.\d+%", line)][:12]
        return lines

    def startup_wine(self, stage):
        log("start-up: BxUpdate.exe against the bare GetOpenFileNameA, %d pairs" % STARTUP_PAIRS)
        prefix = os.environ["WINEPREFIX"]
        brelvix = os.path.join(prefix, "drive_c", "Programme", "Brelvix")
        app = os.path.join(prefix, "drive_c", "BxUpdateBench")
        shutil.rmtree(app, ignore_errors=True)
        shutil.rmtree(brelvix, ignore_errors=True)
        os.makedirs(brelvix)
        os.makedirs(app)
        shutil.copy2(os.path.join(stage, "drive_c", "Programme", "Brelvix", "DrvK7.ini"), brelvix)
        for f in ("BxUpdate.exe", "Varnok.dll", "bare_dialog_win32.exe"):
            shutil.copy2(os.path.join(self.win32, f), app)
        drive_a = os.path.join(prefix, "dosdevices", "a:")
        if os.path.lexists(drive_a):
            os.remove(drive_a)
        os.symlink(os.path.join(stage, "drive_a"), drive_a)
        self.startup_pairs("BxUpdate.exe (Wine, Xvfb)", ["wine", os.path.join(app, "BxUpdate.exe")],
                           ["wine", os.path.join(app, "bare_dialog_win32.exe")],
                           "bare GetOpenFileNameA", dict(os.environ),
                           lambda e: self.wine_timeline(
                               e, [os.path.join(app, "BxUpdate.exe"),
                                   os.path.join(app, "bare_dialog_win32.exe")]))

    def wine_timeline(self, env, programs):
        """What each program did when, from Wine's own trace: the libraries it loaded after
        the window system, and its profile reads, in ms after its first traced event."""
        lines = []
        traced = dict(env, WINEDEBUG="+timestamp,+loaddll,+profile")
        for program in programs:
            # Untraced first, so that the prefix's own programs are up and out of the trace.
            run([os.path.join(self.native, "map_watch"), DIALOG_TITLE, "0", "30000", "wine",
                 program], env=env)
            status, out, err = run([os.path.join(self.native, "map_watch"), DIALOG_TITLE, "300",
                                    "30000", "wine", program], env=traced)
            figures = parse_figures(out)
            lines.append("%s (dialog mapped %s after start, traced):" % (
                os.path.basename(program),
                human_time(figures["mapped_ns"]) if figures else "never"))
            start = None
            shown = False
            for line in err.splitlines():
                m = re.match(r"^(\d+\.\d+):[0-9a-f]+:trace:(\w+):(\w+) (.*)$", line)
                if not m:
                    continue
                at = float(m.group(1))
                start = at if start is None else start
                what = None
                if m.group(2) == "loaddll" and "Loaded" in m.group(4):
                    name = re.search(r'\\([^\\"]+)"', m.group(4))
                    name = name.group(1) if name else m.group(4)
                    shown = shown or name.lower() == "winex11.drv"
                    what = ("loaded " + name) if shown else None
                elif m.group(3) == "GetPrivateProfileStringW" and "CODE.INI" in m.group(4) and (
                        "->" not in m.group(4) and "returning" not in m.group(4)):
                    what = "reads a:\\CODE.INI"
                if what:
                    lines.append("  %6.0f ms  %s" % ((at - start) * 1000, what))
        return lines

    # -----------------------------------------------------------------------------------------
    # The command-line update

    def cli_built(self, stage):
        """True when bxupdate takes --settings: its --help names it, or a bad option ends in
        status 2 at once. A build without the command line opens its window instead, which the
        time limit ends."""
        program = os.path.join(stage, "app", "bxupdate")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["QT_QPA_PLATFORM"] = "offscreen"
        env["XDG_RUNTIME_DIR"] = os.path.join(stage, "runtime")
        for argument, built in (("--help", lambda d: "--settings" in d[1] + d[2]),
                                ("--no-such-option", lambda d: d[0] == 2)):
            try:
                done = run([program, argument], env=env, timeout=3)
            except subprocess.TimeoutExpired:
                continue
            if built(done):
                return True
        return False

    def timed_process(self, command, env):
        with tempfile.TemporaryFile() as err:
            start = time.perf_counter_ns()
            status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err).returncode
            elapsed = time.perf_counter_ns() - start
            err.seek(0)
            return elapsed, status, err.read().decode(errors="replace").strip()

    def cli(self, stage):
        if not self.cli_built(stage):
            self.row("bxupdate --settings FILE --carrier FILE: start to exit", "not built",
                     "floor of one put")
            return
        log("command line: bxupdate --settings against one floor put, %d pairs" % CLI_PAIRS)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.pop("QT_QPA_PLATFORM", None)
        carrier = os.path.join(stage, "drive_a", "CODE.INI")
        for name, sections in (("1 KiB", SIZES[0][1]), ("2 MiB", 4500)):
            folder = os.path.join(self.work, "cli", name.replace(" ", ""))
            os.makedirs(folder, exist_ok=True)
            settings = os.path.join(folder, "DrvK7.ini")
            floor_file = os.path.join(folder, "floor.ini")
            make_profile(settings, sections)
            make_profile(floor_file, sections)
            ours_command = [os.path.join(stage, "app", "bxupdate"), "--settings", settings,
                            "--carrier", carrier]
            floor_command = [os.path.join(self.native, "profile_floor"), "put", floor_file, "1",
                             "0"]
            # The first update adds OPT; after it the file keeps its size.
            _, status, error = self.timed_process(ours_command, env)
            if status != 0:
                self.row("bxupdate --settings (%s): start to exit" % name,
                         "failed (exit %d)" % status, "floor of one put")
                self.notes.append("bxupdate --settings on %s: exit %d: %s" % (name, status, error))
                continue
            times = {"ours": [], "floor": []}
            for i in range(CLI_PAIRS):
                order = ("ours", "floor") if i % 2 == 0 else ("floor", "ours")
                for who in order:
                    elapsed, status, error = self.timed_process(
                        ours_command if who == "ours" else floor_command, env)
                    if status != 0:
                        raise RuntimeError("%s: exit %d: %s" % (who, status, error))
                    times[who].append(elapsed)
            ours_t, floor_t = statistics.median(times["ours"]), statistics.median(times["floor"])
            self.row("bxupdate --settings (%s, %s): start to exit, median of %d" %
                     (name, human_bytes(os.path.getsize(settings)), CLI_PAIRS),
                     human_time(ours_t), "floor of one put " + human_time(floor_t),
                     ours_t / floor_t)

    # -----------------------------------------------------------------------------------------
    # Where the time goes, for the routines that missed a target

    def perf_profiles(self):
        if not shutil.which("perf") or "10 MiB" not in [n for n, _, _ in SIZES]:
            return
        data = os.path.join(self.work, "data")
        os.makedirs(data, exist_ok=True)
        path = os.path.join(data, "perf.ini")
        make_profile(path, round(10 * MIB / SECTION_BYTES))
        for op in sorted(self.misses):
            log("perf: where ours spends a %s on 10 MiB" % op)
            record = os.path.join(self.work, "perf.%s.data" % op)
            done = subprocess.run(["perf", "record", "-q", "-F", "500", "--call-graph",
                                   "dwarf,16384", "-o", record, "--"] +
                                  self.profile_command("ours", op, path, 20, 10000),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if done.returncode != 0:
                self.profiles[op + " on 10 MiB"] = ["perf record failed: " + done.stderr.strip()]
                continue
            report = subprocess.run(["perf", "report", "-i", record, "--stdio", "--children",
                                     "--sort", "symbol", "-g", "none", "--percent-limit", "4"],
                                    capture_output=True, text=True)
            os.remove(record)
            lines = []
            for line in report.stdout.splitlines():
                m = re.match(r"^\s+(\d+\.\d+)%\s+(\d+\.\d+)%\s+\[.\]\s+(.*?)[\s-]*$", line)
                # The frames above the routine itself say nothing.
                if m and not re.match(r"(_start|main|__libc_start|0x[0-9a-f]+$)", m.group(3)):
                    name = m.group(3).replace(
                        "std::__cxx11::basic_string<char, std::char_traits<char>, "
                        "std::allocator<char> >", "std::string").replace(
                            "(anonymous namespace)::", "")
                    lines.append("%6s%%  self %6s%%  %s" % (m.group(1), m.group(2), name))
            self.profiles[op + " on 10 MiB"] = lines[:20]
        os.remove(path)

    # -----------------------------------------------------------------------------------------
    # Output

    def machine(self):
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

        def version(command):
            try:
                out = subprocess.run(command, capture_output=True, text=True).stdout
                return out.splitlines()[0].strip() if out else "?"
            except OSError:
                return "?"

        cpu = first_match("/proc/cpuinfo", r"model name\s*:\s*(.*)")
        memory = first_match("/proc/meminfo", r"MemTotal:\s*(\d+)")
        memory = "%.0f GiB" % (int(memory) / MIB) if memory.isdigit() else "?"
        filesystem = version(["stat", "-f", "-c", "%T", self.work])
        return {
            "cores": os.cpu_count(),
            "cpu": cpu,
            "memory": memory,
            "os": first_match("/etc/os-release", r'PRETTY_NAME="?([^"]*)"?'),
            "kernel": os.uname().release,
            "filesystem": filesystem,
            "compiler": version(["c++", "--version"]),
            "mingw": version(["i686-w64-mingw32-g++-posix", "--version"]),
            "qt": version(["pkg-config", "--modversion", "Qt6Widgets"]),
            "wine": version(["wine", "--version"]) if self.win32 else "not used",
        }

    def table(self):
        header = ("figure", "ours", "yardstick", "ratio", "target", "")
        rows = [header] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
        lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
        lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return "\n".join(lines)

    def document(self, machine, started, load_start, load_end):
        took = time.time() - started
        lines = [
            "# Performance",
            "",
            "Figures of `scripts/bench`, each beside its yardstick from the same run, as a ratio.",
            "Benchmarks, not tests: nothing fails on a time. Run `scripts/bench` to measure again;",
            "it rewrites this file.",
            "",
            "- Date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "- Machine: %d cores, %s, %s; %s, kernel %s; files on %s" % (
                machine["cores"], machine["cpu"], machine["memory"], machine["os"],
                machine["kernel"], machine["filesystem"]),
            "- Load average (1 min) at start and end: %.1f, %.1f (other work was running on the "
            "machine)" % (load_start, load_end) if load_start > 1 or load_end > 1 else
            "- Load average (1 min) at start and end: %.1f, %.1f" % (load_start, load_end),
            "- Tools: %s; %s; Qt %s; %s" % (machine["compiler"], machine["mingw"], machine["qt"],
                                           machine["wine"]),
            "- `scripts/bench` took %d min %02d s, builds included" % (took // 60, took % 60),
            "",
            self.table(),
            "",
            "## How the figures are taken",
            "",
            "- **Profile routines.** `bench/profile_bench.cpp` calls `GetPrivateProfileStringA`"
            " (get) or `WritePrivateProfileStringA` (put) on `[Driver]` `Code`, the last key of"
            " the last section of a file of sections × 20 keys (23-byte lines, CR LF), and times"
            " the calls inside the process with a steady clock, so that no process or Wine"
            " start-up counts. Built natively it runs our routines (`bxupdate_platform`); built"
            " with mingw-w64 (i686) it runs the Windows build's own routines (the rows \"Windows"
            " build\"), and with `tests/profile/profile_kernel32.cpp` in their place Kernel32's"
            " (`profile_bench_kernel32.exe`), both under Wine %s in a private prefix."
            " The floor (`bench/profile_floor.c`) reads the file with one `read` of its size and"
            " scans its lines for the key; for a put it then writes the part before the key's"
            " line, the new line and the rest into a temporary file, `fsync`s it and renames it"
            " over the file. Every put writes a different value of the same length, so each one"
            " changes the file and the size stays put. The files are in the page cache. Kernel32"
            " under Wine rewrites the file in place with no `fsync` (seen with `strace`), where"
            " ours (on both platforms) and the floor write a flushed temporary file and rename"
            " it: at small sizes that flush is most of a put." % machine["wine"],
            "- **First call**: one call in a fresh process, the median over that many processes,"
            " the programs taking turns. **In a row**: one process making %d calls, or fewer once"
            " they have taken %d s (the count is shown); the figure is the mean per call. This"
            " caps the slow cases (Kernel32 and large files) at about %d s per program and size." %
            (ROW_CALLS, ROW_BUDGET_MS // 1000, ROW_BUDGET_MS // 1000),
            "- **Peak memory**: the process's peak resident set (`VmHWM`; Kernel32's from"
            " `GetProcessMemoryInfo`, which Wine takes from the same place) after the put, less"
            " the same before it.",
            "- **Start-up.** `bench/map_watch.c` starts the program and takes the time until the X"
            " server reports the map of a top-level window named \"%s\" (it listens on the root"
            " window for `MapNotify`, and for the name being set on a mapped window). The X"
            " server is a private Xvfb with no window manager, so that top-level windows stay"
            " children of the root; %d ms after the map the program gets SIGTERM and its peak"
            " resident set comes from `wait4`. `bxupdate` runs in a sandbox as `scripts/demo`"
            " sets it up (drive A: with a `CODE.INI` from `varnok-encode`, drive C: with"
            " `Programme/Brelvix/DrvK7.ini`), so its dialog opens at start. The yardstick"
            " `bench/bare_dialog_qt.cpp` creates the `QApplication` and opens a `QFileDialog`"
            " with the options of `platform/file_dialog_qt.cpp` in the same folder."
            " `BxUpdate.exe` and `bench/bare_dialog_win32.c` (`GetOpenFileNameA` with the same"
            " flags, title, folder and filter, and BxUpdate.exe's manifest, so that the same"
            " common controls load) run under Wine with a persistent `wineserver`. %d warm-up"
            " runs each, then %d pairs, each program first in every other pair; the ratio is"
            " the median of the pairs' ratios." %
            (DIALOG_TITLE, SETTLE_MS, STARTUP_WARMUP, STARTUP_PAIRS),
            "- **Command line**: `bxupdate --settings FILE --carrier FILE` with no display, from"
            " start to exit, against the floor's one put in a fresh process on a file of the"
            " same size (both timed from the benchmark's spawn to the exit). Shown as not built"
            " while `bxupdate` takes no `--settings`.",
        ]
        if self.notes:
            lines += ["", "## Notes", ""] + ["- " + n for n in self.notes]
        if self.profiles:
            lines += ["", "## Where our time goes", "",
                      "For each missed target. Profile routines (perf, 20 calls on 10 MiB): the"
                      " share of samples in each function and what it calls (inlined functions"
                      " included), and in the function itself; kernel time as its own entries."
                      " Start-up: CPU time by library (Linux) or Wine's trace of what the"
                      " program did when.", ""]
            for what, report in sorted(self.profiles.items()):
                lines += ["%s:" % what, "", "```"] + report + ["```", ""]
        lines += [
            "",
            "## Commands",
            "",
            "```sh",
            "scripts/bench            # everything below, then this file",
            "# builds (Release with debug info natively, Release with mingw-w64):",
            "cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
            " -DBXUPDATE_BENCH=ON",
            "cmake --build build/bench",
            "cmake -S . -B build/bench-win32 -G Ninja"
            " --toolchain cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release"
            " -DBXUPDATE_BENCH=ON",
            "cmake --build build/bench-win32 --target profile_bench profile_bench_kernel32 ...",
            "# one measurement each (CALLS BUDGET_MS: 1 0 for a first call, %d %d in a row):" %
            (ROW_CALLS, ROW_BUDGET_MS),
            "build/bench/bin/profile_bench get|put FILE CALLS BUDGET_MS",
            "build/bench/bin/profile_floor get|put FILE CALLS BUDGET_MS",
            "wine build/bench-win32/bin/profile_bench.exe get|put Z:\\...\\FILE CALLS BUDGET_MS",
            "wine build/bench-win32/bin/profile_bench_kernel32.exe get|put Z:\\...\\FILE CALLS "
            "BUDGET_MS",
            "build/bench/bin/map_watch \"%s\" %d 30000 build/bench/startup/app/bxupdate" %
            (DIALOG_TITLE, SETTLE_MS),
            "build/bench/bin/map_watch \"%s\" %d 30000 build/bench/bin/bare_dialog_qt FOLDER" %
            (DIALOG_TITLE, SETTLE_MS),
            "build/bench/bin/map_watch \"%s\" %d 30000 wine BxUpdate.exe" %
            (DIALOG_TITLE, SETTLE_MS),
            "build/bench/bin/map_watch \"%s\" %d 30000 wine bare_dialog_win32.exe" %
            (DIALOG_TITLE, SETTLE_MS),
            "bxupdate --settings FILE --carrier CODE.INI",
            "```",
        ]
        return "\n".join(lines) + "\n"

    def run(self):
        started = float(os.environ.get("BXUPDATE_BENCH_STARTED", time.time()))
        load_start = os.getloadavg()[0]
        stage = self.stage_linux()
        if self.win32:
            # One server for all Wine runs: their start-up is not what is measured.
            subprocess.run(["wineserver", "-p"], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        parts = self.args.only.split(",") if self.args.only else PARTS
        failed = False

        def part(name, what, *args):
            nonlocal failed
            if name not in parts:
                return
            try:
                what(*args)
            except (RuntimeError, OSError, subprocess.SubprocessError) as error:
                failed = True
                self.row(name + ": failed", "—", "—")
                self.notes.append("%s failed: %s" % (name, error))
                log("%s failed: %s" % (name, error))

        part("profile", self.profile_routines)
        if os.environ.get("DISPLAY"):
            part("startup", self.startup_linux, stage)
            if self.win32:
                part("startup-wine", self.startup_wine, stage)
        elif "startup" in parts:
            self.notes.append("No display: the start-up figures were not taken.")
        part("cli", self.cli, stage)
        part("profile", self.perf_profiles)
        machine = self.machine()
        text = self.document(machine, started, load_start, os.getloadavg()[0])
        print(self.table())
        for note in self.notes:
            print("- " + note)
        for what, report in sorted(self.profiles.items()):
            print("\n%s:\n  " % what + "\n  ".join(report))
        if failed:
            log("not written: %s (a part failed)" % self.args.out if self.args.out else "failed")
            sys.exit(1)
        if self.args.out and not self.args.quick and not self.args.only:
            with open(self.args.out, "w", encoding="utf-8") as out:
                out.write(text)
            log("written: %s" % self.args.out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--native", required=True, help="bin folder of the Linux build")
    parser.add_argument("--win32", help="bin folder of the mingw-w64 build (Kernel32, Wine)")
    parser.add_argument("--work", required=True, help="scratch folder")
    parser.add_argument("--out", help="the Markdown file to write")
    parser.add_argument("--quick", action="store_true",
                        help="small files and few runs, to see that everything runs; "
                        "--out is not written")
    parser.add_argument("--only", help="a comma-separated choice of the parts %s; --out is not "
                        "written" % ",".join(PARTS))
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    Bench(args).run()


if __name__ == "__main__":
    main()
