#!/usr/bin/env python3
"""Crash states of the profile write paths: what the disk may hold after a power cut at any
moment of one put (put_probe) or of one whole update (bxupdate --settings), on each path.

Each run is recorded by strace (trace.py). At each crash point k (after the k-th recorded
operation) the disk holds, under this model:
  - the folder as it was before the run, plus
  - every write or truncation of a file that a later fsync/fdatasync of that file (before k) made
    durable, and every create, rename, unlink or link that a later fsync of its folder (before k)
    made durable; a sync/syncfs makes everything before it durable. An fsync of a file does not
    make its name durable, nor an fsync of the folder its data;
  - any subset of the other operations before k, applied in their order; a write counts as one
    piece per 4 KiB page of the file it covers, each piece kept or lost by itself. A combination
    in which a name change cannot apply (the rename of a name whose creation was lost) is no
    state. All subsets are tried up to 12 pieces; above that the extremes (none, all), each piece
    alone, all but each piece, every prefix in order, and 256 subsets drawn at random, the same
    ones in every run.
Each distinct state is checked:
  - the settings file reads as the old text or the new one (no file, for a new file: absent or the
    new text); on the path in place, each 4 KiB page of the file from the first changed byte reads
    as the old text's page or the new text's, the length is the old one, the new one or a page
    boundary between them, and a page beyond the old end that did not reach the disk reads as
    zeros (the old length, extended);
  - every other file of the folder (the user's) is as it was, and no file of the user's is gone;
  - the next put, after a restart (a lock file's boot is an earlier one; files' times set a
    minute back: a lock file that named no writer yet counts as left behind after ten seconds),
    succeeds, leaves no temporary and no lock file, and its key reads back.

crash_states.py --put FAULT_PUT --inject FAULT_INJECT [--program BXUPDATE --encoder VARNOK_ENCODE]
                [--only put|update] [--drop-temporary-flush] [--wine PUT_PROBE_EXE]
Exit status 0 when no state broke the contract (with --drop-temporary-flush: when some did, as the
fault must be found), 1 otherwise, 77 when strace cannot run here.
"""

import argparse
import concurrent.futures
import itertools
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import trace  # noqa: E402  (beside this file)

PAGE = trace.PAGE
ALL_SUBSETS_UP_TO = 12
SAMPLED = 256
SETTINGS = "DrvK7.ini"
OTHER_FILES = {"DrvK5.ini": b"[Driver]\r\nCode=K5-CODE\r\nOPT=K5,ver=100\r\n",
               "notes.txt": b"not a settings file\n"}
SECOND_NAME = "DrvK7-second.ini"  # the in-place path: the settings file's second link
TEMPORARY = re.compile(r"^\." + re.escape(SETTINGS) + r"\.bxupdate-[A-Za-z0-9]{6}$")
LOCK_FILE = re.compile(r"^\." + re.escape(SETTINGS) + r"\.bxupdate-lock(-\d+)?$")
NEXT_PUT = ("CrashCheck", "Next", "put-after-restart")
WITHOUT_FLOCK = {"BX_FAULT_FLOCK": "ENOLCK"}
WINE_LOADER = "/usr/lib/wine/wine64"
WINE_SERVER = "/usr/lib/wine/wineserver64"


def settings_text(pages, code):
    """A settings file of about `pages` pages, Code and OPT near its start."""
    text = f"; a driver's settings\r\n[Driver]\r\nPort=LPT1\r\nCode={code}\r\nOPT=K7,ver=101\r\n"
    n = 0
    while len(text) < pages * PAGE - 60:
        text += f"[Printer{n:03}]\r\nModel=M {n:03}\r\nTray=upper tray of the printer\r\n"
        n += 1
    return text.encode("ascii")


@dataclass
class Path_:
    """One write path: how the folder looks before the run."""

    name: str
    exists: bool = True
    second_link: bool = False
    env: dict = field(default_factory=dict)
    pages: float = 1


# Replaced: one file. In place: two links. New file: none. Lock file: flock fails (ENOLCK).
# The put in place grows its file across a page boundary and past the old last page.
PATHS = [
    Path_("replaced", pages=1.5),
    Path_("in place", second_link=True, pages=2),
    Path_("new file", exists=False),
    Path_("lock file", env=WITHOUT_FLOCK, pages=1.5),
]


class Folder:
    """A folder's files in memory: names to file numbers, numbers to bytes."""

    def __init__(self, names=None, data=None):
        self.names = dict(names or {})
        self.data = {k: bytearray(v) for k, v in (data or {}).items()}

    def copy(self):
        return Folder(self.names, self.data)

    @staticmethod
    def read(root):
        folder, by_inode = Folder(), {}
        for entry in sorted(os.listdir(root)):
            p = os.path.join(root, entry)
            st = os.lstat(p)
            ino = by_inode.setdefault(st.st_ino, len(by_inode) + 1)
            folder.names[p] = ino
            folder.data[ino] = bytearray(Path(p).read_bytes())
        return folder

    def write_to(self, root, base):
        """Makes the files under `root`, names taken relative to `base`; links kept."""
        made = {}
        for path, ino in sorted(self.names.items()):
            dest = os.path.join(root, os.path.relpath(path, base))
            if ino in made:
                os.link(made[ino], dest)
            else:
                Path(dest).write_bytes(bytes(self.data.get(ino, b"")))
                made[ino] = dest

    def files(self):
        """What the folder holds, file numbers aside: each file's names and bytes."""
        by_ino = {}
        for path, ino in self.names.items():
            by_ino.setdefault(ino, []).append(path)
        return sorted((sorted(paths), bytes(self.data.get(ino, b"")))
                      for ino, paths in by_ino.items())

    def key(self, base):
        return tuple(sorted((os.path.relpath(p, base), bytes(self.data.get(i, b"")),
                             i) for p, i in self.names.items()))

    def apply(self, op, piece=None):
        """Applies `op` (for a write, only `piece`, a (start, end) of it, when given); False when
        it cannot apply to what this folder holds."""
        if op.kind == "create":
            if op.path in self.names:
                return False
            self.names[op.path] = op.ino
            self.data.setdefault(op.ino, bytearray())
        elif op.kind == "write":
            start, end = piece or (op.offset, op.offset + len(op.data))
            buf = self.data.setdefault(op.ino, bytearray())
            if len(buf) < start:
                buf.extend(bytes(start - len(buf)))
            buf[start:end] = op.data[start - op.offset:end - op.offset]
        elif op.kind == "truncate":
            buf = self.data.setdefault(op.ino, bytearray())
            if len(buf) > op.size:
                del buf[op.size:]
            else:
                buf.extend(bytes(op.size - len(buf)))
        elif op.kind == "rename":
            if op.path not in self.names:
                return False
            self.names[op.target] = self.names.pop(op.path)
        elif op.kind == "link":
            if op.path not in self.names or op.target in self.names:
                return False
            self.names[op.target] = self.names[op.path]
        elif op.kind == "unlink":
            if op.path not in self.names:
                return False
            del self.names[op.path]
        return True


def pieces(op):
    """A write's pieces, one per page of the file it covers."""
    start, end = op.offset, op.offset + len(op.data)
    out = []
    while start < end:
        stop = min(end, (start // PAGE + 1) * PAGE)
        out.append((start, stop))
        start = stop
    return out


def durable(ops, i, k):
    """Whether ops[i] is durable at crash point k (ops[:k] done), by the model above."""
    op = ops[i]
    for later in ops[i + 1:k]:
        if later.kind == "sync":
            return True
        if op.kind in ("write", "truncate") and later.kind == "fsync" and later.ino == op.ino:
            return True
        if op.kind in ("create", "rename", "link", "unlink") and later.kind == "fsync_dir" and \
                later.path == op.folder():
            return True
    return False


def subsets(n, rng):
    """The subsets of n pieces to try, as tuples of booleans; whether that was all of them."""
    if n <= ALL_SUBSETS_UP_TO:
        return list(itertools.product((False, True), repeat=n)), True
    chosen = {tuple([False] * n), tuple([True] * n)}
    for i in range(n):
        chosen.add(tuple(j == i for j in range(n)))
        chosen.add(tuple(j != i for j in range(n)))
        chosen.add(tuple(j < i for j in range(n)))
    while len(chosen) < 3 * n + 2 + SAMPLED:
        chosen.add(tuple(rng.random() < 0.5 for _ in range(n)))
    return sorted(chosen), False


def states_at(initial, ops, k, rng):
    """The distinct folders that a crash after ops[:k] may leave; whether all were tried."""
    fixed, free = [], []  # (op index, piece or None)
    for i, op in enumerate(ops[:k]):
        if op.kind not in ("create", "write", "truncate", "rename", "link", "unlink"):
            continue
        units = [(i, p) for p in pieces(op)] if op.kind == "write" else [(i, None)]
        (fixed if durable(ops, i, k) else free).extend(units)
    fixed_set = set(fixed)
    order = sorted(fixed + free)
    found, complete = {}, True
    chosen_sets, complete = subsets(len(free), rng)
    for chosen in chosen_sets:
        kept = fixed_set | {u for u, c in zip(free, chosen) if c}
        folder = initial.copy()
        if all(folder.apply(ops[i], p) for i, p in order if (i, p) in kept):
            found.setdefault(folder.key("/"), folder)
    return list(found.values()), complete


@dataclass
class Verdict:
    reading: str  # old, new, torn (in place, as the contract allows), or what broke
    broken: bool


def judge_settings(state, settings, old, new, in_place):
    ino = state.names.get(settings)
    if ino is None:
        return Verdict("absent", old is not None)
    text = bytes(state.data.get(ino, b""))
    if old is not None and text == old:
        return Verdict("old", False)
    if text == new:
        return Verdict("new", False)
    if in_place and old is not None and in_place_allowed(text, old, new):
        # Zeros: a page past the old end lost while a later one reached the disk.
        zeros = any(text[i] == 0 != new[i] for i in range(len(old), len(text)))
        return Verdict("torn with zeros" if zeros else "torn", False)
    return Verdict(f"neither ({len(text)} bytes)", True)


def in_place_allowed(text, old, new):
    """What a power cut during a write in place may leave: each page the old one's (extended by
    zeros past its end) or the new one's; a length between the two, at a page boundary if
    neither."""
    lo, hi = sorted((len(old), len(new)))
    if not lo <= len(text) <= hi or (len(text) not in (lo, hi) and len(text) % PAGE):
        return False
    padded = old + bytes(max(0, len(text) - len(old)))
    for start in range(0, len(text), PAGE):
        page = text[start:start + PAGE]
        if page != padded[start:start + len(page)] and page != new[start:start + len(page)]:
            return False
    return True


def judge_others(state, initial, settings_inos, folder):
    """What is wrong with the user's other files in `state`: a list of complaints."""
    wrong = []
    for path, ino in initial.names.items():
        if ino in settings_inos:
            continue
        now = state.names.get(path)
        if now is None:
            wrong.append(f"{os.path.basename(path)} gone")
        elif bytes(state.data.get(now, b"")) != bytes(initial.data[ino]):
            wrong.append(f"{os.path.basename(path)} changed")
    for path in state.names:
        name = os.path.basename(path)
        if path not in initial.names and not (TEMPORARY.match(name) or LOCK_FILE.match(name)) and \
                os.path.dirname(path) == folder and state.names[path] not in settings_inos:
            wrong.append(f"{name} made")
    return wrong


class Explorer:
    def __init__(self, args):
        self.args = args
        self.scratch = Path(tempfile.mkdtemp(prefix="crash_states."))
        self.rows = []
        self.left_out = 0  # processes left out of the records (the decoder's host)
        self.broken = []
        self.next_put_runs = 0

    def env(self, extra, preload):
        env = dict(os.environ)
        if self.args.wine:
            env.update(WINEPREFIX=str(self.scratch / "prefix"), WINEARCH="win64", WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d",
                       WINELOADER=WINE_LOADER)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            return env
        env.update(extra)
        env["XDG_STATE_HOME"] = str(self.scratch / "state")
        # LeakSanitizer stops the program's threads by ptrace, which strace holds already.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        if preload:
            env["LD_PRELOAD"] = self.args.inject
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def put_argv(self, put, file):
        """The command line of one put of (section, key, value) to `file`."""
        if self.args.wine:
            return [WINE_LOADER, self.args.wine, *put, "Z:" + str(file).replace("/", "\\")]
        return [self.args.put, *put, str(file)]

    def prepare(self, path, folder, old):
        folder.mkdir()
        for name, text in OTHER_FILES.items():
            (folder / name).write_bytes(text)
        if path.exists:
            (folder / SETTINGS).write_bytes(old)
            if path.second_link:
                os.link(folder / SETTINGS, folder / SECOND_NAME)

    def run(self, what, path):
        """Records one run on `path`; (the Record, initial Folder, old text, new text)."""
        case = self.scratch / f"{what}-{path.name.replace(' ', '-')}"
        case.mkdir()
        folder = (case / "settings").resolve()
        if what == "put":
            old = settings_text(path.pages, "OLD-CODE")
            argv = self.put_argv(("Driver", "Code", "NEW-" + "C" * 120), folder / SETTINGS)
            if self.args.wine:
                # The record's own server, started by the run and traced with it.
                subprocess.run([WINE_SERVER, "-k"], env=self.env({}, False), capture_output=True)
        else:
            old = settings_text(0.05, "OLD-CODE")
            carrier = case / "CODE.INI"
            subprocess.run([self.args.encoder, "--ini", str(carrier), "K7,ver=203,opt=duplex-tray"],
                           check=True, capture_output=True)
            argv = [self.args.program, "--carrier", str(carrier), "--settings",
                    str(folder / SETTINGS)]
        self.prepare(path, folder, old)
        initial = Folder.read(folder)
        rec, done = trace.run_traced(argv, str(folder), initial.names,
                                     self.env(path.env, bool(path.env)), case / "strace.log",
                                     cwd=case)
        if done.returncode != 0:
            raise SystemExit(f"{what} on the {path.name} path failed: {done.stderr.decode()}")
        after = Folder.read(folder)
        new = bytes(after.data[after.names[str(folder / SETTINGS)]])
        replayed = initial.copy()
        if not all(replayed.apply(op) for op in rec.ops) or \
                replayed.files() != after.files():
            raise SystemExit(f"{what} on the {path.name} path: the record does not replay to what "
                             "the run left; a call on the folder was missed")
        if rec.left_out_calls:
            raise SystemExit(f"{what}: {rec.left_out_calls} calls on the folder by left-out "
                             "processes (the decoder host?)")
        if self.args.drop_temporary_flush:
            temporaries = {op.ino for op in rec.ops if op.kind == "create" and
                           TEMPORARY.match(os.path.basename(op.path))}
            rec.ops = [op for op in rec.ops if not (op.kind == "fsync" and op.ino in temporaries)]
        return rec, initial, folder, old if path.exists else None, new

    def next_put(self, state, folder, path):
        """Runs a put on `state` restored after a restart; a complaint, or None."""
        root = Path(tempfile.mkdtemp(dir=self.scratch, prefix="next."))
        state.write_to(root, str(folder))
        # A restart: a new boot (a lock file names its writer's boot), and a minute gone.
        boot = Path("/proc/sys/kernel/random/boot_id")
        boot_id = boot.read_bytes().strip() if boot.exists() else b""
        past = time.time() - 60
        for entry in root.iterdir():
            if boot_id and LOCK_FILE.match(entry.name):
                text = entry.read_bytes()
                entry.write_bytes(text.replace(boot_id, b"earlier-boot"))
            os.utime(entry, (past, past), follow_symlinks=False)
        target = root / SETTINGS
        env = self.env(path.env, bool(path.env))
        put = subprocess.run(self.put_argv(NEXT_PUT, target), env=env, capture_output=True,
                             timeout=60)
        try:
            if put.returncode != 0:
                return f"the next put failed: {put.stderr.decode().strip()}"
            left = [e.name for e in root.iterdir() if TEMPORARY.match(e.name) or
                    LOCK_FILE.match(e.name)]
            if left:
                return f"the next put left {', '.join(left)}"
            if self.args.wine:
                line = f"[{NEXT_PUT[0]}]\r\n{NEXT_PUT[1]}={NEXT_PUT[2]}\r\n".encode()
                got = NEXT_PUT[2].encode() if line in target.read_bytes() else b"-"
            else:
                got = subprocess.run([self.args.put, "--get", NEXT_PUT[0], NEXT_PUT[1],
                                      str(target)], env=env, capture_output=True,
                                     timeout=30).stdout
            if got != NEXT_PUT[2].encode():
                return f"the next put's key reads {got!r}"
            for name, text in OTHER_FILES.items():
                if (root / name).read_bytes() != text:
                    return f"the next put changed {name}"
            return None
        finally:
            shutil.rmtree(root)

    def explore(self, what, path):
        """Records one run on `path` and checks every state of every crash point; the table's
        rows and the broken states, which it also adds to the explorer's."""
        rec, initial, folder, old, new = self.run(what, path)
        settings = str(folder / SETTINGS)
        settings_inos = {initial.names.get(settings)} | {
            op.ino for op in rec.ops if op.kind == "create" and
            TEMPORARY.match(os.path.basename(op.path))} | {
            i for p, i in initial.names.items() if p.endswith(SECOND_NAME)}
        names = {i: os.path.basename(p) for p, i in initial.names.items()}
        for op in rec.ops:
            if op.kind == "create":
                names.setdefault(op.ino, os.path.basename(op.path))
        rng = random.Random(25)
        points = [states_at(initial, rec.ops, k, rng) for k in range(len(rec.ops) + 1)]
        distinct = {}
        for states, _ in points:
            for state in states:
                distinct.setdefault(state.key("/"), state)

        def check(state):
            verdict = judge_settings(state, settings, old, new, path.second_link)
            wrong = judge_others(state, initial, settings_inos, str(folder))
            complaint = self.next_put(state, folder, path)
            return verdict.reading, ([verdict.reading] if verdict.broken else []) + wrong + (
                [complaint] if complaint else [])

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            checked = dict(zip(distinct, pool.map(check, distinct.values())))
        rows, broken = [], []
        for k, (states, complete) in enumerate(points):
            readings, bad = {}, 0
            for state in states:
                reading, problems = checked[state.key("/")]
                readings[reading] = readings.get(reading, 0) + 1
                if problems:
                    bad += 1
                    broken.append((what, path.name, k, problems))
            op = rec.ops[k - 1].describe(lambda i: names.get(i, f"#{i}")) if k else "(start)"
            rows.append((what, path.name, k, op, len(states), complete,
                         ", ".join(f"{r} {n}" for r, n in sorted(readings.items())), bad))
        return rows, broken, len(distinct), len(rec.left_out_pids)

    def report(self):
        print(f"{'run':6} {'path':9} {'k':>3}  {'after operation':52} {'states':>6}  readings"
              "  broken")
        for what, path, k, op, n, complete, readings, bad in self.rows:
            print(f"{what:6} {path:9} {k:3}  {op[:52]:52} {n:5}{' ' if complete else '*'}  "
                  f"{readings}  {bad}")
        total = sum(r[4] for r in self.rows)
        print(f"\n{len(self.rows)} crash points, {total} states ({self.next_put_runs} distinct, "
              f"each followed by a put), {len(self.broken)} broke the contract"
              f" (* : subsets sampled); {self.left_out} processes left out (the decoder's host)")
        for what, path, k, problems in self.broken[:20]:
            print(f"  BROKEN {what} {path} after operation {k}: {'; '.join(problems)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--put", required=True)
    parser.add_argument("--inject", required=True)
    parser.add_argument("--program")
    parser.add_argument("--encoder")
    parser.add_argument("--only", choices=["put", "update"])
    parser.add_argument("--drop-temporary-flush", action="store_true",
                        help="leave the temporary's fsync out of the record: the replace path's "
                             "fault that the explorer must find")
    parser.add_argument("--wine", metavar="PUT_PROBE_EXE",
                        help="the Windows build's puts instead, under 64-bit Wine (put_probe.exe "
                             "of the win64 build; no update, no lock file path; slow: by hand)")
    args = parser.parse_args()
    if trace.strace() is None or subprocess.run(
            [trace.strace(), "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode:
        print("strace cannot run here (not installed, or no ptrace): skipped")
        return 77
    explorer = Explorer(args)
    try:
        runs = [args.only] if args.only else ["put", "update"]
        if args.drop_temporary_flush:
            paths = [p for p in PATHS if p.name in ("replaced", "new file")]
        elif args.wine:
            runs = ["put"]
            paths = [p for p in PATHS if p.name != "lock file"]
            subprocess.run([WINE_LOADER, "wineboot", "-i"], env=explorer.env({}, False),
                           capture_output=True, check=True, timeout=300)
        else:
            paths = PATHS
        cases = [(what, path) for what in runs for path in paths
                 if what == "put" or (args.program and args.encoder)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=1 if args.wine else 2) as pool:
            for rows, broken, distinct, left_out in pool.map(lambda c: explorer.explore(*c), cases):
                explorer.rows += rows
                explorer.broken += broken
                explorer.next_put_runs += distinct
                explorer.left_out += left_out
        explorer.report()
    finally:
        shutil.rmtree(explorer.scratch, ignore_errors=True)
    if args.drop_temporary_flush:
        return 0 if explorer.broken else 1
    return 1 if explorer.broken else 0


if __name__ == "__main__":
    sys.exit(main())
