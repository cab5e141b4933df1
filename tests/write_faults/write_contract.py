#!/usr/bin/python3
"""Runs rows of the write contract's table (contract.py) through the put probe: the Linux build's
put_probe natively, or the Windows build's put_probe.exe under Wine. Each row prints its figures
(runs, kills that landed, files damaged, keys lost, temporaries left, ...) and fails when the
contract did not hold.

  write_contract.py --platform linux --probe put_probe --inject fault_inject.so [--sanitized] ROW
  write_contract.py --platform windows --probe put_probe.exe --inject fault_inject_win64.so \
      --arch win64 ROW
  write_contract.py --platform linux --list        the rows that run on that platform

Both run their files on a private tmpfs where this process may mount one (root, in a mount
namespace of its own), else in a temporary folder; rows that need a disk of their own (a full
disk, an ext2 image) are skipped without root (exit status 77), as is a row whose
tool is missing (mkfs.ext2, the fault library). Under Wine every row gets a fresh prefix (a copy
of --template, made once), its files on drive T: and its small disk on U:; Wine now and then
does not start a program at all (status 1, no output): such a run is made once more and counted.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "lib"))
import contract  # noqa: E402
import file_output  # noqa: E402
from wine import LOADER_32, LOADER_64, WinePrefix, wine  # noqa: E402
from fault_files import (Ended, Skip, Watch, difference, kill_after_opening,  # noqa: E402
                         kill_delay, mount_tmpfs, private_mounts, read, settings_text, unmount,
                         watch_run)

SKIPPED = 77
RUN_TIMEOUT = 60
KILLS = 200
KILLS_SANITIZED = 50
MOST_CALLS = 500
NOBODY = 65534


class Failed(Exception):
    pass


# --- the worlds: where the probe runs

class World:
    """Scratch disk, the probe and its fault library, for one row. Subclasses say how a program
    is started and how a file is named to it."""

    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="write_contract."))
        os.chmod(self.work, 0o755)
        self.disk = self.work / "disk"
        self.mounts = []
        why = mount_tmpfs(self.disk, 512 << 20)
        if why:
            self.disk.mkdir()
            self.what = f"a temporary folder ({why})"
        else:
            self.mounts.append(self.disk)
            self.what = "a private tmpfs"
        os.chmod(self.disk, 0o755)
        self.drives = {self.disk: "T"}
        self.again = 0  # runs made once more because the program did not start

    def close(self):
        for folder in reversed(self.mounts):
            unmount(folder)
        shutil.rmtree(self.work, ignore_errors=True)

    def small_disk(self, medium, size):
        """A disk of its own of SIZE bytes: a tmpfs, or an ext2 image for medium "ext2"."""
        folder = self.work / ("small" if medium != "ext2" else "ext2")
        if medium == "ext2":
            self._mount_ext2(folder, size)
        else:
            why = mount_tmpfs(folder, size)
            if why:
                raise Skip(f"cannot mount a tmpfs here: {why}")
        self.mounts.append(folder)
        os.chmod(folder, 0o755)
        self.drives[folder] = "U"
        self.what = f"{'an ext2 image' if medium == 'ext2' else 'a tmpfs'} of {size >> 10} KiB"
        return folder

    def _mount_ext2(self, folder, size):
        why = private_mounts()
        if why:
            raise Skip(f"no ext2 image here: {why}")
        if not shutil.which("mkfs.ext2"):
            raise Skip("mkfs.ext2 is missing (e2fsprogs)")
        image = Path(f"{folder}.img")
        with open(image, "wb") as f:
            f.truncate(size)
        folder.mkdir()
        for argv in (["mkfs.ext2", "-q", "-F", "-m", "0", "-b", "1024", str(image)],
                     ["mount", "-t", "ext2", "-o", "loop", str(image), str(folder)]):
            if subprocess.run(argv, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode != 0:
                raise Skip(f"{argv[0]} failed: no loop mount of an ext2 image here")

    def fault_env(self, row, place, at=0, action="KILL", log=None):
        """The fault library's settings for one run: the row's medium and a fault at call AT."""
        env = {}
        lacking = {}
        if row.medium.startswith("no_flock:"):
            lacking["BX_FAULT_FLOCK"] = row.medium.partition(":")[2]
        elif row.medium == "no_keep_size":
            lacking["BX_FAULT_NO_KEEP_SIZE"] = "1"
        if not lacking and not at and log is None:
            return env
        if not self.args.inject:
            raise Skip("no fault library (--inject)")
        env.update(lacking, LD_PRELOAD=str(self.args.inject), BX_FAULT_AT=str(at),
                   BX_FAULT_ACTION=action, BX_FAULT_PATH=str(place.folder))
        if log is not None:
            env["BX_FAULT_LOG"] = str(log)
        return env

    def put_args(self, place, keys, gate=None):
        args = ["--wait-for", self.name(gate)] if gate else []
        args.append("Driver")
        for key, value in keys:
            args += [key, value]
        return [*args, self.name(place.file)]

    def put(self, place, keys, env=None):
        """One put of KEYS to PLACE's file, made once more where the program did not start."""
        log = (env or {}).get("BX_FAULT_LOG")
        for attempt in range(3):
            if log:
                Path(log).write_bytes(b"")
                os.chmod(log, 0o666)  # for a writer who is another user
            ended = self.finish(self.start(self.put_args(place, keys), env, place.writer))
            if not ended.unstarted or not self.flaky_starts:
                return ended
            self.again += 1
        return ended

    @staticmethod
    def finish(process, timeout=RUN_TIMEOUT):
        try:
            done = file_output.finish(process, timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"{process.args} still ran after {timeout} s") from None
        return Ended(done.returncode, done.stdout, done.stderr)

    def committed(self, place, calls, acted):
        """Whether the new text was in place before the call ACTED (an index of CALLS)."""
        return any(c[1].startswith("rename") and c[2] == "0" and len(c) > 3
                   and Path(c[3]).name == place.file.name for c in calls[:acted])

    def temporary_written(self, calls):
        """The number of the call to kill at so that a replace leaves its temporary written
        whole: the rename."""
        return next((int(c[0]) for c in calls if c[1].startswith("rename")), 0)


class LinuxWorld(World):
    flaky_starts = False

    def __init__(self, args):
        super().__init__(args)
        self.probe = Path(args.probe).resolve()

    def name(self, path):
        return str(path)

    def start(self, args, env=None, writer=None):
        environment = dict(os.environ, **(env or {}))
        if env and "LD_PRELOAD" in env:
            # A sanitized probe wants its runtime first; the preloaded library comes before it.
            environment["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "")
                                           + ":verify_asan_link_order=0")
        user = {"user": writer, "group": writer, "extra_groups": []} if writer else {}
        return file_output.start([str(self.probe), *args], cwd=self.disk, env=environment, **user)


class WineWorld(World):
    flaky_starts = True

    def __init__(self, args):
        super().__init__(args)
        self.prefixes = []
        self.prefix = self._prefix("prefix")
        self.app = self.disk / "app"
        self.app.mkdir()
        shutil.copy2(args.probe, self.app / "put_probe.exe")

    def _prefix(self, name):
        if self.args.template:
            # A copy of a prefix made once for all rows: making one takes many seconds.
            template = WinePrefix(self.args.template, self.args.arch).ready()
            subprocess.run(["cp", "-a", "--reflink=auto", str(template.path),
                            str(self.work / name)], check=True)
            prefix = WinePrefix(self.work / name, self.args.arch, headless=True, owned=True)
        else:
            prefix = WinePrefix.make(self.work / name, arch=self.args.arch)
        self.prefixes.append(prefix)
        self._map(prefix, "t", self.disk)
        prefix.serve(linger=60)
        return prefix

    @staticmethod
    def _map(prefix, letter, folder):
        link = prefix.path / "dosdevices" / f"{letter}:"
        if os.path.lexists(link):
            link.unlink()
        link.symlink_to(folder)

    def other_prefix(self):
        """A second prefix, with a server of its own, whose drive T: is the same folder."""
        if len(self.prefixes) < 2:
            self._prefix("prefix2")
        return self.prefixes[1]

    def small_disk(self, medium, size):
        folder = super().small_disk(medium, size)
        for prefix in self.prefixes:
            self._map(prefix, "u", folder)
        return folder

    def close(self):
        for prefix in self.prefixes:
            prefix.clean()
        super().close()

    def name(self, path):
        path = Path(path)
        for root, letter in self.drives.items():
            if path == root or root in path.parents:
                return f"{letter}:\\" + "\\".join(path.relative_to(root).parts)
        return str(path)  # a DOS device name, as it is

    def start(self, args, env=None, writer=None, prefix=None):
        environment = (prefix or self.prefix).env(dict(os.environ, **(env or {})))
        # With a library preloaded, Wine's loader of the programs' word size is started itself,
        # not through the script that picks one (a loader of the other size would refuse it).
        if env and "LD_PRELOAD" in env:
            loader = [LOADER_64 if self.args.arch == "win64" else LOADER_32]
        else:
            loader = wine()
        return file_output.start([*loader, r"T:\app\put_probe.exe", *args], cwd=self.disk,
                                 env=environment)

    def committed(self, place, calls, acted):
        # Wine's server renames where the library does not see it: the flush that follows the
        # temporary's own is the renamed file's.
        return (place.path != "in_place" and calls[acted][1] == "fsync"
                and any(c[1] == "fsync" for c in calls[:acted]))

    def temporary_written(self, calls):
        # The server's rename is not seen: the temporary's flush, once it is written whole.
        return next((int(c[0]) for c in calls if c[1] == "fsync"), 0)


# --- the settings file

class Place:
    """DrvK7.ini in a folder of its own, set up for the row's path: replaced; in place through a
    second link beside it; or in place in a folder that the writer may not write (as root, the
    writer is nobody, who owns the file)."""

    def __init__(self, world, path, root=None):
        self.path = path
        self.folder = (root or world.disk) / "settings"
        self.folder.mkdir(parents=True, exist_ok=True)
        self.file = self.folder / "DrvK7.ini"
        self.link = self.folder / "DrvK7.ini.link"
        self.own = {self.file.name, self.link.name}
        self.lock_file = "." + self.file.name + ".bxupdate-lock"
        self.writer = None
        if path == "in_place_folder":
            if os.geteuid() != 0:
                os.chmod(self.folder, 0o555)
            else:
                self.writer = NOBODY
                self.file.write_bytes(b"")
                os.chown(self.file, NOBODY, NOBODY)

    def reset(self, text):
        """The file holds TEXT again (None: no file); in place, through its own inode."""
        if text is None:
            self.file.unlink(missing_ok=True)
            self.link.unlink(missing_ok=True)
            return
        with open(self.file, "r+b" if self.file.exists() else "wb") as f:
            f.write(text)
            f.truncate()
        if self.path == "in_place" and not self.link.exists():
            os.link(self.file, self.link)

    def leftovers(self):
        return sorted(p.name for p in self.folder.iterdir() if p.name not in self.own)

    def age_leftovers(self):
        hour_ago = time.time() - 3600
        for name in self.leftovers():
            os.utime(self.folder / name, (hour_ago, hour_ago), follow_symlinks=False)

    def remove_leftovers(self):
        for name in self.leftovers():
            path = self.folder / name
            shutil.rmtree(path) if path.is_dir() else path.unlink()

    def close(self):
        os.chmod(self.folder, 0o755)


def old_text(row, sanitized):
    if row.path == "new":
        return None
    size = row.size
    if sanitized:
        size = min(size, {contract.KILL_FILE: contract.KILL_FILE_SANITIZED,
                          contract.LARGE_FILE: contract.LARGE_FILE_SANITIZED}.get(size, size))
    return settings_text(size, row.old_code)


def keys_of(row):
    keys = [("Code", row.new_code)]
    if row.keys == "code_and_opt":
        keys.append(("OPT", contract.OPT))
    return keys


def learn(world, row, place, old):
    """Runs the row's put without a fault on OLD and gives the text it leaves, after checking that
    it took the row's path; what else it leaves in the folder (a lock file) is the folder's own
    from then on."""
    place.reset(old)
    inode = place.file.stat().st_ino if old is not None else None
    ended = world.put(place, keys_of(row), world.fault_env(row, place))
    if ended.code != 0:
        raise Failed(f"a put without faults {ended.name}: {ended.stderr!r}")
    if (inode is not None and not world.args.measure
            and (place.file.stat().st_ino == inode) != (place.path != "replace")):
        raise Failed("the put was to " + ("replace the file" if place.path == "replace" else
                                          "write the file in place"))
    place.own |= set(place.leftovers())
    return read(place.file)


def trace(log):
    return [line.split() for line in Path(log).read_text().splitlines() if line.strip()]


class Tally:
    """Runs of one series and what they left: the file whole, temporaries, and what the next put
    did with them."""

    def __init__(self, next_puts):
        self.runs = self.killed = self.damaged = self.left_behind = self.most_left = 0
        self.next_puts_left = next_puts  # leftovers dated back and followed by a put, at most
        self.aged = self.removed_by_next = 0
        self.problems = []

    def check(self, world, row, place, old, new, ended, what):
        self.runs += 1
        self.killed += 1 if ended.killed else 0
        if ended.code not in (0, 1) and not ended.killed:
            self.problems.append(f"{what}: the put {ended.name} {ended.stderr[-200:]!r}")
        now = read(place.file)
        if now != old and now != new:
            self.damaged += 1
            self.problems.append(f"{what}: the file is neither the old nor the new one; against "
                                 f"the old: {difference(now, old)}")
        left = place.leftovers()
        # Without flock the lock file is left too; it is no temporary, but the next put must
        # remove it as well.
        temporaries = [name for name in left if name != place.lock_file]
        self.most_left = max(self.most_left, len(temporaries))
        if len(temporaries) > 1:
            self.problems.append(f"{what}: temporary files left: {temporaries}")
        if not left:
            return
        self.left_behind += 1
        if self.next_puts_left > 0:
            # The next put removes what a kill left, dated back as if long ago, and succeeds.
            self.next_puts_left -= 1
            self.aged += 1
            place.age_leftovers()
            after = world.put(place, keys_of(row), world.fault_env(row, place))
            still = place.leftovers()
            self.removed_by_next += 0 if still else 1
            if after.code != 0 or read(place.file) != new:
                self.problems.append(f"{what}: the next put {after.name}: "
                                     f"{difference(read(place.file), new)}")
            if still:
                self.problems.append(f"{what}: the next put kept {still}")
        place.remove_leftovers()

    def summary(self):
        return (f"{self.runs} runs, {self.killed} killed during the put; files damaged: "
                f"{self.damaged}; runs that left a temporary file: {self.left_behind} (at most "
                f"{self.most_left} at once); removed by the next put once an hour old: "
                f"{self.removed_by_next} of {self.aged}")


def finish_row(world, row, figures, problems):
    if world.again:
        figures += f"; runs made again because Wine did not start the probe: {world.again}"
    print(f"{row.name} on {world.what}: {figures}", flush=True)
    for problem in problems[:20]:
        print(f"  {problem}", file=sys.stderr)
    if problems and not world.args.measure:
        raise Failed(f"{len(problems)} problems")


# --- the faults

def kill_spread(world, row, args):
    """Kills after delays spread evenly over the put, from the settings file's first opening to
    its commit (its rename into place, or its last closing after a write) and a fifth past it."""
    place = Place(world, row.path)
    old = old_text(row, args.sanitized)
    new = learn(world, row, place, old)
    kills = KILLS_SANITIZED if args.sanitized else KILLS
    argv = world.put_args(place, keys_of(row))
    watch = Watch(place.folder)
    try:
        spans, ends = [], []
        for i in range(6):
            place.reset(old)
            watch.drain()
            process = world.start(argv, writer=place.writer)
            opened, committed, ended_at = watch_run(watch, place.file.name, process)
            ended = world.finish(process)
            if ended.unstarted and world.flaky_starts:
                world.again += 1
                continue
            if ended.code != 0 or opened is None:
                raise Failed(f"a put without a kill {ended.name} (opened {opened}): "
                             f"{ended.stderr!r}")
            if i > 0:
                ends.append(ended_at - opened)
                if committed is not None and committed > opened:
                    spans.append(committed - opened)
        span = timed = statistics.median(spans if len(spans) >= 3 else ends)
        tally = Tally(next_puts=5)
        for run in range(5 * kills):
            if tally.killed >= kills:
                break
            delay = kill_delay(span, run)
            place.reset(old)
            watch.drain()
            process = world.start(argv, writer=place.writer)
            kill_after_opening(watch, place.file.name, process, delay)
            ended = world.finish(process)
            if not ended.killed:
                # The put was done before its kill: the machine is quieter than when the put was
                # timed, so the kills are spread over a shorter span from here on.
                span *= 0.95
            tally.check(world, row, place, old, new, ended, f"killed after {delay * 1e3:.2f} ms")
    finally:
        watch.close()
        place.close()
    problems = tally.problems + ([] if tally.killed >= kills else
                                 [f"only {tally.killed} of {kills} kills landed during a put"])
    finish_row(world, row, f"{len(old) // 1024} KiB, put {timed * 1e3:.1f} ms: "
               + tally.summary(), problems)


def medium_root(world, row):
    return world.small_disk("ext2", 4 << 20) if row.medium == "ext2" else None


def kill_each_call(world, row, args):
    """A kill before each call that writes, flushes, grows or renames, in turn, through the fault
    library; after each, the next put (what the kill left dated back) succeeds and leaves
    nothing."""
    place = Place(world, row.path, medium_root(world, row))
    old = old_text(row, args.sanitized)
    new = learn(world, row, place, old)
    log = world.work / "calls.log"
    tally = Tally(next_puts=MOST_CALLS)
    calls_killed = []
    try:
        for at in range(1, MOST_CALLS + 1):
            place.reset(old)
            ended = world.put(place, keys_of(row), world.fault_env(row, place, at, "KILL", log))
            calls = trace(log)
            acted = next((c for c in calls if len(c) > 2 and c[2] == "KILL"), None)
            if acted is None:
                if ended.code != 0 or read(place.file) != new:
                    tally.problems.append(f"the put without a kill {ended.name}: "
                                          f"{difference(read(place.file), new)}")
                break
            calls_killed.append(acted[1])
            if not ended.killed:
                tally.problems.append(f"killed before call {at} ({acted[1]}): the put "
                                      f"{ended.name}")
            tally.check(world, row, place, old, new, ended,
                        f"killed before call {at} ({acted[1]})")
    finally:
        place.close()
    if not calls_killed:
        tally.problems.append("the fault library saw no call: the routines write some other way")
    finish_row(world, row, f"kills before each of {len(calls_killed)} calls "
               f"({' '.join(calls_killed)}): " + tally.summary(), tally.problems)


def kills_fill_disk(world, row, args):
    """Puts killed once their temporary is written whole, one after another on an 8 MiB disk:
    each later put removes the temporary of the one before, whose writer is gone, however new it
    is, so that killed puts cannot fill the disk and make every put fail."""
    disk = world.small_disk("tmpfs", 8 << 20)
    place = Place(world, row.path, disk)
    old = settings_text(row.size, row.old_code)
    new = learn(world, row, place, old)
    log = world.work / "calls.log"
    place.reset(old)
    world.put(place, keys_of(row), world.fault_env(row, place, 0, "KILL", log))
    kill_at = world.temporary_written(trace(log))
    if not kill_at:
        raise Failed(f"the put neither renamed nor flushed: {trace(log)}")
    runs, killed, most_left, problems = 12, 0, 0, []
    for run in range(runs):
        place.reset(old)
        ended = world.put(place, keys_of(row), world.fault_env(row, place, kill_at, "KILL", log))
        killed += 1 if ended.killed else 0
        if read(place.file) != old:
            problems.append(f"run {run}: {difference(read(place.file), old)}")
        most_left = max(most_left, len(place.leftovers()))
    if killed != runs:
        problems.append(f"a put failed before its kill: {runs - killed} of {runs}")
    if most_left > 1:
        problems.append(f"temporary files at most {most_left} at once")
    ended = world.put(place, keys_of(row), world.fault_env(row, place))
    if ended.code != 0 or read(place.file) != new or place.leftovers():
        problems.append(f"the next put {ended.name}, {difference(read(place.file), new)}, left "
                        f"{place.leftovers()}")
    finish_row(world, row, f"puts killed at call {kill_at}, {row.size // 1024} KiB file on an "
               f"8 MiB disk: {killed} of {runs} killed there; temporary files at most "
               f"{most_left} at once, {len(place.leftovers())} after the next put", problems)


def writers(world, row, args):
    """N writers of different keys released at the same moment, round after round: no key lost,
    every put that returned nonzero is in the file, one that returned 0 is not, nothing else is."""
    place = Place(world, row.path)
    old = old_text(row, args.sanitized)
    learn(world, code_only(row, "K7-0002"), place, old)
    base = set((old or b"[Driver]\r\n").split(b"\r\n")) - {b""}
    gate = world.disk / "gate"
    rounds = row.rounds[args.platform]
    if args.sanitized:
        rounds = max(3, rounds // 5)  # each sanitized probe takes long to start
    losing = damaged = failed = lost_keys = lost_lines = puts = 0
    problems = []
    try:
        for round_ in range(rounds):
            values = [f"round-{round_}-writer-{i}" + "+" * (5 * i) for i in range(row.writers)]
            for _ in range(3):
                place.reset(old)
                gate.unlink(missing_ok=True)
                processes = []
                for i in range(row.writers):
                    argv = world.put_args(place, [(f"Writer{i}", values[i])], gate=gate)
                    options = {}
                    if row.prefixes > 1 and i % row.prefixes:
                        options["prefix"] = world.other_prefix()
                    processes.append(world.start(argv, world.fault_env(row, place), place.writer,
                                                 **options))
                time.sleep(0.3 if world.flaky_starts else 0.02)  # all started and waiting
                gate.write_bytes(b"")
                ended_all = [world.finish(process) for process in processes]
                # A round in which Wine did not start one of the writers is no crowd: again.
                if not world.flaky_starts or not any(e.unstarted for e in ended_all):
                    break
                world.again += 1
                place.remove_leftovers()
            written = set()
            for i, ended in enumerate(ended_all):
                puts += 1
                if ended.code == 0:
                    written.add(f"Writer{i}={values[i]}".encode())
                    continue
                failed += 1
                if ended.code != 1 or row.all_succeed:
                    problems.append(f"round {round_}: writer {i} {ended.name} {ended.stderr!r}")
            want = base | written
            got = set((read(place.file) or b"").split(b"\r\n")) - {b""}
            lost, stray = want - got, got - want
            lost_keys += len(lost & written)
            lost_lines += len(lost - written)
            losing += 1 if lost else 0
            damaged += 1 if stray else 0
            if lost or stray:
                problems.append(f"round {round_}: lost {sorted(lost)[:3]}, stray "
                                f"{[s[:60] for s in sorted(stray)[:3]]}")
            if place.leftovers():
                problems.append(f"round {round_}: left {place.leftovers()}")
                place.remove_leftovers()
    finally:
        place.close()
    size = "no file before" if old is None else f"{len(old) // 1024} KiB"
    finish_row(world, row, f"{row.writers} at once"
               + (f" from {row.prefixes} prefixes" if row.prefixes > 1 else "")
               + f", {size}, {rounds} rounds: keys lost {lost_keys} of {puts - failed} put, other "
               f"lines lost {lost_lines}, rounds with a loss {losing}, files damaged {damaged}, "
               f"puts that returned 0: {failed} of {puts}", problems)


def code_only(row, code):
    """The row with only Code put, of CODE: the writers' first put."""
    return contract.Row(row.name, row.fault, path=row.path, medium=row.medium, new_code=code)


def fill_leaving(filler, free_pages):
    """Fills the disk that holds FILLER until FREE_PAGES pages are left; the pages it reports
    free then. Smaller writes once a large one no longer fits: ext2 refuses a write whole where
    it lacks a block for its map."""
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        size = 0
        piece = 64 * 1024
        while piece > 0:
            try:
                size += os.write(fd, b"f" * piece)
            except OSError:
                piece //= 4
        os.ftruncate(fd, max(0, size - free_pages * contract.PAGE))
    finally:
        os.close(fd)
    st = os.statvfs(filler.parent)
    return st.f_bavail * st.f_frsize // contract.PAGE


def full_disk(world, row, args):
    """A real full disk, filled up to 0..6 free pages: a put that fails leaves the old file, one
    that succeeds the new one, nothing is left beside it; with none free it fails, with six it
    succeeds."""
    pages = 256 if row.medium == "ext2" else 64
    disk = world.small_disk(row.medium or "tmpfs", pages * contract.PAGE)
    place = Place(world, row.path, disk)
    old = old_text(row, args.sanitized)
    new = learn(world, row, place, old)
    filler = disk / "filler"
    outcomes, problems, damaged = [], [], 0
    for free in range(7):
        filler.unlink(missing_ok=True)
        place.reset(old)
        reported = fill_leaving(filler, free)
        ended = world.put(place, keys_of(row))
        filler.unlink()
        now = read(place.file)
        outcomes.append({0: "ok", 1: "0"}.get(ended.code, "?"))
        what = f"{reported} pages free"
        if ended.code == 1 and now != old:
            damaged += 1
            problems.append(f"{what}: the put returned 0 but changed the file: "
                            f"{difference(now, old)}")
        elif ended.code == 0 and now != new:
            damaged += 1
            problems.append(f"{what}: the put returned nonzero, but the file is "
                            f"{difference(now, new)}")
        elif ended.code not in (0, 1):
            problems.append(f"{what}: the put {ended.name}")
        if free == 0 and ended.code != 1:
            problems.append(f"a put on a full disk {ended.name}")
        if free == 6 and ended.code != 0:
            problems.append(f"{what} are enough, but the put {ended.name}")
        if place.leftovers():
            problems.append(f"{what}: left {place.leftovers()}")
            place.remove_leftovers()
    place.close()
    finish_row(world, row, f"free pages 0..6 gave {' '.join(outcomes)}; files damaged: "
               f"{damaged}", problems)


WRITES = ("write", "pwrite", "writev", "pwritev", "fallocate", "posix_fallocate", "ftruncate",
          "copy_file_range", "sendfile")


def flushed_last(calls):
    """Whether a flush (fsync, fdatasync) follows the last call that changed a file's bytes or
    size: a put may only say it is done once the disk has confirmed what it wrote."""
    last = max((i for i, c in enumerate(calls)
                if c[1].removesuffix("64").removesuffix("2") in WRITES), default=-1)
    return any(c[1] in ("fsync", "fdatasync") for c in calls[last + 1:])


def failed_calls(world, row, args):
    """Each call that writes, flushes, grows or renames failed in turn: the put returns 0, and the
    file is the old one; after the rename has put the new file in place (only a flush is left),
    the change cannot be undone: the file is the new one, and the put still returns 0. The put
    without a fault flushes after its last write."""
    place = Place(world, row.path)
    old = old_text(row, args.sanitized)
    new = learn(world, row, place, old)
    log = world.work / "calls.log"
    names, problems = [], []
    damaged = after_commit = succeeded = 0
    for at in range(1, MOST_CALLS + 1):
        place.reset(old)
        ended = world.put(place, keys_of(row), world.fault_env(row, place, at, row.error, log))
        calls = trace(log)
        acted = next((i for i, c in enumerate(calls) if len(c) > 2 and c[2] == "FAULT"), None)
        now = read(place.file)
        if acted is None:
            if ended.code != 0 or now != new:
                problems.append(f"the put without a fault {ended.name}: {difference(now, new)}")
            if not flushed_last(calls):
                problems.append(f"the put returned nonzero without a flush after its last write: "
                                f"{' '.join(c[1] for c in calls)}")
            break
        name = calls[acted][1]
        names.append(name)
        what = f"call {at} ({name}) failed"
        want = old
        if world.committed(place, calls, acted):
            after_commit += 1
            want = new
            what += " after the rename"
        if ended.code == 0:
            succeeded += 1
            problems.append(f"{what}: the put returned nonzero")
        elif ended.code != 1:
            problems.append(f"{what}: the put {ended.name}")
        if now != want:
            damaged += 1
            problems.append(f"{what}: the file is {difference(now, want)}")
        if place.leftovers():
            problems.append(f"{what}: left {place.leftovers()}")
            place.remove_leftovers()
    place.close()
    if not names:
        problems.append("the fault library saw no call: the routines write some other way")
    finish_row(world, row, f"{row.error}: {len(names)} calls failed in turn ({' '.join(names)}); "
               f"puts that still returned nonzero: {succeeded}; after the rename: {after_commit}; "
               f"files damaged: {damaged}", problems)


def special_files(world, row, args):
    """Puts to files that are no regular files are refused at once, without waiting and without
    writing to them, and nothing is left beside them."""
    folder = world.disk / "special"
    folder.mkdir()
    targets = []
    for what, how in row.names:
        if how == "fifo":
            os.mkfifo(folder / "fifo.ini")
            targets.append((what, folder / "fifo.ini"))
        elif how == "null_link":
            (folder / "null.ini").symlink_to("/dev/null")
            targets.append((what, folder / "null.ini"))
        elif how.endswith(".ini"):
            targets.append((what, folder / how))
        else:
            targets.append((what, how))
    made = sorted(p.name for p in folder.iterdir())
    problems, lines = [], []
    for what, target in targets:
        started = time.monotonic()
        process = world.start(["Driver", "Code", "K7-0042", world.name(target)])
        ended = world.finish(process, timeout=20)
        took = time.monotonic() - started
        lines.append(f"{what}: {ended.name} {ended.stderr.decode(errors='replace').strip()} "
                     f"in {took:.1f} s")
        if ended.code != 1 or ended.unstarted:
            problems.append(f"{what}: the put {ended.name}, not refused")
    if (folder / "fifo.ini").exists() and not (folder / "fifo.ini").is_fifo():
        problems.append("the FIFO was replaced")
    if (folder / "null.ini").is_symlink() and os.readlink(folder / "null.ini") != "/dev/null":
        problems.append("the link to /dev/null was replaced")
    if sorted(p.name for p in folder.iterdir()) != made:
        problems.append(f"files left: {sorted(p.name for p in folder.iterdir())}")
    finish_row(world, row, "\n  " + "\n  ".join(lines), problems)


FAULTS = {"kill_spread": kill_spread, "kill_each_call": kill_each_call,
          "kills_fill_disk": kills_fill_disk, "writers": writers, "full_disk": full_disk,
          "failed_calls": failed_calls, "special_files": special_files}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--platform", choices=contract.PLATFORMS, required=True)
    p.add_argument("--probe", type=Path)
    p.add_argument("--inject", type=Path)
    p.add_argument("--arch", default="win32", choices=("win32", "win64"),
                   help="the Wine prefix's WINEARCH, as the probe is built")
    p.add_argument("--template", type=Path,
                   help="under Wine: a prefix made once (if not yet) and copied for each row")
    p.add_argument("--sanitized", action="store_true",
                   help="the probe is built with the sanitizers: smaller files, fewer kills")
    p.add_argument("--measure", action="store_true",
                   help="figures only, no row fails: for put_probe_kernel32.exe, Kernel32's puts")
    p.add_argument("--list", action="store_true", help="the rows of this platform, one a line")
    p.add_argument("rows", nargs="*")
    args = p.parse_args(argv)
    if args.list:
        print("\n".join(r.name for r in contract.ROWS if r.runs_on(args.platform)))
        return 0
    if not args.probe or not args.rows:
        p.error("name the probe and the rows")
    if args.inject:
        args.inject = args.inject.resolve()
    # A run that is stopped still removes its prefix and unmounts its disks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    status = 0
    for name in args.rows:
        row = contract.BY_NAME.get(name)
        if row is None or not row.runs_on(args.platform):
            print(f"{name}: no such row for {args.platform}", file=sys.stderr)
            return 2
        started = time.monotonic()
        world = (LinuxWorld if args.platform == "linux" else WineWorld)(args)
        try:
            FAULTS[row.fault](world, row, args)
            print(f"{name}: passed in {time.monotonic() - started:.1f} s")
        except Skip as e:
            print(f"{name}: skipped: {e}")
            status = status or SKIPPED
        except Failed as e:
            print(f"{name}: FAILED: {e}", file=sys.stderr)
            status = 1
        finally:
            world.close()
    return status if status != SKIPPED or len(args.rows) == 1 else 0


if __name__ == "__main__":
    sys.exit(main())
