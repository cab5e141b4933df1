"""Start-up to the file dialog on screen: bxupdate against a bare QFileDialog (Qt, Xvfb) and
BxUpdate.exe against a bare GetOpenFileNameA (Wine, Xvfb), time to the map and peak memory."""

import os
import re
import shutil
import statistics
import subprocess

from common import (DIALOG_TITLE, OLD_OPTION_TEXT, OPTION_TEXT, human_kib, human_time, log,
                    parse_figures, run, wine_command)


def stage(programs):
    """A sandbox as scripts/demo sets it up: bxupdate beside its host and decoder, drive A: with a
    carrier, drive C: with the settings file. Returns its folder."""
    folder = os.path.join(programs.work, "startup")
    shutil.rmtree(folder, ignore_errors=True)
    app = os.path.join(folder, "app")
    brelvix = os.path.join(folder, "drive_c", "Programme", "Brelvix")
    for f in (os.path.join(app, "dosdevices"), os.path.join(folder, "drive_a"), brelvix,
              os.path.join(folder, "runtime"), os.path.join(folder, "empty")):
        os.makedirs(f)
    os.chmod(os.path.join(folder, "runtime"), 0o700)
    for f in ("bxupdate", "bxupdate-decoder-host", "libVarnok.so"):
        shutil.copy2(programs.bin(f), app)
    # The window's module where the program looks for it, beside app/.
    module = os.path.join(folder, "lib", "bxupdate")
    os.makedirs(module)
    shutil.copy2(os.path.join(programs.native, "..", "lib", "bxupdate", "bxupdate-window.so"),
                 module)
    os.symlink(os.path.join(folder, "drive_a"), os.path.join(app, "dosdevices", "a:"))
    os.symlink(os.path.join(folder, "drive_c"), os.path.join(app, "dosdevices", "c:"))
    subprocess.run([programs.bin("varnok-encode"), "--ini",
                    os.path.join(folder, "drive_a", "CODE.INI"), "--", OPTION_TEXT],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(brelvix, "DrvK7.ini"), "wb") as out:
        out.write(b"[Driver]\r\nCode=0000-0000\r\nOPT=" + OLD_OPTION_TEXT.encode() + b"\r\n")
    return folder


def watch(settings, programs, argv, env, settle_ms=None):
    status, out, err = run([programs.bin("map_watch"), DIALOG_TITLE,
                            str(settings.settle_ms if settle_ms is None else settle_ms),
                            "30000"] + argv, env=env)
    figures = parse_figures(out)
    if status != 0 or figures is None or "mapped_ns" not in figures:
        raise RuntimeError("%s: %s" % (" ".join(argv), err))
    return figures


def pairs(settings, programs, table, label, ours, bare, bare_name, env, explain):
    """Rows of start-up time and memory; explain() tells where the time went when the time
    target is missed."""
    for _ in range(settings.startup_warmup):
        watch(settings, programs, ours, env)
        watch(settings, programs, bare, env)
    times = {"ours": [], "bare": []}
    peaks = {"ours": [], "bare": []}
    for i in range(settings.startup_pairs):
        # Interleaved, each first in every other pair.
        for who in ("ours", "bare") if i % 2 == 0 else ("bare", "ours"):
            f = watch(settings, programs, ours if who == "ours" else bare, env)
            times[who].append(f["mapped_ns"])
            peaks[who].append(f["peak_kib"])
    ours_t, bare_t = statistics.median(times["ours"]), statistics.median(times["bare"])
    ours_m, bare_m = statistics.median(peaks["ours"]), statistics.median(peaks["bare"])
    # The ratio of each pair, taken close together, is steadier on a busy machine than the
    # ratio of the two medians.
    pair_ratio = statistics.median(o / b for o, b in zip(times["ours"], times["bare"]))
    if not table.row("%s: start to dialog mapped, medians and median ratio of %d pairs" %
                     (label, settings.startup_pairs), human_time(ours_t),
                     "%s %s" % (bare_name, human_time(bare_t)), pair_ratio, "≤ 1.10×", 1.10):
        log("start-up: where %s spends its time" % label)
        table.profiles[label + ", start to dialog"] = explain()
    table.row("%s: peak resident memory, median of %d" % (label, settings.startup_pairs),
              human_kib(ours_m), "%s %s" % (bare_name, human_kib(bare_m)), ours_m / bare_m,
              "≤ 1.10×", 1.10)
    table.notes.append(
        "%s: ratio of the medians %.2f×; start to map ranged %s–%s (ours) and %s–%s (%s)." %
        (label, ours_t / bare_t, human_time(min(times["ours"])), human_time(max(times["ours"])),
         human_time(min(times["bare"])), human_time(max(times["bare"])), bare_name))


def linux(settings, programs, table, sandbox):
    log("start-up: bxupdate against the bare QFileDialog, %d pairs" % settings.startup_pairs)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=os.path.join(sandbox, "runtime"))
    ours = [os.path.join(sandbox, "app", "bxupdate")]
    bare = [programs.bin("bare_dialog_qt"), os.path.join(sandbox, "drive_c", "Programme", "Brelvix")]
    pairs(settings, programs, table, "bxupdate (Qt, Xvfb)", ours, bare, "bare QFileDialog", env,
          lambda: cpu_by_library(programs, env, ours, bare))


def cpu_by_library(programs, env, ours, bare):
    """CPU time by library from start to the map, for each program: perf's samples at 4 kHz,
    so 4 samples are 1 ms."""
    if not shutil.which("perf"):
        return ["perf is not installed"]
    lines = []
    for who, argv in (("bxupdate", ours), ("bare", bare)):
        record = os.path.join(programs.work, "perf.startup.data")
        status, _, err = run(["perf", "record", "-q", "-F", "4000", "-o", record, "--",
                              programs.bin("map_watch"), DIALOG_TITLE, "0", "30000"] + argv,
                             env=env)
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


def wine(settings, programs, table, sandbox):
    log("start-up: BxUpdate.exe against the bare GetOpenFileNameA, %d pairs" %
        settings.startup_pairs)
    prefix = os.environ["WINEPREFIX"]
    brelvix = os.path.join(prefix, "drive_c", "Programme", "Brelvix")
    app = os.path.join(prefix, "drive_c", "BxUpdateBench")
    shutil.rmtree(app, ignore_errors=True)
    shutil.rmtree(brelvix, ignore_errors=True)
    os.makedirs(brelvix)
    os.makedirs(app)
    shutil.copy2(os.path.join(sandbox, "drive_c", "Programme", "Brelvix", "DrvK7.ini"), brelvix)
    # The program with its decoder's host beside it, as installed: without the host it shows
    # its fault in place of the dialog.
    for f in ("BxUpdate.exe", "BxUpdateHost.exe", "Varnok.dll", "bare_dialog_win32.exe"):
        shutil.copy2(os.path.join(programs.win32, f), app)
    drive_a = os.path.join(prefix, "dosdevices", "a:")
    if os.path.lexists(drive_a):
        os.remove(drive_a)
    os.symlink(os.path.join(sandbox, "drive_a"), drive_a)
    ours, bare = os.path.join(app, "BxUpdate.exe"), os.path.join(app, "bare_dialog_win32.exe")
    env = dict(os.environ)
    loader = wine_command()
    pairs(settings, programs, table, "BxUpdate.exe (Wine, Xvfb)", loader + [ours], loader + [bare],
          "bare GetOpenFileNameA", env,
          lambda: wine_timeline(settings, programs, env, [ours, bare]))


def wine_timeline(settings, programs, env, executables):
    """What each program did when, from Wine's own trace: the libraries it loaded after the
    window system, and its profile reads, in ms after its first traced event."""
    lines = []
    traced = dict(env, WINEDEBUG="+timestamp,+loaddll,+profile")
    for program in executables:
        # Untraced first, so that the prefix's own programs are up and out of the trace.
        run([programs.bin("map_watch"), DIALOG_TITLE, "0", "30000"] + wine_command() + [program],
            env=env)
        _, out, err = run([programs.bin("map_watch"), DIALOG_TITLE, "300", "30000"] +
                          wine_command() + [program], env=traced)
        figures = parse_figures(out)
        lines.append("%s (dialog mapped %s after start, traced):" % (
            os.path.basename(program), human_time(figures["mapped_ns"]) if figures else "never"))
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
