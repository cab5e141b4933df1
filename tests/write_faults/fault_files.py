"""Pieces that the write-fault scripts share (write_contract.py, wine_faults.py): a private tmpfs
in a mount namespace of this process's own, the files one folder sees opened, written and renamed
(inotify), how a run ended, the watching of one run and the spread of kills over a put, and the
settings texts the faults are run on. Linux only."""

import ctypes
import ctypes.util
import os
import select
import signal
import struct
import time

RUN_TIMEOUT = 60


class Skip(Exception):
    """A case or row that cannot run here (exit status 77), with the reason."""


class Ended:
    """How one run of a program ended: its exit status (-9 when killed) and its outputs."""

    def __init__(self, code, stdout=b"", stderr=b""):
        self.code, self.stdout, self.stderr = code, stdout, stderr

    @property
    def killed(self):
        return self.code == -signal.SIGKILL

    @property
    def name(self):
        return {0: "succeeded", 1: "failed"}.get(
            self.code, "killed" if self.killed else f"ended with {self.code}")

    @property
    def unstarted(self):
        """Wine did not start the program: status 1 and not a byte of output (a run of ours that
        fails says why); or the program says that Wine did not start its decoder's host
        (CreateProcess failing with ERROR_INTERNAL_ERROR, 1359, Wine's own fault)."""
        return self.code == 1 and (not self.stdout and not self.stderr or
                                   b"could not be started: Internal error (error 1359)"
                                   in self.stderr)

# --- a private tmpfs, inotify

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE, MS_NOSUID, MS_NODEV = 0x4000, 0x40000, 0x2, 0x4
_private_mounts = None  # None: not tried; else the reason it failed, "" when it worked


def private_mounts():
    """Moves this process to a mount namespace of its own, once (root only). "" when done, else
    why not. Must happen before any Wine server starts, so that the servers see the mounts."""
    global _private_mounts
    if _private_mounts is None:
        if _libc.unshare(CLONE_NEWNS) != 0:
            _private_mounts = "unshare: " + os.strerror(ctypes.get_errno())
        elif _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            _private_mounts = "mounts not made private: " + os.strerror(ctypes.get_errno())
        else:
            _private_mounts = ""
    return _private_mounts


def mount_tmpfs(folder, size):
    """A tmpfs of SIZE bytes on FOLDER; "" when mounted, else why not."""
    why = private_mounts()
    if why:
        return why
    folder.mkdir(parents=True, exist_ok=True)
    options = f"size={size},mode=0755".encode()
    if _libc.mount(b"tmpfs", str(folder).encode(), b"tmpfs", MS_NOSUID | MS_NODEV, options) != 0:
        return "mount of a tmpfs refused: " + os.strerror(ctypes.get_errno())
    return ""


def unmount(folder):
    _libc.umount2(str(folder).encode(), 2)  # MNT_DETACH


IN_OPEN, IN_CLOSE_WRITE, IN_MOVED_TO = 0x20, 0x08, 0x80
_EVENT = struct.Struct("iIII")


class Watch:
    """The files opened, written and renamed into one folder, with the moment each was seen (the
    moment it was read: events read together share one)."""

    def __init__(self, folder):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(
                self.fd, str(folder).encode(), IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.pending = []

    def events(self, timeout=0.0):
        """(moment, mask, name) of the events not yet taken, waiting up to TIMEOUT seconds for
        some when there are none."""
        if not self.pending:
            self._read(timeout)
        found, self.pending = self.pending, []
        return found

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        now = time.monotonic()
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        at = 0
        while at < len(data):
            _, mask, _, length = _EVENT.unpack_from(data, at)
            name = data[at + _EVENT.size: at + _EVENT.size + length].rstrip(b"\0").decode()
            self.pending.append((now, mask, name))
            at += _EVENT.size + length

    def drain(self):
        while self.events():
            pass

    def wait_open(self, name, process, timeout=RUN_TIMEOUT):
        """The moment NAME is first opened; None when PROCESS ends first. The events after that
        one stay to be taken."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = self.events(0.002)
            for i, (moment, mask, seen) in enumerate(found):
                if seen == name and mask & IN_OPEN:
                    self.pending = found[i + 1:] + self.pending
                    return moment
            if process.poll() is not None:
                return None
        return None

    def close(self):
        os.close(self.fd)


# --- the settings texts

def watch_run(watch, name, process):
    """Waits for PROCESS to end while WATCH looks at the file NAME: (opened, committed, ended_at),
    the moments its first opening of the file was seen (None when it never opened it), its last
    commit of it (moved into place, or closed after a write; None when none was seen) and its
    end."""
    opened = watch.wait_open(name, process)
    committed = None
    while True:
        running = process.poll() is None
        for moment, mask, seen in watch.events(0.002 if running else 0.0):
            if seen == name and mask & (IN_MOVED_TO | IN_CLOSE_WRITE):
                committed = moment
        if not running:
            break
    return opened, committed, time.monotonic()


def kill_delay(span, run):
    """The delay after the file's opening at which run number RUN is killed: spread evenly (by
    the golden ratio) over 1.2 times SPAN, the put's length, so that every moment of the put and
    a little after it are hit."""
    return span * 1.2 * ((0.5 + run * 0.6180339887498949) % 1.0)


def kill_after_opening(watch, name, process, delay):
    """SIGKILL to PROCESS DELAY seconds after it opened the file NAME (none when it never did)."""
    if watch.wait_open(name, process) is not None:
        time.sleep(delay)
        process.send_signal(signal.SIGKILL)


def settings_text(size, code):
    """As fault_support.cpp's SettingsText: exactly SIZE bytes, CRLF lines, sections of keys and
    last [Driver] with Code=CODE and OPT."""
    tail = f"[Driver]\r\nCode={code}\r\nOPT=K7,ver=201\r\n"
    head = "; written by the fault tests\r\n"
    body = []
    length = len(head) + len(tail) + 4
    section = 0
    while True:
        block = f"[Port{section:05d}]\r\n" + "".join(
            f"Key{key:02d}=Value-{section:05d}-{key:02d}\r\n" for key in range(20))
        if length + len(block) > size:
            break
        body.append(block)
        length += len(block)
        section += 1
    text = head + "".join(body)
    rest = size - len(text) - len(tail)
    return (text + ";" + "-" * (rest - 3) + "\r\n" + tail).encode("ascii")


def difference(got, want):
    if got == want:
        return ""
    if got is None or want is None:
        return "the file is missing" if got is None else "the file exists, not wanted"
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return (f"{len(got)} bytes, not {len(want)}; from byte {at} {got[at:at + 24]!r} where "
            f"{want[at:at + 24]!r} belongs")


def read(path):
    try:
        return path.read_bytes()
    except (FileNotFoundError, IsADirectoryError):
        return None
