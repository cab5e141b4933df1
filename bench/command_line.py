"""The command-line update, `bxupdate --settings FILE --carrier FILE` with no display, from
start to exit: an update that writes Code and OPT, and one of a file that already holds them,
each beside the floor's one call in a fresh process; and the disk calls of the whole update."""

import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from common import (OLD_OPTION_TEXT, OPTION_TEXT, human_bytes, human_time, log, make_profile)

# The settings files: the smallest of the profile routines' figures, and their 2 MiB one (4,500
# sections) whatever the run's sizes.
BIG_SECTIONS = 4500
SETTINGS_NAME = "DrvK7.ini"  # the name the update expects for the driver type of the carrier


def code_of(programs, text):
    """The option code of `text` as a carrier holds it (no dashes)."""
    out = subprocess.run([programs.bin("varnok-encode"), "--", text], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().replace("-", "")


def put_in_place(path, data):
    """`path` holds `data`, on disk: written beside it, flushed, renamed over it, the folder
    flushed, so that none of it is left for the next timed run to flush."""
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".restore-")
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.rename(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def timed(argv, env):
    """Nanoseconds from spawn to exit; raises when the program fails."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter_ns()
        status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err).returncode
        elapsed = time.perf_counter_ns() - start
        if status != 0:
            err.seek(0)
            raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), status,
                                                    err.read().decode(errors="replace").strip()))
        return elapsed


class Files:
    """One size's files: the settings file as it is before the update (`before`) and as the
    update must leave it (`after`: the same bytes with the carrier's Code and OPT in place of
    the old ones), and the floor's file."""

    def __init__(self, programs, name, sections, carrier_code):
        self.folder = os.path.join(programs.work, "cli", name.replace(" ", ""))
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.settings = os.path.join(self.folder, SETTINGS_NAME)
        self.floor = os.path.join(self.folder, "floor.ini")
        old = "Code=%s\r\nOPT=%s\r\n" % (code_of(programs, OLD_OPTION_TEXT), OLD_OPTION_TEXT)
        new = "Code=%s\r\nOPT=%s\r\n" % (carrier_code, OPTION_TEXT)
        make_profile(self.settings, sections, old)
        self.before = read_bytes(self.settings)
        self.after = self.before[: -len(old)] + new.encode("ascii")
        make_profile(self.floor, sections)
        self.floor_before = read_bytes(self.floor)

    def check_written(self):
        if read_bytes(self.settings) != self.after:
            raise RuntimeError("%s does not hold the carrier's Code and OPT after the update" %
                               self.settings)

    def check_floor_written(self):
        if read_bytes(self.floor) == self.floor_before:
            raise RuntimeError("the floor's put left %s as it was" % self.floor)


def no_display():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.pop("QT_QPA_PLATFORM", None)
    return env


def pairs(count, ours, floor):
    """`count` pairs of ours() and floor(), each first in every other pair; their times."""
    times = {"ours": [], "floor": []}
    for i in range(count):
        for who in ("ours", "floor") if i % 2 == 0 else ("floor", "ours"):
            # What others wrote flushed first (untimed), as before the profile routines' puts.
            os.sync()
            times[who].append(ours() if who == "ours" else floor())
    return times["ours"], times["floor"]


def update(settings, programs, table, sandbox):
    carrier = os.path.join(sandbox, "drive_a", "CODE.INI")
    carrier_code = code_of(programs, OPTION_TEXT)
    bxupdate = os.path.join(sandbox, "app", "bxupdate")
    floor = programs.bin("profile_floor")
    env = no_display()
    for name, sections in (settings.sizes[0][:2], ("2 MiB", BIG_SECTIONS)):
        files = Files(programs, name, sections, carrier_code)
        ours_argv = [bxupdate, "--settings", files.settings, "--carrier", carrier]
        size = human_bytes(len(files.before))
        log("command line: an update that writes, %s, against one floor put, %d pairs" %
            (name, settings.cli_pairs))

        def write_once():
            put_in_place(files.settings, files.before)
            elapsed = timed(ours_argv, env)
            files.check_written()
            return elapsed

        def floor_put():
            put_in_place(files.floor, files.floor_before)
            elapsed = timed([floor, "put", files.floor, "1", "0"], env)
            files.check_floor_written()
            return elapsed

        ours_t, floor_t = pairs(settings.cli_pairs, write_once, floor_put)
        table.row("bxupdate --settings (%s, %s), an update that writes Code and OPT (the file "
                  "put back before each run, its bytes checked after): start to exit, median of "
                  "%d" % (name, size, settings.cli_pairs), human_time(statistics.median(ours_t)),
                  "floor of one put " + human_time(statistics.median(floor_t)),
                  statistics.median(o / f for o, f in zip(ours_t, floor_t)))

        log("command line: already up to date, %s, against one floor get, %d pairs" %
            (name, settings.cli_pairs))
        put_in_place(files.settings, files.after)
        unchanged = os.stat(files.settings)

        def up_to_date():
            elapsed = timed(ours_argv, env)
            now = os.stat(files.settings)
            if (now.st_ino, now.st_mtime_ns) != (unchanged.st_ino, unchanged.st_mtime_ns) or (
                    read_bytes(files.settings) != files.after):
                raise RuntimeError("the update of %s, which already held the carrier's Code "
                                   "and OPT, wrote it" % files.settings)
            return elapsed

        ours_t, floor_t = pairs(settings.cli_pairs, up_to_date,
                                lambda: timed([floor, "get", files.floor, "1", "0"], env))
        table.row("bxupdate --settings (%s, %s), already up to date (nothing written; bytes, "
                  "inode and time checked): start to exit, median of %d" %
                  (name, size, settings.cli_pairs), human_time(statistics.median(ours_t)),
                  "floor of one get " + human_time(statistics.median(floor_t)),
                  statistics.median(o / f for o, f in zip(ours_t, floor_t)))
    disk_calls(programs, table, carrier, bxupdate, env)


# The calls counted, by what they do.
CALLS = {
    "read": ("read", "pread64", "readv", "preadv", "preadv2"),
    "write": ("write", "pwrite64", "writev", "pwritev", "pwritev2"),
    "fsync": ("fsync", "fdatasync"),
    "rename": ("rename", "renameat", "renameat2"),
}


def count_calls(trace, folder, carrier):
    """From an `strace -f -y` trace: the reads of the carrier, and the reads, temporaries,
    writes, flushes and renames in the settings file's folder."""
    counts = {"carrier read": 0, "read": 0, "temporary": 0, "write": 0, "fsync": 0,
              "rename": 0}
    inside = re.compile(r"[<\"]%s[/>\"]" % re.escape(folder))
    for line in trace.splitlines():
        m = re.match(r"^(?:\d+\s+)?(\w+)\((.*)$", line)
        if not m:
            continue
        call, rest = m.groups()
        if call in CALLS["read"] and ("<%s>" % carrier) in rest:
            counts["carrier read"] += 1
            continue
        if not inside.search(rest):
            continue
        if call in ("openat", "open") and "O_CREAT" in rest:
            counts["temporary"] += 1
        for kind, calls in CALLS.items():
            if call in calls:
                counts[kind] += 1
    return counts


def traced(argv, output, env):
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", output, "--"] + argv, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(output, encoding="utf-8", errors="replace") as f:
        return f.read()


def summary(counts, with_carrier):
    text = "%d read%s" % (counts["read"], "" if counts["read"] == 1 else "s")
    if with_carrier:
        text = "carrier %d read%s; settings %s" % (
            counts["carrier read"], "" if counts["carrier read"] == 1 else "s", text)
    return text + ", %d temporary, %d write%s, %d fsync%s, %d rename%s" % (
        counts["temporary"], counts["write"], "" if counts["write"] == 1 else "s",
        counts["fsync"], "" if counts["fsync"] == 1 else "s", counts["rename"],
        "" if counts["rename"] == 1 else "s")


def disk_calls(programs, table, carrier, bxupdate, env):
    """The whole update's calls on the carrier and in the settings file's folder, its decoder's
    process included, beside the floor's one put: Code and OPT written as one unit."""
    if not shutil.which("strace"):
        table.row("bxupdate --settings (2 MiB), an update that writes: disk calls",
                  "strace is not installed", "—")
        return
    log("command line: the disk calls of an update that writes (strace)")
    files = Files(programs, "2 MiB strace", BIG_SECTIONS, code_of(programs, OPTION_TEXT))
    trace = os.path.join(programs.work, "cli", "strace.txt")
    put_in_place(files.settings, files.before)
    ours = count_calls(traced([bxupdate, "--settings", files.settings, "--carrier", carrier],
                              trace, env), files.folder, carrier)
    files.check_written()
    put_in_place(files.floor, files.floor_before)
    floor = count_calls(traced([programs.bin("profile_floor"), "put", files.floor, "1", "0"],
                               trace, env), files.folder, carrier)
    files.check_floor_written()
    os.remove(trace)
    table.row("bxupdate --settings (2 MiB), an update that writes Code and OPT: its calls on the "
              "carrier and in the settings file's folder (strace -f, the decoder's process "
              "included)", summary(ours, True), "floor of one put: " + summary(floor, False))
