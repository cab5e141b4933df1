#!/usr/bin/env python3
"""The recorder (trace.py) on a program that changes a folder by every form of call the profile
layer may use: by name and relative to a folder's descriptor (openat, renameat, renameat2,
unlinkat, linkat), through a copied descriptor and a link to the folder, appending, with writev
and pwritev. The record
must name each operation on the right file and replay to what the program left.

trace_test.py; exit status 0 when it holds, 1 when not, 77 when strace cannot run here."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import crash_states  # noqa: E402
import trace  # noqa: E402

# Run in the traced child, with the folder as its argument.
CHILD = r"""
import ctypes, os, sys
folder = sys.argv[1]
d = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fd = os.open("a", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=d)
os.writev(fd, [b"one ", b"two "])
copy = os.dup(fd)
os.close(fd)
os.dup2(copy, 50)
os.write(50, b"three")
os.close(50)
os.pwrite(copy, b"ONE", 0)
os.fsync(copy)
os.close(copy)
os.rename("a", "b", src_dir_fd=d, dst_dir_fd=d)
os.link("b", "c", src_dir_fd=d, dst_dir_fd=d)
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(d, b"c", d, b"e", 1) != 0:  # RENAME_NOREPLACE
    raise OSError(ctypes.get_errno(), "renameat2")
log = os.open(os.path.join(folder, "log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(log, b"first\n")
os.lseek(log, 0, os.SEEK_SET)
os.write(log, b"second\n")
os.close(log)
os.truncate(os.path.join(folder, "old"), 2)
os.unlink("gone", dir_fd=d)
fd = os.open(os.path.join(folder, "old"), os.O_WRONLY | os.O_TRUNC)
os.pwritev(fd, [b"x", b"y"], 5)
os.fdatasync(fd)
os.fsync(d)
# Through a link to the folder, as Wine's drive links lead there.
os.close(os.open(os.path.join(folder + "-link", "linked"), os.O_WRONLY | os.O_CREAT, 0o644))
"""

EXPECTED = [
    ("create", "a"), ("write", "a", 0, b"one two "), ("write", "a", 8, b"three"),
    ("write", "a", 0, b"ONE"), ("fsync", "a"), ("rename", "a", "b"), ("link", "b", "c"),
    ("rename", "c", "e"), ("create", "log"), ("write", "log", 0, b"first\n"),
    ("write", "log", 6, b"second\n"), ("truncate", "old", 2), ("unlink", "gone"),
    ("truncate", "old", 0), ("write", "old", 5, b"xy"), ("fsync", "old"), ("fsync_dir",), ("create", "linked"),
]


def main():
    if trace.strace() is None or subprocess.run(
            [trace.strace(), "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode:
        print("strace cannot run here: skipped")
        return 77
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch).resolve() / "folder"
        folder.mkdir()
        (folder / "old").write_bytes(b"old text")
        (folder / "gone").write_bytes(b"to be removed")
        os.symlink(folder, str(folder) + "-link")
        initial = crash_states.Folder.read(folder)
        rec, done = trace.run_traced([sys.executable, "-c", CHILD, str(folder)], str(folder),
                                     initial.names, dict(os.environ), Path(scratch) / "log")
        if done.returncode != 0:
            print(done.stderr.decode())
            return 1
        first_name = {}
        for path, ino in initial.names.items():
            first_name[ino] = os.path.basename(path)
        for op in rec.ops:
            if op.kind == "create":
                first_name[op.ino] = os.path.basename(op.path)
        got = []
        for op in rec.ops:
            if op.kind in ("create", "unlink"):
                got.append((op.kind, os.path.basename(op.path)))
            elif op.kind in ("rename", "link"):
                got.append((op.kind, os.path.basename(op.path), os.path.basename(op.target)))
            elif op.kind == "write":
                got.append((op.kind, first_name[op.ino], op.offset, op.data))
            elif op.kind == "truncate":
                got.append((op.kind, first_name[op.ino], op.size))
            elif op.kind == "fsync":
                got.append((op.kind, first_name[op.ino]))
            else:
                got.append((op.kind,))
        failed = False
        if got != EXPECTED:
            print("recorded:", *got, "expected:", *EXPECTED, sep="\n  ")
            failed = True
        replayed = initial.copy()
        if not all(replayed.apply(op) for op in rec.ops) or \
                replayed.files() != crash_states.Folder.read(folder).files():
            print("the record does not replay to what the program left")
            failed = True
        print("recorded", len(rec.ops), "operations:", "differ" if failed else "as expected")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
