"""The profile routines, one call at a time: ours against the floor and, under Wine, against
Kernel32's; the Windows build's own beside Kernel32's; and, for a target missed, where our time
goes (perf)."""

import os
import re
import shutil
import statistics
import subprocess

from common import (KIB, MIB, SECTION_BYTES, human_bytes, human_kib, human_time, log,
                    make_profile, parse_figures, run, windows_path, wine_command)

FLOOR_LIMIT = {"get": 2.0, "put": 1.5}


def command(programs, kind, op, path, calls, budget_ms):
    """"ours" and "floor" natively; "win" (the Windows build's own routines) and "k32"
    (Kernel32's) under Wine."""
    if kind in ("ours", "floor"):
        return [programs.bin("profile_bench" if kind == "ours" else "profile_floor"), op, path,
                str(calls), str(budget_ms)]
    program = "profile_bench.exe" if kind == "win" else "profile_bench_kernel32.exe"
    return wine_command() + [programs.exe(program), op, windows_path(path), str(calls),
                             str(budget_ms)]


def measure(programs, kind, op, path, calls=1, budget_ms=0):
    argv = command(programs, kind, op, path, calls, budget_ms)
    status, out, err = run(argv)
    figures = parse_figures(out)
    if status != 0 or figures is None:
        raise RuntimeError("%s failed (exit %d): %s" % (" ".join(argv), status, err))
    return figures


def settle(op):
    """Before a put is timed, everything written so far is flushed (untimed), so that its own
    flushes write only its own data."""
    if op == "put":
        os.sync()


def time_of(value):
    """A first call's time, or an in-a-row figure's (time, calls)."""
    return value[0] if isinstance(value, tuple) else value


def measure_all(settings, programs, kinds):
    """first: (op, size, kind) -> median ns of a first call; spread: the same -> (least, most);
    in_row: the same -> (mean ns, calls); memory: kind -> median KiB above the start of a put on
    the largest file; sizes: size -> bytes."""
    data = os.path.join(programs.work, "data")
    os.makedirs(data, exist_ok=True)
    first, spread, in_row, memory, sizes = {}, {}, {}, {}, {}
    largest = settings.sizes[-1][0]
    for name, sections, runs in settings.sizes:
        files = {}
        for kind in kinds:
            files[kind] = os.path.join(data, "%s.%s.ini" % (name.replace(" ", ""), kind))
            make_profile(files[kind], sections)
        sizes[name] = os.path.getsize(files["ours"])
        for op in ("get", "put"):
            log("profile routines: %s %s, %d fresh runs each, then %d calls in a row" %
                (op, name, runs, settings.row_calls))
            samples = {kind: [] for kind in kinds}
            peaks = {kind: [] for kind in kinds}
            for i in range(runs):
                # Each program after each other one as often: a flush may write out what the
                # one before left unflushed (Kernel32's put flushes nothing).
                for kind in kinds[i % len(kinds):] + kinds[:i % len(kinds)]:
                    settle(op)
                    f = measure(programs, kind, op, files[kind])
                    samples[kind].append(f["first_ns"])
                    peaks[kind].append(f["peak_kib"] - f["baseline_kib"])
            for kind in kinds:
                first[(op, name, kind)] = statistics.median(samples[kind])
                spread[(op, name, kind)] = (min(samples[kind]), max(samples[kind]))
                settle(op)
                f = measure(programs, kind, op, files[kind], settings.row_calls,
                            settings.row_budget_ms)
                in_row[(op, name, kind)] = (f["total_ns"] / f["calls"], f["calls"])
                if op == "put" and name == largest:
                    memory[kind] = statistics.median(peaks[kind])
        for kind in kinds:
            os.remove(files[kind])
    return first, spread, in_row, memory, sizes


def against(table, label, figures, op, name, runs, yardstick, yardstick_name, target, limit,
            strict=False):
    """The first-call row and the in-a-row row of ours (figures[0], figures[1] keyed by kind)
    against `yardstick`; True when both meet the target (or there is none)."""
    first, in_row = figures
    ok = table.row("%s, first call, median of %d" % (label, runs),
                   human_time(first[(op, name, "ours")]),
                   "%s %s" % (yardstick_name, human_time(first[(op, name, yardstick)])),
                   first[(op, name, "ours")] / first[(op, name, yardstick)], target, limit,
                   strict)
    ours, calls = in_row[(op, name, "ours")]
    theirs, their_calls = in_row[(op, name, yardstick)]
    ok &= table.row("%s, in a row, mean of %d calls" % (label, calls), human_time(ours),
                    "%s %s (%d calls)" % (yardstick_name, human_time(theirs), their_calls),
                    ours / theirs, target, limit, strict)
    return ok or limit is None


def under_floor_note(settings, first, in_row, spread):
    """Where ours comes out faster than the floor, and why that can be."""
    within, outside, in_a_row = [], [], []
    for op in ("get", "put"):
        for name, _, _ in settings.sizes:
            if first[(op, name, "ours")] < first[(op, name, "floor")]:
                (lo, hi), (floor_lo, floor_hi) = (spread[(op, name, "ours")],
                                                  spread[(op, name, "floor")])
                text = "%s %s first call (ours ranged %s–%s, the floor %s–%s)" % (
                    op, name, human_time(lo), human_time(hi), human_time(floor_lo),
                    human_time(floor_hi))
                (within if hi >= floor_lo else outside).append(text)
            if in_row[(op, name, "ours")][0] < in_row[(op, name, "floor")][0]:
                in_a_row.append("%s %s" % (op, name))
    if not (within or outside or in_a_row):
        return None
    text = ("Ours under the floor (a ratio under 1). The floor does the same work as ours in the "
            "plainest way and nothing slower by design: the same one read into one buffer with "
            "huge pages asked for, the same jump from one `[` to the next, for a put the same "
            "temporary, two flushes and rename. A put is mostly the disk's two flushes, whose "
            "time varies from one call to the next by more than either program's own work.")
    if within:
        text += (" Within the spread of the runs (the two ranges overlap): %s." %
                 "; ".join(within))
    if in_a_row:
        text += (" In a row, one process's mean each, so no spread to compare: %s." %
                 ", ".join(in_a_row))
    if outside:
        text += (" Outside the spread (ours was faster in every run), not explained here: %s." %
                 "; ".join(outside))
    return text


def routines(settings, programs, table):
    kinds = ["floor", "ours"] + (["win", "k32"] if programs.win32 else [])
    first, spread, in_row, memory, sizes = measure_all(settings, programs, kinds)
    k32 = "k32" in kinds
    misses = set()
    for op in ("get", "put"):
        for name, _, runs in settings.sizes:
            label = "%s %s" % (op, name)
            ok = against(table, label, (first, in_row), op, name, runs, "floor", "floor",
                         "≤ %g×" % FLOOR_LIMIT[op], FLOOR_LIMIT[op])
            if k32:
                ok &= against(table, label, (first, in_row), op, name, runs, "k32", "Kernel32",
                              "< 1×", 1.0, strict=True)
            if not ok:
                misses.add(op)
    if k32:
        windows_rows(settings, table, first, in_row)
    if "10 MiB" in sizes:
        for op in ("get", "put"):
            for what, figures in (("first call", first), ("in a row", in_row)):
                big = time_of(figures[(op, "10 MiB", "ours")])
                small = time_of(figures[(op, "1 MiB", "ours")])
                if not table.row("%s, %s: 10 MiB against 1 MiB" % (op, what), human_time(big),
                                 "1 MiB " + human_time(small), big / small, "≤ 12×", 12.0):
                    misses.add(op)
    largest, _, largest_runs = settings.sizes[-1]
    file_kib = sizes[largest] / KIB
    if not table.row("put %s: peak memory above the process's start, median of %d" %
                     (largest, largest_runs), human_kib(memory["ours"]),
                     "file size " + human_kib(file_kib), memory["ours"] / file_kib, "≤ 1.2×", 1.2):
        misses.add("put")
    if k32:
        table.row("put %s: peak memory above the process's start" % largest,
                  human_kib(memory["ours"]), "Kernel32 " + human_kib(memory["k32"]),
                  memory["ours"] / memory["k32"])
        table.row("Windows build: put %s: peak memory above the process's start" % largest,
                  human_kib(memory["win"]), "Kernel32 " + human_kib(memory["k32"]),
                  memory["win"] / memory["k32"])
    note = under_floor_note(settings, first, in_row, spread)
    if note:
        table.notes.append(note)
    table.notes.append("The files: %s; the key is the 20th of the last section." % "; ".join(
        "%s is %d section%s, %s" % (name, sections, "" if sections == 1 else "s",
                                    human_bytes(sizes[name]))
        for name, sections, _ in settings.sizes))
    table.notes.append(
        "The floor's own peak memory above its start for a put on %s: %s (the file read whole "
        "into one buffer)." % (largest, human_kib(memory["floor"])))
    where_time_goes(settings, programs, table, misses)


def windows_rows(settings, table, first, in_row):
    """The Windows build's own routines beside Kernel32's, both under Wine."""
    for op in ("get", "put"):
        for name, _, runs in settings.sizes:
            label = "Windows build: %s %s" % (op, name)
            win, kernel = first[(op, name, "win")], first[(op, name, "k32")]
            table.row("%s, first call, median of %d" % (label, runs), human_time(win),
                      "Kernel32 " + human_time(kernel), win / kernel)
            (win_row, win_calls), (kernel_row, kernel_calls) = (
                in_row[(op, name, "win")], in_row[(op, name, "k32")])
            table.row("%s, in a row, mean of %d calls" % (label, win_calls), human_time(win_row),
                      "Kernel32 %s (%d calls)" % (human_time(kernel_row), kernel_calls),
                      win_row / kernel_row)
    table.notes.append(
        "The Windows build's own routines read and scan the file on every call, as the Linux "
        "ones do; a put writes a flushed temporary file and renames it, still open and locked, "
        "over the file by its handle (on these files; it rewrites the file in place only where "
        "a new file would lose something of the old one). Under Wine each open, lock and rename "
        "is a request to Wine's server. Kernel32 answers gets in a row from its copy of the file "
        "while the file is unchanged, and rewrites the file in place without a flush.")
    table.notes.append(
        "Why ours takes longer than Kernel32 in a row under Wine. Counted on 2027-01-05 on the "
        "64-bit build (Wine's +server trace of the calling thread, strace for the flushes; 1 KiB, the mean of 10 "
        "calls after a first; counts, so the same on a busy machine as on a quiet one): a get "
        "of ours makes 16 requests to Wine's server, Kernel32's 4 (open, the file's handle, "
        "the IniFileMapping key, close); a put of ours 58 requests and 2 fsyncs, Kernel32's 7 "
        "and none. What ours makes that Kernel32 does not: a get locks the file for reading "
        "(so that it never reads a rewrite in place half done) and checks that the file it "
        "opened is the one its name leads to, through links its owner allows "
        "(GetFileInformationByHandle, for which Wine asks its mount manager in another process "
        "for the volume's serial number, and GetFinalPathNameByHandleW; timed alone in a loop at "
        "a load of 3, GetFileInformationByHandle took 0.65–0.92 ms a call, each open, lock, "
        "close or registry lookup 40–115 µs, the ReadFile of 1 KiB 6–9 µs); a put in addition "
        "makes its temporary with the file's owner and DACL, flushes it (FlushFileBuffers) and "
        "renames it, still locked, over the file, where Kernel32 writes the file in place with "
        "no flush. Those are guarantees Kernel32 does not give. The read itself is one "
        "ReadFile into a buffer that keeps its room from one call to the next in the thread "
        "(up to 8 MiB): before, each call read into a fresh block, and Windows' heap (and "
        "Wine's) hands a block of more than about 512 KiB back to the system when it is freed, "
        "so that every call faulted in all its pages again, which cost more than the read "
        "(64-bit build, 100 calls in a row, medians of 3 interleaved runs at a load of 7 to "
        "22, against Kernel32's: get 1 MiB 12.1× before, 3.3× after; get 2 MiB 12.5×, 2.7×; "
        "put 1 MiB 0.41×, 0.19×; put 2 MiB 0.31×, 0.10×; 1 KiB unchanged, get 5.1×, put "
        "9.0×, which is the requests and flushes above).")
    # Where a routine that reads the file on every call cannot win: not even the floor is
    # faster than Kernel32.
    unbeaten = []
    for op in ("get", "put"):
        for what, figures in (("first call", first), ("in a row", in_row)):
            names = [name for name, _, _ in settings.sizes
                     if time_of(figures[(op, name, "floor")]) >= time_of(figures[(op, name, "k32")])]
            if names:
                unbeaten.append("%s %s at %s" % (op, what, ", ".join(names)))
    if unbeaten:
        table.notes.append(
            "Not even the floor is faster than Kernel32 under Wine here: %s. Kernel32 keeps the "
            "file it has read and answers gets in a row from that copy while the file is "
            "unchanged (its gets in a row cost a fraction of its first call), and its put "
            "rewrites the file in place without a flush; the floor, like ours, reads the file on "
            "every call and flushes a new copy and its folder." % "; ".join(unbeaten))


def where_time_goes(settings, programs, table, misses):
    """perf's profile of ours, 20 calls on 10 MiB, for each routine that missed a target."""
    if not misses or not shutil.which("perf") or "10 MiB" not in [n for n, _, _ in settings.sizes]:
        return
    data = os.path.join(programs.work, "data")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, "perf.ini")
    make_profile(path, round(10 * MIB / SECTION_BYTES))
    for op in sorted(misses):
        log("perf: where ours spends a %s on 10 MiB" % op)
        record = os.path.join(programs.work, "perf.%s.data" % op)
        done = subprocess.run(["perf", "record", "-q", "-F", "500", "--call-graph",
                               "dwarf,16384", "-o", record, "--"] +
                              command(programs, "ours", op, path, 20, 10000),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            table.profiles[op + " on 10 MiB"] = ["perf record failed: " + done.stderr.strip()]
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
                    "std::allocator<char> >", "std::string").replace("(anonymous namespace)::", "")
                lines.append("%6s%%  self %6s%%  %s" % (m.group(1), m.group(2), name))
        table.profiles[op + " on 10 MiB"] = lines[:20]
    os.remove(path)
