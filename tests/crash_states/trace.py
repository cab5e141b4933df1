"""The file-system calls of one run, as strace saw them reach the kernel, turned into the
operations that change what a folder holds on disk.

The run goes under `strace -f -xx -y -v`; every call on a name or a descriptor in the folder is
kept, whether made by name (open, rename, unlink, link, mkdir, truncate) or relative to a folder's
descriptor (openat, renameat, renameat2, unlinkat, linkat, mkdirat). Descriptors are followed from
their opening through dup, dup2, dup3, fcntl(F_DUPFD) and close, per process (a thread shares its
process's table, a child gets a copy), so that a write lands on the file that the descriptor named
when it was opened, whatever that file is called later. Processes started with `--decoder-host`
(the program's decoder host) and their children are left out.
"""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

PAGE = 4096

# Every call that can change a folder's files or flush them, and those that start processes or
# copy descriptors. Names not on this machine's architecture are skipped ("?").
TRACED = [
    "open", "openat", "openat2", "creat", "close", "close_range", "dup", "dup2", "dup3", "fcntl",
    "write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "truncate", "fallocate",
    "fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "rename", "renameat", "renameat2",
    "unlink", "unlinkat", "link", "linkat", "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat",
    "copy_file_range", "sendfile", "execve", "clone", "clone3", "fork", "vfork", "msync",
]


@dataclass
class Op:
    """One change on disk, or a flush. kind: create, mkdir, write, truncate, rename, unlink,
    link, fsync (of a file, ino set), fsync_dir (path set), sync (everything)."""

    kind: str
    call: str  # the system call it came from, for the table
    path: str = ""  # create/mkdir/unlink: the name; rename/link: the source
    target: str = ""  # rename/link: the new name
    ino: int = -1  # write/truncate/fsync/create: the file
    offset: int = 0
    data: bytes = b""
    size: int = 0  # truncate: the new length

    def folder(self):
        """The folder whose flush makes a name change durable."""
        return os.path.dirname(self.target or self.path)

    def describe(self, names):
        """One line for the table; `names` gives a file's name by its number."""
        if self.kind in ("write",):
            return f"{self.call} {names(self.ino)} [{self.offset}, {self.offset + len(self.data)})"
        if self.kind == "truncate":
            return f"{self.call} {names(self.ino)} to {self.size}"
        if self.kind == "fsync":
            return f"{self.call} {names(self.ino)}"
        if self.kind in ("rename", "link"):
            return f"{self.call} {os.path.basename(self.path)} -> {os.path.basename(self.target)}"
        if self.kind == "fsync_dir":
            return f"{self.call} folder"
        if self.kind == "sync":
            return self.call
        return f"{self.call} {os.path.basename(self.path)}"


class Unhandled(Exception):
    """A call on the folder that the explorer does not model: the record would be incomplete."""


def _unescape(text):
    """A string of strace -xx ("\\x41\\x42" and the usual escapes) as bytes."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif n in "01234567":
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1:j], 8))
            i = j
        else:
            out += {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f", "\\": b"\\",
                    '"': b'"'}.get(n, n.encode("latin-1"))
            i += 2
    return bytes(out)


def _split_args(text):
    """The top-level comma-separated arguments of a call."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
_FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$")


def _string(arg):
    m = _STRING.search(arg)
    return _unescape(m.group(1)) if m else b""


def _fd(arg):
    """(descriptor or "AT_FDCWD", the path strace gave for it or None)."""
    m = _FD.match(arg)
    if not m:
        return None, None
    path = _unescape(m.group(2)).decode("utf-8", "surrogateescape") if m.group(2) else None
    return (m.group(1) if m.group(1) == "AT_FDCWD" else int(m.group(1))), path


def _iovecs(arg):
    return b"".join(_unescape(m) for m in re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', arg))


class _Description:
    """An open file: what it names and where the next write() goes."""

    def __init__(self, ino, append):
        self.ino = ino
        self.pos = 0
        self.append = append


@dataclass
class Record:
    """The operations of one run on a folder, and what was left out."""

    ops: list = field(default_factory=list)
    left_out_pids: set = field(default_factory=set)
    left_out_calls: int = 0  # calls on the folder by processes left out
    passed_descriptors: int = 0  # descriptors of the folder's files not opened in the record


class _Recorder:
    def __init__(self, folder, initial_names):
        self.folder = folder
        self.names = dict(initial_names)  # path -> file number, as the run leaves them
        self.next_ino = max(initial_names.values(), default=0) + 1
        self.tables = {}  # pid -> {fd: _Description or ("dir", path)}
        self.sizes = {}  # file number -> current length
        self.cwd = {}
        self.record = Record()
        self.dirs = {folder}

    def inside(self, path):
        return path is not None and (path == self.folder or path.startswith(self.folder + "/"))

    def table(self, pid):
        return self.tables.setdefault(pid, {})

    def resolve(self, pid, dirfd_arg, name):
        _, base = _fd(dirfd_arg) if dirfd_arg is not None else (None, None)
        if base is None:
            base = self.cwd.get(pid, os.getcwd())
        path = os.path.normpath(os.path.join(base, name))  # `name` when it is absolute
        if self.inside(path):
            return path
        # Through a link to the folder (Wine's dosdevices/z:).
        return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))

    def emit(self, op):
        self.record.ops.append(op)

    def size_of(self, ino):
        return self.sizes.get(ino, 0)

    def call(self, pid, name, args, result):
        if pid in self.record.left_out_pids:
            if any(self.inside(_fd(a)[1]) for a in args) or any(
                    self.inside(_string(a).decode("utf-8", "surrogateescape")) for a in args
                    if a.startswith('"')):
                self.record.left_out_calls += 1
            if name in ("clone", "clone3", "fork", "vfork") and result.isdigit():
                self.record.left_out_pids.add(int(result))
            return
        ok = not result.startswith("-1") and result != "?"
        value, _ = _fd(result.split(" ")[0]) if ok else (None, None)
        if name == "execve":
            argv = re.findall(r'"((?:[^"\\]|\\.)*)"', args[1] if len(args) > 1 else "")
            if any(_unescape(a) == b"--decoder-host" for a in argv):
                self.record.left_out_pids.add(pid)
            return
        if not ok:
            return
        if name in ("clone", "clone3", "fork", "vfork"):
            child = int(result.split(" ")[0])
            flags = ",".join(args)
            shared = "CLONE_FILES" in flags
            self.tables[child] = self.table(pid) if shared else dict(self.table(pid))
            self.cwd[child] = self.cwd.get(pid, os.getcwd())
            return
        t = self.table(pid)
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            fd, _ = _fd(args[0])
            if fd in t:
                t[value] = t[fd]
            return
        if name == "close":
            t.pop(_fd(args[0])[0], None)
            return
        if name == "close_range":
            lo, hi = int(args[0]), int(args[1])
            for fd in [fd for fd in t if lo <= fd <= hi]:
                del t[fd]
            return
        if name in ("open", "openat", "openat2", "creat"):
            self.opened(pid, name, args, value)
            return
        handler = getattr(self, "_" + name, None)
        if handler is None:
            # A call not modelled: fine unless it touches the folder.
            paths = [_fd(a)[1] for a in args] + [
                self.resolve(pid, None, _string(a).decode("utf-8", "surrogateescape"))
                for a in args if a.startswith('"')]
            if any(self.inside(p) for p in paths) and name not in ("msync",):
                raise Unhandled(f"{name}({', '.join(args)})")
            return
        handler(pid, t, args, result)

    def opened(self, pid, name, args, fd):
        if name == "open" or name == "creat":
            path = self.resolve(pid, None, _string(args[0]).decode("utf-8", "surrogateescape"))
            flags = args[1] if name == "open" else "O_CREAT|O_WRONLY|O_TRUNC"
        else:
            path = self.resolve(pid, args[0], _string(args[1]).decode("utf-8", "surrogateescape"))
            flags = args[2]
        if not self.inside(path):
            return
        t = self.table(pid)
        if path in self.dirs or "O_DIRECTORY" in flags:
            t[fd] = ("dir", path)
            return
        ino = self.names.get(path)
        if ino is None:
            if "O_CREAT" not in flags:
                raise Unhandled(f"{name} of {path}, which the record does not hold")
            ino = self.next_ino
            self.next_ino += 1
            self.names[path] = ino
            self.emit(Op("create", name, path=path, ino=ino))
        elif "O_TRUNC" in flags and self.size_of(ino) > 0:
            self.sizes[ino] = 0
            self.emit(Op("truncate", name, ino=ino, size=0))
        t[fd] = _Description(ino, "O_APPEND" in flags)

    def file(self, t, arg):
        """The open file of a descriptor argument, None when it is not one of the folder's."""
        fd, path = _fd(arg)
        d = t.get(fd)
        if isinstance(d, _Description):
            return d
        if d is None and self.inside(path):
            return self.by_name(t, fd, path)
        return None

    def by_name(self, t, fd, path):
        """A descriptor that came from another process (Wine's server opens files and passes
        them to its clients): the file that strace names, as the record has it then."""
        ino = self.names.get(path)
        if ino is None:
            raise Unhandled(f"descriptor {fd} ({path}) opened outside the record")
        self.record.passed_descriptors += 1
        t[fd] = _Description(ino, False)
        t[fd].pos = None  # unknown: a write() at it cannot be placed
        return t[fd]

    def wrote(self, call, d, offset, data, moves):
        if d is None or not data:
            return
        if offset is None:
            offset = self.size_of(d.ino) if d.append else d.pos
            if offset is None:
                raise Unhandled(f"{call} at an unknown position of a passed descriptor")
        self.emit(Op("write", call, ino=d.ino, offset=offset, data=data))
        self.sizes[d.ino] = max(self.size_of(d.ino), offset + len(data))
        if moves:
            d.pos = offset + len(data)

    def _write(self, pid, t, args, result):
        self.wrote("write", self.file(t, args[0]), None, _string(args[1])[:int(result)], True)

    def _pwrite64(self, pid, t, args, result):
        self.wrote("pwrite64", self.file(t, args[0]), int(args[3]),
                   _string(args[1])[:int(result)], False)

    def _writev(self, pid, t, args, result):
        self.wrote("writev", self.file(t, args[0]), None, _iovecs(args[1])[:int(result)], True)

    def _pwritev(self, pid, t, args, result):
        self.wrote("pwritev", self.file(t, args[0]), int(args[3]),
                   _iovecs(args[1])[:int(result)], False)

    _pwritev2 = _pwritev

    def _ftruncate(self, pid, t, args, result):
        d = self.file(t, args[0])
        if d is not None:
            self.sizes[d.ino] = int(args[1])
            self.emit(Op("truncate", "ftruncate", ino=d.ino, size=int(args[1])))

    def _truncate(self, pid, t, args, result):
        path = self.resolve(pid, None, _string(args[0]).decode("utf-8", "surrogateescape"))
        if self.inside(path):
            ino = self.names[path]
            self.sizes[ino] = int(args[1])
            self.emit(Op("truncate", "truncate", ino=ino, size=int(args[1])))

    def _fallocate(self, pid, t, args, result):
        d = self.file(t, args[0])
        if d is None or "FALLOC_FL_KEEP_SIZE" in args[1]:
            return  # room reserved: what the file reads as does not change
        if args[1] != "0":
            raise Unhandled(f"fallocate({', '.join(args)})")
        end = int(args[2]) + int(args[3])
        if end > self.size_of(d.ino):
            self.sizes[d.ino] = end
            self.emit(Op("truncate", "fallocate", ino=d.ino, size=end))

    def _fsync(self, pid, t, args, result, call="fsync"):
        fd, path = _fd(args[0])
        d = t.get(fd)
        if d is None and path == self.folder:
            d = ("dir", path)
        elif d is None and self.inside(path):
            d = self.by_name(t, fd, path)
        if isinstance(d, _Description):
            self.emit(Op("fsync", call, ino=d.ino))
        elif isinstance(d, tuple):
            self.emit(Op("fsync_dir", call, path=d[1]))

    def _fdatasync(self, pid, t, args, result):
        self._fsync(pid, t, args, result, "fdatasync")

    def _sync(self, pid, t, args, result):
        self.emit(Op("sync", "sync"))

    def _syncfs(self, pid, t, args, result):
        self.emit(Op("sync", "syncfs"))

    def _fcntl(self, pid, t, args, result):
        pass  # flags and record locks: nothing on disk (F_DUPFD is handled with dup)

    def _sync_file_range(self, pid, t, args, result):
        pass  # starts writeback, promises nothing

    def _renamed(self, call, src, dst, flags=""):
        if not (self.inside(src) or self.inside(dst)):
            return
        if not (self.inside(src) and self.inside(dst)) or "RENAME_EXCHANGE" in flags:
            raise Unhandled(f"{call} {src} -> {dst} {flags}")
        self.names[dst] = self.names.pop(src)
        self.emit(Op("rename", call, path=src, target=dst))

    def _rename(self, pid, t, args, result):
        self._renamed("rename", *(self.resolve(pid, None, _string(a).decode(
            "utf-8", "surrogateescape")) for a in args[:2]))

    def _renameat(self, pid, t, args, result, call="renameat"):
        src = self.resolve(pid, args[0], _string(args[1]).decode("utf-8", "surrogateescape"))
        dst = self.resolve(pid, args[2], _string(args[3]).decode("utf-8", "surrogateescape"))
        self._renamed(call, src, dst, args[4] if len(args) > 4 else "")

    def _renameat2(self, pid, t, args, result):
        self._renameat(pid, t, args, result, "renameat2")

    def _unlinked(self, call, path):
        if self.inside(path):
            if path in self.dirs:
                self.dirs.discard(path)
            else:
                self.names.pop(path)
            self.emit(Op("unlink", call, path=path))

    def _unlink(self, pid, t, args, result):
        self._unlinked("unlink", self.resolve(pid, None, _string(args[0]).decode(
            "utf-8", "surrogateescape")))

    def _unlinkat(self, pid, t, args, result):
        self._unlinked("unlinkat", self.resolve(pid, args[0], _string(args[1]).decode(
            "utf-8", "surrogateescape")))

    def _rmdir(self, pid, t, args, result):
        self._unlinked("rmdir", self.resolve(pid, None, _string(args[0]).decode(
            "utf-8", "surrogateescape")))

    def _linked(self, call, src, dst):
        if self.inside(src) or self.inside(dst):
            if not (self.inside(src) and self.inside(dst)):
                raise Unhandled(f"{call} {src} -> {dst}")
            self.names[dst] = self.names[src]
            self.emit(Op("link", call, path=src, target=dst))

    def _link(self, pid, t, args, result):
        self._linked("link", *(self.resolve(pid, None, _string(a).decode(
            "utf-8", "surrogateescape")) for a in args[:2]))

    def _linkat(self, pid, t, args, result):
        src = self.resolve(pid, args[0], _string(args[1]).decode("utf-8", "surrogateescape"))
        dst = self.resolve(pid, args[2], _string(args[3]).decode("utf-8", "surrogateescape"))
        self._linked("linkat", src, dst)

    def _made_dir(self, call, path):
        if self.inside(path):
            raise Unhandled(f"{call} {path}: folders inside the folder are not modelled")

    def _mkdir(self, pid, t, args, result):
        self._made_dir("mkdir", self.resolve(pid, None, _string(args[0]).decode(
            "utf-8", "surrogateescape")))

    def _mkdirat(self, pid, t, args, result):
        self._made_dir("mkdirat", self.resolve(pid, args[0], _string(args[1]).decode(
            "utf-8", "surrogateescape")))


_LINE = re.compile(r"^(\d+) +(.*)$")
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
_CALL = re.compile(r"^(\w+)\((.*)\) += (.*)$")


def parse(text, folder, initial_names):
    """The Record of a strace -f log (`text`) for `folder`, whose files were `initial_names`
    (path -> file number) at the start."""
    rec = _Recorder(folder, initial_names)
    pending = {}
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")]
            continue
        r = _RESUMED.match(rest)
        if r:
            rest = pending.pop(pid, r.group(1) + "(") + r.group(2)
        c = _CALL.match(rest)
        if not c:
            continue
        result = c.group(3).strip()
        rec.call(pid, c.group(1), _split_args(c.group(2)), result)
    return rec.record


def strace():
    return shutil.which("strace")


def run_traced(argv, folder, initial_names, env, log_path, cwd=None):
    """Runs `argv` under strace; its Record for `folder` and the completed process."""
    trace = [strace(), "-f", "-qq", "-xx", "-y", "-v", "-s", "1048576", "-e", "signal=none",
             "-e", "trace=" + ",".join("?" + name for name in TRACED), "-o", str(log_path), "--"]
    done = subprocess.run(trace + argv, env=env, cwd=cwd, capture_output=True, timeout=60)
    with open(log_path, encoding="latin-1") as log:
        return parse(log.read(), folder, initial_names), done
