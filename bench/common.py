"""What every part of the benchmarks shares: the settings of a run, the programs, running them,
the generated profile files, the figures' units, and the table the parts add their rows to."""

import dataclasses
import os
import re
import sys
from pathlib import Path

# The tests' own helpers (tests/lib): programs run with their output through files, and Wine.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "lib"))
import file_output  # noqa: E402
import wine as wine_harness  # noqa: E402

DIALOG_TITLE = "Select your Brelvix directory"
# The carrier's option text, and the one the settings files hold before an update.
OPTION_TEXT = "K7,ver=203,opt=duplex+fax"
OLD_OPTION_TEXT = "K7,ver=101"

# A section of the generated profile files: a header and 20 keys of 23 bytes each.
KEYS = "".join("Key%02d=Value of key %02d\r\n" % (k, k) for k in range(1, 21))
SECTION_BYTES = len("[Section000001]\r\n") + len(KEYS)
# The last section holds the key that is read and written, as its last key.
LAST_KEY = "Key20=Value of key 20\r\n"

KIB = 1024
MIB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Settings:
    """How much of everything one run measures."""

    # name, sections, fresh-process runs of each program. 4,500 sections is the settings file
    # the rewrite of the routines was asked for on (about 2 MiB).
    sizes: tuple = (
        ("1 KiB", max(1, round(1 * KIB / SECTION_BYTES)), 15),
        ("100 KiB", round(100 * KIB / SECTION_BYTES), 15),
        ("1 MiB", round(1 * MIB / SECTION_BYTES), 15),
        ("2 MiB", 4500, 15),
        ("10 MiB", round(10 * MIB / SECTION_BYTES), 9),
        ("100 MiB", round(100 * MIB / SECTION_BYTES), 5),
    )
    row_calls: int = 100  # calls in a row in one process ...
    row_budget_ms: int = 10000  # ... or fewer, once they have taken this long
    startup_pairs: int = 31
    startup_warmup: int = 2
    settle_ms: int = 500  # after the map, before the program ends: its peak includes the dialog
    cli_pairs: int = 31
    cli_slow_rounds: int = 7  # of a yardstick that takes seconds a run (crudini on 2 MiB)
    decoder_runs: int = 31
    decoder_calls: int = 20  # calls after the first in each decoder run

    @classmethod
    def quick(cls):
        """Small files and few runs, to see that everything runs."""
        full = cls()
        return cls(sizes=tuple((n, s, 3) for n, s, _ in full.sizes[:3]), row_calls=10,
                   startup_pairs=3, cli_pairs=3, cli_slow_rounds=2, decoder_runs=3, decoder_calls=5)

    def size(self, name):
        return next(s for s in self.sizes if s[0] == name)


@dataclasses.dataclass(frozen=True)
class Programs:
    native: str  # bin folder of the Linux build
    win32: str  # bin folder of the mingw-w64 build, "" when not used
    work: str  # scratch folder
    # The mingw-w64 build's word size: win32 as the program ships, win64 where this machine runs
    # no 32-bit programs.
    windows_arch: str = "win32"

    def bin(self, name):
        return os.path.join(self.native, name)

    def exe(self, name):
        return os.path.join(self.win32, name)


def wine_command():
    """The command that starts a Windows program here, as the tests start one: Debian's `wine`,
    or Wine's 64-bit loader where the machine runs no 32-bit programs (tests/lib/wine.py)."""
    return wine_harness.wine()


class Table:
    """The rows, notes and profiles that the parts add."""

    def __init__(self):
        self.rows = []  # (figure, ours, yardstick, ratio, target, result)
        self.notes = []
        self.profiles = {}  # what -> lines

    def row(self, figure, ours, yardstick, ratio=None, target=None, limit=None, strict=False,
            value=None):
        """Adds a row; True when it has a target and meets it. The target is on the ratio, or,
        with `value`, on that figure itself (a time in ns against `limit` in ns)."""
        measured = ratio if value is None else value
        if measured is None or limit is None:
            result = "—"
        else:
            ok = measured < limit if strict else measured <= limit
            result = "met" if ok else "**missed**"
        self.rows.append((figure, ours, yardstick,
                          "—" if ratio is None else "%.2f×" % ratio, target or "—", result))
        return result == "met"

    def markdown(self):
        header = ("figure", "ours", "yardstick", "ratio", "target", "")
        rows = [header] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
        lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
        lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return "\n".join(lines)


def log(message):
    print(message, file=sys.stderr, flush=True)


def make_profile(path, sections, last_keys="Code=0000-0000\r\n"):
    """A profile file of `sections` sections of 20 keys; the last one, [Driver], ends in
    `last_keys` in place of its 20th key."""
    with open(path, "wb") as out:
        chunk = []
        for s in range(1, sections):
            chunk.append("[Section%06d]\r\n%s" % (s, KEYS))
            if len(chunk) == 1000:
                out.write("".join(chunk).encode("ascii"))
                chunk = []
        chunk.append("[Driver]\r\n" + KEYS[: -len(LAST_KEY)] + last_keys)
        out.write("".join(chunk).encode("ascii"))


def parse_figures(text):
    """The key=value pairs of the last line that has any."""
    for line in reversed(text.replace("\r", "").splitlines()):
        pairs = dict(re.findall(r"(\w+)=(-?\d+)", line))
        if pairs:
            return {k: int(v) for k, v in pairs.items()}
    return None


def run(command, env=None, timeout=None):
    """Runs a program to its end; returns its status, standard output and standard error (without
    blanks at its ends), decoded. The output goes through files, not pipes (tests/lib/
    file_output.py): the Wine programs that a first Wine process starts would hold a pipe open."""
    done = file_output.run(command, timeout, env=env)
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace").strip())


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
