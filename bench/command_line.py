"""The command-line update, `bxupdate --settings FILE --carrier FILE` with no display, from
start to exit: an update that writes Code and OPT, and one of a file that already holds them,
each beside the floor's one call in a fresh process; the disk calls of the whole update; and the
update beside other programs making its two writes (git config -f, crudini, and under Wine a
Kernel32 program beside BxUpdate.exe), in the same run."""

import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from common import (OLD_OPTION_TEXT, OPTION_TEXT, human_bytes, human_time, log, make_profile,
                    windows_path, wine_command)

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
    against_editors(settings, programs, table, sandbox)
    where_time_goes(settings, programs, table, sandbox)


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


def rounds(count, runs):
    """`count` rounds of every run in `runs` (name -> function), each round in another order;
    the times of each."""
    names = list(runs)
    times = {name: [] for name in names}
    for i in range(count):
        for name in names[i % len(names):] + names[:i % len(names)]:
            os.sync()
            times[name].append(runs[name]())
    return times


def holds_update(path, code, opt):
    text = read_bytes(path).decode("ascii", "replace")
    return code in text and opt in text


def against_editors(settings, programs, table, sandbox):
    """An update that writes, as a whole process from start to exit, beside other programs making
    the same two writes into [Driver] in fresh processes, interleaved in one run: git config -f
    (one call a key), crudini --set (one call a key), and under Wine BxUpdate.exe beside a
    Kernel32 program making the two puts. Each file is put back before each run, untimed, and
    read after it."""
    carrier = os.path.join(sandbox, "drive_a", "CODE.INI")
    carrier_code = code_of(programs, OPTION_TEXT)
    bxupdate = os.path.join(sandbox, "app", "bxupdate")
    env = no_display()
    crudini = shutil.which("crudini")
    for name, sections in (settings.sizes[0][:2], ("2 MiB", BIG_SECTIONS)):
        files = Files(programs, name + " editors", sections, carrier_code)
        size = human_bytes(len(files.before))

        def written_by(argvs):
            def run():
                put_in_place(files.settings, files.before)
                elapsed = sum(timed(argv, env) for argv in argvs)
                if not holds_update(files.settings, carrier_code, OPTION_TEXT):
                    raise RuntimeError("%s does not hold the update after %s" %
                                       (files.settings, argvs[0][0]))
                return elapsed
            return run

        ours_run = written_by([[bxupdate, "--settings", files.settings, "--carrier", carrier]])
        git = written_by([["git", "config", "-f", files.settings, "Driver.Code", carrier_code],
                          ["git", "config", "-f", files.settings, "Driver.OPT", OPTION_TEXT]])
        # crudini takes seconds a call on large files: fewer rounds there.
        crudini_rounds = settings.cli_pairs if sections < BIG_SECTIONS else settings.cli_slow_rounds
        yardsticks = [("git", "git config -f twice", git, settings.cli_pairs,
                       "≤ 1.25×" if sections < BIG_SECTIONS else "≤ 0.25×",
                       1.25 if sections < BIG_SECTIONS else 0.25)]
        if crudini:
            yardsticks.append(("crudini", "crudini --set twice", written_by(
                [[crudini, "--set", files.settings, "Driver", "Code", carrier_code],
                 [crudini, "--set", files.settings, "Driver", "OPT", OPTION_TEXT]]),
                crudini_rounds, None, None))
        else:
            table.row("bxupdate --settings (%s) against crudini --set twice" % name,
                      "crudini is not installed", "—")
        for who, label, run, count, target, limit in yardsticks:
            log("command line: an update that writes, %s, against %s, %d rounds" %
                (name, label, count))
            times = rounds(count, {"ours": ours_run, who: run})
            ours = times["ours"]
            table.row("bxupdate --settings (%s, %s), an update that writes Code and OPT, against "
                      "%s in the same run: start to exit, median of %d" %
                      (name, size, label, count), human_time(statistics.median(ours)),
                      "%s %s" % (label, human_time(statistics.median(times[who]))),
                      statistics.median(o / t for o, t in zip(ours, times[who])), target, limit)
        up_to_date_against_git(settings, table, files, name, size,
                               [bxupdate, "--settings", files.settings, "--carrier", carrier],
                               carrier_code, env)
    if programs.win32 and os.path.exists(os.path.join(programs.win32, "two_puts_kernel32.exe")):
        against_kernel32(settings, programs, table, carrier, carrier_code)


def up_to_date_against_git(settings, table, files, name, size, ours_argv, carrier_code, env):
    """An update of a file that already holds the carrier's Code and OPT (it reads, compares and
    writes nothing) beside `git config -f` reading the two keys, in fresh processes, interleaved
    in one run."""
    put_in_place(files.settings, files.after)
    unchanged = os.stat(files.settings)
    reads = [["git", "config", "-f", files.settings, "Driver." + key] for key in ("Code", "OPT")]
    answers = [subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True).stdout.strip() for argv in reads]
    if answers != [carrier_code, OPTION_TEXT]:
        raise RuntimeError("git config -f %s read %s, not the carrier's Code and OPT" %
                           (files.settings, answers))

    def ours():
        elapsed = timed(ours_argv, env)
        now = os.stat(files.settings)
        if (now.st_ino, now.st_mtime_ns) != (unchanged.st_ino, unchanged.st_mtime_ns):
            raise RuntimeError("the update of %s, which already held the carrier's Code and "
                               "OPT, wrote it" % files.settings)
        return elapsed

    log("command line: already up to date, %s, against git config -f reading two keys, %d "
        "rounds" % (name, settings.cli_pairs))
    times = rounds(settings.cli_pairs, {
        "ours": ours, "git": lambda: sum(timed(argv, env) for argv in reads)})
    if read_bytes(files.settings) != files.after:
        raise RuntimeError("the update of %s, which already held the carrier's Code and OPT, "
                           "changed it" % files.settings)
    table.row("bxupdate --settings (%s, %s), already up to date (nothing written), against "
              "git config -f reading the two keys in the same run: start to exit, median of %d" %
              (name, size, settings.cli_pairs), human_time(statistics.median(times["ours"])),
              "git config -f reading two keys %s" % human_time(statistics.median(times["git"])),
              statistics.median(o / g for o, g in zip(times["ours"], times["git"])), "≤ 1.0×",
              1.0)


def against_kernel32(settings, programs, table, carrier, carrier_code):
    """BxUpdate.exe --settings under Wine beside Kernel32's two puts, at 1 KiB and 2 MiB."""
    loader = wine_command()
    env = dict(os.environ, WINEDEBUG="-all")
    ours_exe = os.path.join(programs.win32, "BxUpdate.exe")
    puts_exe = os.path.join(programs.win32, "two_puts_kernel32.exe")
    for name, sections in (settings.sizes[0][:2], ("2 MiB", BIG_SECTIONS)):
        files = Files(programs, name + " wine", sections, carrier_code)
        size = human_bytes(len(files.before))

        def written_by(argv):
            def run():
                put_in_place(files.settings, files.before)
                elapsed = timed(argv, env)
                if not holds_update(files.settings, carrier_code, OPTION_TEXT):
                    raise RuntimeError("%s does not hold the update after %s" %
                                       (files.settings, os.path.basename(argv[1])))
                return elapsed
            return run

        log("command line under Wine: an update that writes, %s, against Kernel32's two puts, "
            "%d rounds" % (name, settings.cli_pairs))
        times = rounds(settings.cli_pairs, {
            "ours": written_by(loader + [ours_exe, "--settings", windows_path(files.settings),
                                         "--carrier", windows_path(carrier)]),
            "kernel32": written_by(loader + [puts_exe, windows_path(files.settings), carrier_code,
                                             OPTION_TEXT]),
        })
        table.row("BxUpdate.exe --settings under Wine (%s, %s), an update that writes Code and "
                  "OPT, against a Kernel32 program making the two puts: start to exit, median of "
                  "%d" % (name, size, settings.cli_pairs),
                  human_time(statistics.median(times["ours"])),
                  "Kernel32's two puts " + human_time(statistics.median(times["kernel32"])),
                  statistics.median(o / k for o, k in zip(times["ours"], times["kernel32"])),
                  "≤ 2×", 2.0)


def where_time_goes(settings, programs, table, sandbox):
    """Where one update that writes spends its time, on 1 KiB: what the update and its decoder's
    host did when (strace -f -ttt), the time in each call (strace -c -f), and, with perf, its CPU
    time by library; under Wine what BxUpdate.exe and its host loaded when (Wine's own trace)."""
    carrier = os.path.join(sandbox, "drive_a", "CODE.INI")
    carrier_code = code_of(programs, OPTION_TEXT)
    bxupdate = os.path.join(sandbox, "app", "bxupdate")
    env = no_display()
    files = Files(programs, "1 KiB profile", settings.sizes[0][1], carrier_code)
    argv = [bxupdate, "--settings", files.settings, "--carrier", carrier]
    lines = []
    if shutil.which("strace"):
        log("command line: where one update spends its time (strace)")
        trace = os.path.join(programs.work, "cli", "timeline.txt")
        put_in_place(files.settings, files.before)
        subprocess.run(["strace", "-f", "-qq", "-ttt", "-y", "-o", trace, "-e",
                        "trace=execve,clone,clone3,openat,fsync,fdatasync,rename,renameat,"
                        "renameat2,exit_group", "--"] + argv, env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        files.check_written()
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines += timeline(f.read(), files, carrier)
        put_in_place(files.settings, files.before)
        summary_file = os.path.join(programs.work, "cli", "summary.txt")
        subprocess.run(["strace", "-f", "-qq", "-c", "-S", "time", "-o", summary_file, "--"] +
                       argv, env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files.check_written()
        with open(summary_file, encoding="utf-8", errors="replace") as f:
            # The table only: strace may add a line for a process it lost track of.
            calls = [line.rstrip() for line in f
                     if re.match(r"^\s*(% time|-+ |\d+\.\d+ )", line)]
        lines += ["", "system calls of the update and its host (strace -c -f), by time:"]
        lines += ["  " + line for line in calls[:12]] + (["  " + calls[-1]] if calls else [])
        os.remove(trace)
        os.remove(summary_file)
    if shutil.which("perf"):
        log("command line: one update's CPU time by library (perf)")
        record = os.path.join(programs.work, "perf.cli.data")
        put_in_place(files.settings, files.before)
        status, _, err = run_quiet(["perf", "record", "-q", "-F", "20000", "-o", record, "--"] +
                                   argv, env)
        files.check_written()
        if status == 0:
            report = subprocess.run(["perf", "report", "-i", record, "--stdio", "--sort",
                                     "comm,dso", "-n", "--percent-limit", "2"],
                                    capture_output=True, text=True).stdout
            total = re.search(r"^# Samples: (\d+)", report, re.M)
            lines += ["", "CPU samples of the update and its host by process and library "
                      "(perf, 20 a millisecond): %s" % (total.group(1) if total else "?")]
            lines += ["  " + re.sub(r"\s+", " ", line).strip() for line in report.splitlines()
                      if re.match(r"^\s+\d+\.\d+%", line)][:12]
            os.remove(record)
        else:
            lines += ["", "perf record failed: " + err]
    table.profiles["bxupdate --settings, one update that writes on 1 KiB"] = lines
    if programs.win32 and os.path.exists(programs.exe("two_puts_kernel32.exe")):
        table.profiles["BxUpdate.exe --settings under Wine, one update that writes on 1 KiB"] = (
            wine_timeline(programs, files, carrier, carrier_code))


def run_quiet(argv, env):
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    return done.returncode, "", done.stderr.strip()


def timeline(trace, files, carrier):
    """The events of an `strace -f -ttt -y` trace of the update, in ms after its start: programs
    started and ended, the carrier, the settings file and the decoder opened, flushes, renames."""
    first = None
    pids = {}
    lines = ["what the update (and its host) did when, ms after its start (strace -f -ttt; "
             "strace slows every call it traces):"]
    for line in trace.splitlines():
        # A call that another process's interrupted ends as "<... clone3 resumed>) = PID".
        line = re.sub(r"<\.\.\. (\w+) resumed>", r"\1(", line)
        m = re.match(r"^(\d+)\s+(\d+\.\d+) (\w+)\((.*)$", line)
        if not m:
            continue
        pid, at, call, rest = m.group(1), float(m.group(2)), m.group(3), m.group(4)
        first = at if first is None else first
        what = None
        child = re.search(r"\) = (\d+)$", rest)
        if call.startswith("clone") and child:
            pids.setdefault(child.group(1), pids.get(pid, "pid " + pid))
        program = re.match(r'"([^"]*)"', rest)
        if call == "execve" and program and "= -1" not in rest:
            name = os.path.basename(program.group(1))
            pids[pid] = name
            what = "%s starts" % name
        elif call == "openat" and "= -1" not in rest:
            # What was opened, by the name that -y gives its descriptor.
            target = re.search(r"= \d+<([^>]*)>", rest)
            target = target.group(1) if target else ""
            if target == carrier:
                what = "reads the carrier"
            elif target == files.settings:
                what = "opens the settings file"
            elif "Varnok" in target:
                what = "loads the decoder"
            elif os.path.dirname(target) == files.folder and "O_CREAT" in rest:
                what = "makes the temporary"
        elif call in ("fsync", "fdatasync"):
            what = call
        elif call.startswith("rename"):
            what = "renames the temporary over the settings file"
        elif call == "exit_group":
            what = "ends"
        if what:
            lines.append("  %7.2f ms  %-22s %s" % ((at - first) * 1000,
                                                   pids.get(pid, "pid " + pid), what))
    return lines


def wine_timeline(programs, files, carrier, carrier_code):
    """What BxUpdate.exe and its host, and the Kernel32 program making the same two puts, loaded
    when under Wine, in ms after the first traced event (Wine's +timestamp,+loaddll)."""
    log("command line under Wine: what one update loads when (Wine's trace)")
    env = dict(os.environ, WINEDEBUG="+timestamp,+loaddll,+process")
    lines = []
    for argv in ([programs.exe("BxUpdate.exe"), "--settings", windows_path(files.settings),
                  "--carrier", windows_path(carrier)],
                 [programs.exe("two_puts_kernel32.exe"), windows_path(files.settings),
                  carrier_code, OPTION_TEXT]):
        put_in_place(files.settings, files.before)
        start = time.perf_counter_ns()
        done = subprocess.run(wine_command() + argv, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter_ns() - start
        if done.returncode != 0 or not holds_update(files.settings, carrier_code, OPTION_TEXT):
            raise RuntimeError("%s under Wine's trace failed (exit %d)" %
                               (os.path.basename(argv[0]), done.returncode))
        lines.append("%s (start to exit %s, traced):" % (os.path.basename(argv[0]),
                                                         human_time(elapsed)))
        first = None
        programs_of = {}  # Wine's thread id -> the program it runs
        for line in done.stderr.decode(errors="replace").splitlines():
            m = re.match(r"^(\d+\.\d+):([0-9a-f]+):trace:(\w+):(\w+) (.*)$", line)
            if not m:
                continue
            at = float(m.group(1))
            if first is None:
                # From the program's own start: a prefix that Wine brings up to date first
                # (wineboot and its services) is not the program's time.
                if not (m.group(3) == "loaddll" and os.path.basename(argv[0]).lower() in
                        m.group(5).lower()):
                    continue
                first = at
            what = None
            if m.group(3) == "loaddll" and "Loaded" in m.group(5):
                name = re.search(r'\\([^\\"]+)"', m.group(5))
                what = "loaded " + (name.group(1) if name else m.group(5))
            elif m.group(4) == "NtCreateUserProcess" and " image " in m.group(5):
                image = re.search(r'image L"([^"]*)"', m.group(5))
                what = "starts " + (image.group(1).split("\\")[-1] if image else "a process")
            if what and what.startswith("loaded ") and what.lower().endswith(".exe"):
                programs_of[m.group(2)] = what[len("loaded "):]
            if what:
                lines.append("  %6.1f ms  %-22s %s" % ((at - first) * 1000, programs_of.get(
                    m.group(2), "thread " + m.group(2)), what))
    return lines
