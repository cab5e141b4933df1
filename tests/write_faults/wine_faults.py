#!/usr/bin/python3
"""Faults during writes of the Windows build under Wine that are no rows of the write contract's
table (contract.py, which write_contract.py runs through the put probe on both builds): the whole
program killed during its update, two updates at the same moment, the program on a full disk,
with a failed disk call and on files that are no regular files, and what only Windows has: a file
held open by another program, a name that IniFileMapping sends to the registry, the modes of the
file and its temporaries, and Unix links on the way. Each case counts runs and damaged files,
prints its figures, and fails when a file was damaged or a run ended wrongly.

  wine_faults.py --probe PUT_PROBE [--program BXUPDATE --decoder DLL] [--inject LIB] CASE...

PUT_PROBE is put_probe.exe (one put; put_probe_kernel32.exe runs the same attacks against
Kernel32, with --measure: figures only, no case fails). BXUPDATE and DLL (a decoder that gives the
code as the option text) are for the cases that run the program; LIB is fault_inject.c built for
Linux at the programs' word size, which Wine's own file calls go through. Cases: program_kills,
program_writers (also --gated-decoder DLL: the gated test decoder), program_faults, sharing,
mapping, modes, links.

Every run gets a fresh Wine prefix (32-bit, or as --arch says) in a temporary folder, and its
files are on drive T:, a private tmpfs where this process may mount one (root), else a temporary
folder; the full disk needs the tmpfs and is skipped without it. Needs wine,
wine32 (wine64 for --arch win64) and Python 3.9 or later.
"""

import argparse
import errno
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
import file_output  # noqa: E402
from fault_files import (Ended, Skip, Watch, difference, kill_after_opening,  # noqa: E402
                         kill_delay, mount_tmpfs, read, settings_text, unmount, watch_run)
from wine import LOADER_32, LOADER_64, WinePrefix, wine  # noqa: E402


def host_beside(program):
    """The decoder's host that the build makes beside PROGRAM, which starts it from its folder."""
    return Path(program).with_name("BxUpdateHost.exe")


SKIPPED = 77
PAGE = 4096
KILL_FILE = (1 << 20) - 100  # ~1 MiB, not on a page boundary (see contract.py)
KILLS = 200
FAILED_LABEL = "Update nicht m\xf6glich - Update failed"
COMPLETED_LABEL = "Option Update completed!"
CARRIER = b"[Driver]\r\nCode=K7,ver=203,opt=1\r\n"
ERROR_SHARING_VIOLATION = 32
RUN_TIMEOUT = 60


class CaseFailed(Exception):
    pass


# --- the world of one case

class World:
    """A fresh prefix, drive T: (a private tmpfs of 256 MiB, or a temporary folder), and the
    programs under test copied onto it."""

    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="wine_faults."))
        self.disk = self.work / "disk"
        self.mounts = []
        why = mount_tmpfs(self.disk, 256 << 20)
        if why:
            self.disk.mkdir()
            self.what = f"a temporary folder ({why})"
        else:
            self.mounts.append(self.disk)
            self.what = "a private tmpfs"
        self.prefix = WinePrefix.make(self.work / "prefix", arch=args.arch)
        self._other = None
        self.map_drive("t", self.disk)
        self.prefix.serve(linger=60)
        self.app = self.disk / "app"
        self.app.mkdir()
        shutil.copy2(args.probe, self.app / "put_probe.exe")
        if args.program:
            shutil.copy2(args.program, self.app / "BxUpdate.exe")
            shutil.copy2(host_beside(args.program), self.app / "BxUpdateHost.exe")
            shutil.copy2(args.decoder, self.app / "Varnok.dll")
            (self.disk / "carrier").mkdir()
            (self.disk / "carrier" / "CODE.INI").write_bytes(CARRIER)

    def map_drive(self, letter, folder):
        link = self.prefix.path / "dosdevices" / f"{letter}:"
        if os.path.lexists(link):
            link.unlink()
        link.symlink_to(folder)

    def close(self):
        if self._other is not None:
            self._other.clean()
        self.prefix.clean()
        for folder in reversed(self.mounts):
            unmount(folder)
        shutil.rmtree(self.work, ignore_errors=True)

    def other_prefix(self):
        """A second prefix, with a server of its own, whose drive T: is the same folder."""
        if self._other is None:
            self._other = WinePrefix.make(self.work / "prefix2", arch=self.args.arch)
            link = self._other.path / "dosdevices" / "t:"
            link.unlink(missing_ok=True)
            link.symlink_to(self.disk)
            self._other.serve(linger=60)
        return self._other

    def start(self, argv, env=None, prefix=None):
        """Starts the Windows program ARGV[0] with ARGV[1:], the variables ENV added to ours, in
        PREFIX (default: the world's own), its output in files (file_output)."""
        environment = (prefix or self.prefix).env(dict(os.environ, **(env or {})))
        # With a library preloaded, Wine's loader of the programs' word size is started itself,
        # not through the shell script that picks it (a loader of the other size would refuse
        # the library).
        if env and "LD_PRELOAD" in env:
            loader = [LOADER_64 if self.args.arch == "win64" else LOADER_32]
        else:
            loader = wine()
        return file_output.start([*loader, *argv], cwd=self.disk, env=environment)

    @staticmethod
    def finish(process, timeout=RUN_TIMEOUT):
        try:
            done = file_output.finish(process, timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailed(f"{process.args} still ran after {timeout} s") from None
        return Ended(done.returncode, done.stdout, done.stderr)

    def put_argv(self, key, value, file, gate=None):
        probe = r"T:\app\put_probe.exe"
        return [probe, *(["--wait-for", gate] if gate else []), "Driver", key, value, file]

    def put(self, key, value, file, env=None):
        return self.finish(self.start(self.put_argv(key, value, file), env))

    def program_argv(self, settings):
        return [r"T:\app\BxUpdate.exe", "--settings", settings, "--carrier", r"T:\carrier\CODE.INI"]

    def run_program(self, settings, env=None):
        return self.finish(self.start(self.program_argv(settings), env))


class Place:
    """DrvK7.ini in a folder of its own on a drive of the world; in place: the file has a second
    link beside it, so that a put rewrites it where it is."""

    def __init__(self, world, in_place=False, drive="t", root=None, name="DrvK7.ini"):
        self.world = world
        self.in_place = in_place
        self.folder = (root or world.disk) / "settings"
        self.folder.mkdir(parents=True, exist_ok=True)
        self.file = self.folder / name
        self.windows = f"{drive.upper()}:\\settings\\{name}"
        self.link = self.folder / (name + ".link")
        self.own = {self.file.name, self.link.name}

    def reset(self, text):
        """The file holds TEXT again (None: no file); in place, through its own inode."""
        if text is None:
            self.file.unlink(missing_ok=True)
            self.link.unlink(missing_ok=True)
            return
        with open(self.file, "r+b" if self.file.exists() else "wb") as f:
            f.write(text)
            f.truncate()
        if self.in_place and not self.link.exists():
            os.link(self.file, self.link)

    def leftovers(self):
        return sorted(p.name for p in self.folder.iterdir() if p.name not in self.own)

    def remove_leftovers(self):
        for name in self.leftovers():
            (self.folder / name).unlink()

    def learn(self, run, old, check_path=True):
        """Runs RUN (a function that starts a run and gives its Ended) on OLD and gives the text it
        leaves, after checking that it took this place's path (unless not CHECK_PATH)."""
        self.reset(old)
        inode = self.file.stat().st_ino if old is not None else None
        ended = run()
        if ended.code != 0:
            raise CaseFailed(f"a run without faults {ended.name}: {ended.stdout!r} {ended.stderr!r}")
        if check_path and inode is not None and (self.file.stat().st_ino == inode) != self.in_place:
            raise CaseFailed("the put was to " + ("write the file in place" if self.in_place else
                                                  "replace the file"))
        self.own |= set(self.leftovers())
        return read(self.file)


@dataclass
class Tally:
    """Runs of one series and what they left."""
    runs: int = 0
    killed: int = 0
    damaged: int = 0
    outcomes: dict = field(default_factory=dict)  # which whole text the file held, counted
    left_behind: int = 0
    most_left: int = 0
    removed_by_next: int = 0
    aged: int = 0
    problems: list = field(default_factory=list)

    def check(self, place, texts, ended, what, next_put=None):
        """TEXTS: the whole texts the file may hold, by name."""
        self.runs += 1
        self.killed += 1 if ended.killed else 0
        now = read(place.file)
        held = next((name for name, text in texts.items() if now == text), None)
        if held is None:
            self.damaged += 1
            self.problems.append(f"{what}: the file is none of {', '.join(texts)}; against the "
                                 f"first: {difference(now, next(iter(texts.values())))}")
        else:
            self.outcomes[held] = self.outcomes.get(held, 0) + 1
        left = place.leftovers()
        self.most_left = max(self.most_left, len(left))
        if len(left) > 1:
            self.problems.append(f"{what}: temporary files left: {left}")
        if left:
            self.left_behind += 1
            if next_put is not None and self.aged < 5:
                # The next put removes a leftover whose writer is gone, whatever its age.
                self.aged += 1
                next_put()
                if not place.leftovers():
                    self.removed_by_next += 1
                else:
                    self.problems.append(f"{what}: the next put kept {place.leftovers()}")
            place.remove_leftovers()

    def summary(self):
        held = ", ".join(f"{name} {count}" for name, count in self.outcomes.items())
        return (f"{self.runs} runs, {self.killed} killed; files damaged: {self.damaged}; "
                f"whole files: {held}; runs that left a temporary: {self.left_behind} (at most "
                f"{self.most_left} at once), removed by the next put: {self.removed_by_next} of "
                f"{self.aged}")


def report(name, figures, problems, measure):
    print(f"{name}: {figures}", flush=True)
    for problem in problems[:20]:
        print(f"  {problem}", file=sys.stderr)
    if problems and not measure:
        raise CaseFailed(f"{name}: {len(problems)} problems")


# --- the cases

def timed_series(world, place, argv, old, texts, kills, measure, name):
    """Kills after delays spread evenly over a run's part from the settings file's first opening
    to its last commit (its last rename into place, or its last closing after a write), and a
    fifth past it. ARGV starts one run."""
    watch = Watch(place.folder)
    try:
        spans = []
        ends = []
        for i in range(6):
            place.reset(old)
            watch.drain()
            process = world.start(argv)
            opened, committed, ended_at = watch_run(watch, place.file.name, process)
            ended = world.finish(process)
            if ended.code != 0 or opened is None or committed is None:
                raise CaseFailed(f"{name}: a run without a kill {ended.name} (opened {opened}, "
                                 f"committed {committed}): {ended.stderr!r}")
            if i > 0:
                ends.append(ended_at - opened)
                # Seen in one reading (a busy machine), the two give no span.
                if committed > opened:
                    spans.append(committed - opened)
        # Failing that, to the run's end, which comes soon after.
        span = timed = statistics.median(spans if len(spans) >= 3 else ends)
        tally = Tally()

        def next_put():
            world.put("Code", "K7-0000", place.windows)
            place.reset(old)

        for run in range(5 * kills):
            if tally.killed >= kills:
                break
            delay = kill_delay(span, run)
            place.reset(old)
            watch.drain()
            process = world.start(argv)
            kill_after_opening(watch, place.file.name, process, delay)
            ended = world.finish(process)
            if not ended.killed:
                # The put was done before its kill: the machine is quieter than when the put was
                # timed, so the kills are spread over a shorter span from here on.
                span *= 0.95
            tally.check(place, texts, ended, f"killed after {delay * 1e3:.2f} ms", next_put)
        report(name, f"{len(old) // 1024} KiB on {world.what}, put {timed * 1e3:.1f} ms: "
               + tally.summary(), tally.problems
               + ([] if tally.killed >= kills else [f"only {tally.killed} kills landed"]),
               measure)
    finally:
        watch.close()


def case_program_kills(world, args):
    """Kills spread over the program's update: Code and OPT go in one put, so the file holds the
    old text or the new one, never the new Code with the old OPT."""
    need_program(args)
    place = Place(world)
    old = settings_text(KILL_FILE, "K7-0001")
    argv = world.program_argv(place.windows)
    new = place.learn(lambda: world.finish(world.start(argv)), old, not args.measure)
    timed_series(world, place, argv, old, {"old": old, "new": new}, args.kills, args.measure,
                 "kills spread over the program's update")


def driver_keys(text):
    """Code and OPT of the section [Driver] of TEXT (None for a missing key)."""
    found = {}
    section = None
    for line in (text or b"").split(b"\r\n"):
        if line.startswith(b"["):
            section = line.strip(b"[]")
        elif section == b"Driver" and b"=" in line:
            key, _, value = line.partition(b"=")
            found.setdefault(key.strip(), value.strip())
    return found.get(b"Code"), found.get(b"OPT")


def case_program_writers(world, args):
    """Two updates of one settings file at the same moment, with carriers of different option
    texts, round after round: both runs' decoders wait at a gate just before the write (the gated
    test decoder, whose option text is the code), so that their writes meet. The file must end
    with one carrier's Code and OPT, of a run that completed; a run that finds the other's values
    on reading back fails, saying so."""
    need_program(args)
    if not args.gated_decoder:
        raise CaseFailed("this case needs the gated test decoder: --gated-decoder")
    app = world.disk / "gated"
    app.mkdir()
    shutil.copy2(args.program, app / "BxUpdate.exe")
    shutil.copy2(host_beside(args.program), app / "BxUpdateHost.exe")
    shutil.copy2(args.gated_decoder, app / "Varnok.dll")
    texts = [b"K7,ver=203,opt=A", b"K7,ver=203,opt=BBBBBBBBBBBB"]
    carriers = []
    for i, text in enumerate(texts):
        (world.disk / "carrier" / f"{i}.INI").write_bytes(b"[Driver]\r\nCode=" + text + b"\r\n")
        carriers.append(f"T:\\carrier\\{i}.INI")
    gates = world.disk / "gates"
    gates.mkdir()
    place = Place(world)
    old = settings_text(1024, "K7-0001")
    rounds = 100 * args.rounds_scale
    mixed = both = one_failed = again = 0
    problems = []
    for round_ in range(rounds):
        for _ in range(3):
            place.reset(old)
            for leftover in gates.iterdir():
                leftover.unlink()
            env = {"BX_DECODER_GATE": "T:\\gates\\gate"}
            processes = [world.start([r"T:\gated\BxUpdate.exe", "--settings", place.windows,
                                      "--carrier", carrier], env) for carrier in carriers]
            end = time.monotonic() + RUN_TIMEOUT
            while (len(list(gates.glob("gate.ready.*"))) < 2 and time.monotonic() < end
                   and all(p.poll() is None for p in processes)):
                time.sleep(0.005)
            (gates / "gate.open").write_bytes(b"")
            ended = [world.finish(p) for p in processes]
            # A round in which Wine did not start one of the runs is no meeting of two: again.
            if not any(e.unstarted for e in ended):
                break
            again += 1
        if len(list(gates.glob("gate.ready.*"))) < 2:
            problems.append(f"round {round_}: the runs did not both reach the gate: "
                            f"{[e.name for e in ended]} {[e.stderr[-200:] for e in ended]}")
        code, opt = driver_keys(read(place.file))
        completed = [e.code == 0 for e in ended]
        holder = next((i for i, text in enumerate(texts) if (code, opt) == (text, text)), None)
        if holder is None:
            mixed += 1
            problems.append(f"round {round_}: Code {code!r} with OPT {opt!r}")
            continue
        if not completed[holder]:
            problems.append(f"round {round_}: the file holds the update of a run that "
                            f"{ended[holder].name}: {ended[holder].stderr!r}")
        for e, done in zip(ended, completed):
            if not done and b"reads back as another value" not in e.stderr:
                problems.append(f"round {round_}: a run {e.name}: {e.stderr!r}")
        both += 1 if all(completed) else 0
        one_failed += 1 if completed[0] != completed[1] else 0
        if place.leftovers():
            problems.append(f"round {round_}: left {place.leftovers()}")
            place.remove_leftovers()
    report("two updates at once", f"{rounds} rounds: mixed pairs {mixed}; both completed {both}; "
           f"one found the other's values on reading back (and failed) {one_failed}; rounds run "
           f"again because Wine did not start a run {again}", problems, args.measure)


def fill_leaving(filler, free_pages):
    """Fills the tmpfs that holds FILLER until FREE_PAGES pages are left; the pages it reports
    free then."""
    chunk = b"f" * (64 * 1024)
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        size = 0
        while True:
            try:
                written = os.write(fd, chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
            if written <= 0:
                break
            size += written
        os.ftruncate(fd, max(0, size - free_pages * PAGE))
    finally:
        os.close(fd)
    st = os.statvfs(filler.parent)
    return st.f_bavail * st.f_frsize // PAGE


def fault_env(args, folder, at, action, log):
    return {"LD_PRELOAD": str(args.inject), "BX_FAULT_AT": str(at), "BX_FAULT_ACTION": action,
            "BX_FAULT_LOG": str(log), "BX_FAULT_PATH": str(folder)}


def case_program_faults(world, args):
    """The program on a full disk (a tmpfs of 64 pages as drive U:, filled), with its first disk
    write failed (EIO, through the interposed library), and on a FIFO and a link to /dev/null:
    each run fails with the failure label and leaves the file, or the special file, as it was.
    (The puts under the same faults are rows of the write contract's table, contract.py.)"""
    need_program(args)
    problems = []
    lines = []
    old = settings_text(3 * PAGE - 10, "K7-0001")

    def check(what, ended, file, unchanged):
        label = ended.stdout.decode("cp1252", "replace").strip()
        lines.append(f"the program {what}: exit status {ended.code}, {label!r}, the file "
                     + ("as it was" if unchanged() else "changed"))
        if ended.code != 1 or label != FAILED_LABEL or not unchanged():
            problems.append(f"the program {what}: {ended.code} {label!r} {ended.stderr!r}")

    disk = world.work / "small"
    why = mount_tmpfs(disk, 64 * PAGE)
    if why:
        lines.append(f"the program on a full disk: skipped ({why})")
    else:
        world.mounts.append(disk)
        world.map_drive("u", disk)
        place = Place(world, drive="u", root=disk)
        place.reset(old)
        fill_leaving(disk / "filler", 0)
        ended = world.run_program(place.windows)
        (disk / "filler").unlink()
        check("on a full disk", ended, place.file, lambda: read(place.file) == old)
    if args.inject:
        place = Place(world, root=world.disk / "program")
        place.windows = f"T:\\program\\settings\\{place.file.name}"
        place.reset(old)
        log = world.work / "calls.log"
        log.write_bytes(b"")
        ended = world.run_program(place.windows, fault_env(args, place.folder, 1, "EIO", log))
        check("with its first disk write failed (EIO)", ended, place.file,
              lambda: read(place.file) == old)
    else:
        lines.append("the program with a failed write: skipped (no fault library, --inject)")
    settings = world.disk / "settings"
    settings.mkdir(exist_ok=True)
    for what, make, kept in (("on a FIFO", os.mkfifo, Path.is_fifo),
                             ("on a link to /dev/null", lambda p: p.symlink_to("/dev/null"),
                              Path.is_symlink)):
        file = settings / "DrvK7.ini"
        make(file)
        ended = world.run_program(r"T:\settings\DrvK7.ini")
        check(what, ended, file, lambda: kept(file))
        file.unlink()
    report("the program under faults", "\n  " + "\n  ".join(lines), problems, args.measure)


def case_sharing(world, args):
    """A file that another program holds open without sharing writes: the put fails with
    ERROR_SHARING_VIOLATION, as Kernel32's, and the file keeps every byte."""
    place = Place(world)
    old = settings_text(3 * PAGE - 10, "K7-0001")
    place.reset(old)
    holder = world.start([r"T:\app\put_probe.exe", "--hold", "20000", place.windows])
    try:
        end = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < end:
            if b"held" in file_output.output_so_far(holder) or holder.poll() is not None:
                break
            time.sleep(0.05)
        ended = world.put("Code", "K7-0042", place.windows)
        runs = [("the put", ended)]
        if args.program:
            runs.append(("the program", world.run_program(place.windows)))
    finally:
        holder.kill()
        world.finish(holder)
    problems = []
    lines = []
    for what, done in runs:
        text = done.stderr.decode("cp1252", "replace").strip()
        lines.append(f"{what}: exit status {done.code}; {text}")
        if done.code != 1:
            problems.append(f"{what} {done.name} while another program held the file")
    if runs[0][1].stderr.strip() != f"error {ERROR_SHARING_VIOLATION}".encode():
        problems.append(f"the put gave {runs[0][1].stderr!r}, not ERROR_SHARING_VIOLATION")
    if read(place.file) != old:
        problems.append("the file changed: " + difference(read(place.file), old))
    if place.leftovers():
        problems.append(f"left {place.leftovers()}")
    report("held without write sharing", "\n  " + "\n  ".join(lines), problems, args.measure)


MAPPING = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\IniFileMapping"


def reg(world, *args):
    return world.prefix.run(["reg", *args], timeout=RUN_TIMEOUT)


def case_mapping(world, args):
    """A name that IniFileMapping maps goes to Kernel32: a mapped section's keys land in the
    registry and the file is not made; under a "*" mapping (which Wine's Kernel32 does not map)
    the file is written as Kernel32 writes it, blank lines dropped."""
    problems = []
    lines = []
    reg(world, "add", MAPPING + r"\DrvMapped.ini", "/v", "Driver", "/d",
        r"USR:Software\BxUpdateFaults", "/f")
    place = Place(world, name="DrvMapped.ini")
    ended = world.put("Code", "K7-0042", place.windows)
    query = reg(world, "query", r"HKCU\Software\BxUpdateFaults", "/v", "Code")
    in_registry = b"K7-0042" in query.stdout
    lines.append(f"a mapped name: the put {ended.name}; Code in the registry: {in_registry}; the "
                 f"file " + ("made" if place.file.exists() else "not made"))
    if ended.code != 0 or not in_registry or place.file.exists():
        problems.append(f"a mapped name: {ended.name} {ended.stderr!r}, registry "
                        f"{query.stdout!r}, file made: {place.file.exists()}")
    if args.program:
        # The program on a mapped name: Code and OPT one by one through Kernel32 into the
        # registry, read back from there; a second run finds them there and writes nothing.
        reg(world, "add", MAPPING + r"\DrvK7.ini", "/v", "Driver", "/d",
            r"USR:Software\BxUpdateProgram", "/f")
        mapped = Place(world, name="DrvK7.ini")
        runs = [world.run_program(mapped.windows) for _ in range(2)]
        query = reg(world, "query", r"HKCU\Software\BxUpdateProgram")
        stored = b"K7,ver=203,opt=1" in query.stdout and b"OPT" in query.stdout
        notes = [r.stderr.decode("cp1252", "replace").strip() for r in runs]
        lines.append(f"the program on a mapped name: exit status {runs[0].code}, then "
                     f"{runs[1].code} ({notes[1]!r}); Code and OPT in the registry: {stored}; "
                     f"the file " + ("made" if mapped.file.exists() else "not made"))
        if ([r.code for r in runs] != [0, 0] or not stored or mapped.file.exists()
                or "already holds this option update" not in notes[1]):
            problems.append(f"the program on a mapped name: {[r.code for r in runs]} {notes}, "
                            f"registry {query.stdout!r}, file made: {mapped.file.exists()}")
    reg(world, "add", MAPPING + r"\*", "/f")
    other = Place(world, name="DrvOther.ini")
    blank = b"[Driver]\r\n\r\nCode=K7-0001\r\n\r\n[Port]\r\nKey=1\r\n"
    other.reset(blank)
    ended = world.put("Code", "K7-0042", other.windows)
    now = read(other.file)
    kernel32 = now == b"[Driver]\r\nCode=K7-0042\r\n[Port]\r\nKey=1\r\n"
    lines.append(f"under \"*\": the put {ended.name}; the file as Kernel32 writes it: {kernel32}")
    if ended.code != 0 or not kernel32:
        problems.append(f"under \"*\": {ended.name}, the file {now!r}")
    report("IniFileMapping", "\n  " + "\n  ".join(lines), problems, args.measure)


# Runs as another user: opens every temporary of the settings file that appears in FOLDER and
# reads each again and again while it is there, until STOP exists; prints how many temporaries it
# saw, how many it could open, and how many it read MARK in.
WATCHER = r"""
import os, sys
folder, stop, mark = sys.argv[1], sys.argv[2], sys.argv[3].encode()
opened, seen, read = {}, set(), set()
while not os.path.exists(stop):
    for name in os.listdir(folder):
        if ".bxupdate-" in name and name not in seen:
            seen.add(name)
            try:
                opened[name] = os.open(os.path.join(folder, name), os.O_RDONLY)
            except OSError:
                pass
    for name, fd in list(opened.items()):
        if mark in os.pread(fd, 1 << 16, 0):
            read.add(name)
            os.close(fd)
            del opened[name]
print(len(seen), len(opened) + len(read), len(read))
"""
WATCHED_UPDATES = 20


def python_for_others():
    """A Python that another user may run: the system's, where ours is in a private place."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def mode_of(path):
    return path.stat().st_mode & 0o7777


def case_modes(world, args):
    """A 0600, 0640 or 0644 settings file keeps its mode across a put and an update of the
    program, and another user (nobody) who opens every temporary in the folder while updates run
    reads the new text in none of a 0600 or 0640 file's (figures: temporaries seen, opened, read;
    one opened empty is one made to learn what security Wine gives a new file, and removed)."""
    problems = []
    lines = []
    old = settings_text(2 * PAGE + 100, "K7-0001")
    runs = [("the put", lambda place, n: world.put("Code", f"K7-{n:04d}", place.windows))]
    if args.program:
        runs.append(("the program", lambda place, n: world.run_program(place.windows)))
    for mode in (0o600, 0o640, 0o644):
        for what, run in runs:
            place = Place(world)
            place.reset(old)
            os.chmod(place.file, mode)
            ended = run(place, 42)
            if ended.unstarted:  # Wine did not start it: once more
                place.reset(old)
                os.chmod(place.file, mode)
                ended = run(place, 42)
            now = mode_of(place.file)
            changed = read(place.file) != old
            lines.append(f"{mode:04o} through {what}: {ended.name}, mode {now:04o} after, "
                         f"text {'changed' if changed else 'unchanged'}")
            if ended.code != 0 or now != mode or not changed:
                problems.append(f"{mode:04o} through {what}: {ended.name} {ended.stderr!r}, "
                                f"mode {now:04o}, changed {changed}")
            if place.leftovers():
                problems.append(f"{mode:04o} through {what}: left {place.leftovers()}")
            place.file.unlink()
    if os.geteuid() != 0:
        lines.append("the watcher: skipped (it runs as nobody, which needs root)")
    else:
        # nobody must reach the folder: it may list and open what its mode lets others open.
        for folder in (world.work, world.disk):
            os.chmod(folder, 0o755)
        for mode in (0o600, 0o640):
            for what, run in runs:
                place = Place(world)
                place.reset(old)
                os.chmod(place.file, mode)
                stop = world.work / "stop"
                stop.unlink(missing_ok=True)
                watcher = subprocess.Popen(
                    [python_for_others(), "-c", WATCHER, str(place.folder), str(stop), "[Driver]"],
                    user=65534, group=65534, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                failed = again = 0
                why = []
                try:
                    time.sleep(0.5)
                    for n in range(WATCHED_UPDATES):
                        place.reset(old)
                        ended = run(place, 100 + n)
                        if ended.unstarted:  # Wine did not start it: once more
                            again += 1
                            place.reset(old)
                            ended = run(place, 100 + n)
                        if ended.code != 0:
                            failed += 1
                            why.append(f"{ended.name}: {ended.stderr[-300:]!r}")
                finally:
                    stop.touch()
                    out, err = watcher.communicate(timeout=RUN_TIMEOUT)
                seen, opened, got = (int(x) for x in out.split()) if out.strip() else (-1,) * 3
                lines.append(f"the watcher on a {mode:04o} file, {WATCHED_UPDATES} updates through "
                             f"{what} ({failed} failed): {seen} temporaries seen, {opened} opened, "
                             f"{got} read with the new text; mode {mode_of(place.file):04o} after"
                             f"; again because Wine did not start a run {again}")
                if seen < 0:
                    problems.append(f"the watcher gave nothing: {err!r}")
                if got or failed or mode_of(place.file) != mode:
                    problems.append(f"the watcher on a {mode:04o} file through {what}: {opened} "
                                    f"opened, {got} read, {failed} updates failed {why}")
                place.file.unlink()
    report("modes", "\n  " + "\n  ".join(lines), problems, args.measure)


def case_links(world, args):
    """Unix links on the way to the settings file, which Wine follows without reporting them as
    reparse points on the handle it opens: a put through a folder link and through a link to the
    file itself writes the file the link leads to and leaves the link a link. (Whose the link is,
    Wine does not tell: the Windows program's link rule cannot see Unix links; figures only.)"""
    problems = []
    lines = []
    old = settings_text(2 * PAGE + 100, "K7-0001")
    real = world.disk / "real"
    real.mkdir()
    target = real / "DrvK7.ini"
    (world.disk / "via").symlink_to(real)
    (world.disk / "named").mkdir()
    (world.disk / "named" / "DrvK7.ini").symlink_to(target)
    cases = {"a folder link": (r"T:\via\DrvK7.ini", world.disk / "via"),
             "a link to the file": (r"T:\named\DrvK7.ini", world.disk / "named" / "DrvK7.ini")}
    for what, (name, link) in cases.items():
        target.write_bytes(old)
        ended = world.put("Code", "K7-0042", name)
        changed = b"Code=K7-0042" in (read(target) or b"")
        lines.append(f"through {what}: the put {ended.name}, the file it leads to "
                     f"{'changed' if changed else 'unchanged'}, the link "
                     f"{'kept' if link.is_symlink() else 'replaced'}")
        if ended.code != 0 or not changed or not link.is_symlink():
            problems.append(f"through {what}: {ended.name} {ended.stderr!r}, changed {changed}, "
                            f"link kept {link.is_symlink()}")
    if os.geteuid() == 0:
        # Another user's link to one of ours: what the Windows program does with it under Wine.
        planted = world.disk / "planted"
        planted.mkdir()
        (planted / "DrvK7.ini").symlink_to(target)
        os.lchown(planted / "DrvK7.ini", 65534, 65534)
        target.write_bytes(old)
        ended = world.put("Code", "K7-0042", r"T:\planted\DrvK7.ini")
        lines.append(f"through nobody's link to root's file: the put {ended.name}, the file "
                     f"{'changed' if read(target) != old else 'unchanged'} (Wine does not tell "
                     f"the link's owner)")
    report("links", "\n  " + "\n  ".join(lines), problems, args.measure)


CASES = {
    "program_kills": case_program_kills,
    "program_writers": case_program_writers,
    "program_faults": case_program_faults,
    "sharing": case_sharing,
    "mapping": case_mapping,
    "modes": case_modes,
    "links": case_links,
}


def need_program(args):
    if not args.program:
        raise CaseFailed("this case runs the program: name it with --program and --decoder")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--probe", type=Path, required=True)
    p.add_argument("--program", type=Path)
    p.add_argument("--decoder", type=Path)
    p.add_argument("--gated-decoder", type=Path)
    p.add_argument("--inject", type=Path)
    p.add_argument("--arch", default="win32", choices=("win32", "win64"),
                   help="the Wine prefixes' WINEARCH, as the programs under test are built")
    p.add_argument("--measure", action="store_true", help="figures only: no case fails")
    p.add_argument("--kills", type=int, default=KILLS)
    p.add_argument("--rounds-scale", type=int, default=1)
    p.add_argument("cases", nargs="+", choices=sorted(CASES))
    args = p.parse_args(argv)
    if args.inject:
        args.inject = args.inject.resolve()
    # A run that is stopped still removes its prefix and unmounts its disks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    status = 0
    for case in args.cases:
        world = World(args)
        try:
            CASES[case](world, args)
        except Skip as e:
            print(f"{case}: skipped: {e}")
            status = status or SKIPPED
        except CaseFailed as e:
            print(f"{case}: FAILED: {e}", file=sys.stderr)
            status = 1
        finally:
            world.close()
    return status if status != SKIPPED or len(args.cases) == 1 else 0


if __name__ == "__main__":
    sys.exit(main())
