"""A private X server for one run, for the tests and the scripts alike: Xvfb on a display number
that no server holds, and (when asked) openbox managing its windows. Needs Xvfb, xdpyinfo, and
for the window manager openbox and xprop.

    server = XServer(work_folder).start()     # work_folder: its logs
    subprocess.run(argv, env=server.env())    # a client of it
    server.stop()

A number is ours only once our lock file for it is held (/tmp/.bxupdate-display-N.lock, so that
two runs never share one), our server has written it through -displayfd, and a client has
reached the server: another server started at the same moment may have taken the socket.

From a shell (scripts/lib/xvfb.sh):

    python3 xserver.py [--screen WxHxD] [--wm] [--work FOLDER]

prints the display's name (":N") on a line once clients may connect, then keeps the server until
it gets SIGTERM, SIGINT or SIGHUP, or until the process that started it ends.

    python3 xserver.py [--screen WxHxD] [--wm] [--work FOLDER] -- COMMAND [ARGS...]

runs COMMAND with DISPLAY naming the server, stops the server when it ends and exits with its
status. Either way: exit status 1, with the server's log on standard error, when no server
started.
"""

import argparse
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DISPLAYS = range(200, 401)
START_SECONDS = 10  # for the server to announce its number, and for the window manager


class XServerError(RuntimeError):
    """The server or its window manager did not start."""


class XServer:
    """Xvfb with a screen of SCREEN (WxHxD); with WINDOW_MANAGER, openbox on it. Its logs go
    into WORK, a folder of the caller's."""

    def __init__(self, work: Path, screen="1024x768x24", window_manager=True):
        self._work = Path(work)
        self._screen = screen
        self._window_manager = window_manager
        self._lock = None
        self._xvfb = None
        self._wm = None
        self.name = None

    def start(self):
        self._work.mkdir(parents=True, exist_ok=True)
        for n in DISPLAYS:
            if Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
                continue
            lock = open(f"/tmp/.bxupdate-display-{n}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            if Path(f"/tmp/.X11-unix/X{n}").exists() or not self._start_server(n):
                lock.close()
                continue
            self._lock = lock
            self.name = f":{n}"
            if self._window_manager:
                try:
                    self._start_window_manager()
                except BaseException:
                    self.stop()
                    raise
            return self
        raise XServerError(f"Xvfb did not start on any display from :{DISPLAYS[0]} to "
                           f":{DISPLAYS[-1]}" + self.logs())

    def _start_server(self, n):
        read_end, write_end = os.pipe()
        with open(self._work / "xvfb.log", "wb") as log:
            server = subprocess.Popen(
                # -noreset: a server resets when its last client leaves, as the check below
                # does, and a client that comes during the reset is refused.
                ["Xvfb", f":{n}", "-displayfd", str(write_end), "-screen", "0", self._screen,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(write_end)
        announced = b""
        deadline = time.monotonic() + START_SECONDS
        while not announced.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.1)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                announced += chunk
        os.close(read_end)
        reached = (announced.strip() == str(n).encode() and server.poll() is None and
                   subprocess.run(["xdpyinfo", "-display", f":{n}"], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=20).returncode == 0)
        if not reached:
            _stop(server)
            return False
        self._xvfb = server
        return True

    def _start_window_manager(self):
        with open(self._work / "openbox.log", "wb") as log:
            self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self._wm.poll() is not None:
                raise XServerError(f"openbox ended on {self.name}" + self.logs())
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=20).stdout
            if b"window id" in out:
                return
            if time.monotonic() >= deadline:
                raise XServerError(f"openbox does not manage windows on {self.name}" +
                                   self.logs())
            time.sleep(0.05)

    def logs(self):
        """The server's and the window manager's logs, each under a heading."""
        return "".join(f"\n--- {name}:\n" + (self._work / name).read_text(errors="replace")
                       for name in ("openbox.log", "xvfb.log") if (self._work / name).exists())

    def running(self):
        return self._xvfb is not None and self._xvfb.poll() is None

    def stop(self):
        _stop(self._wm)
        _stop(self._xvfb)
        self._wm = self._xvfb = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def env(self, base=None):
        """The environment for a client of this display."""
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        return env


def _stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _run_until_signalled(command, env, ended, parent):
    """COMMAND's exit status; it is stopped when this process is signalled or its parent ends."""
    child = subprocess.Popen(command, env=env)
    while True:
        try:
            child.wait(0.2)
            break
        except subprocess.TimeoutExpired:
            if ended or os.getppid() != parent:
                _stop(child)
                break
    # As a shell gives the status of a command that a signal ended.
    return 128 - child.returncode if child.returncode < 0 else child.returncode


def main(argv=None):
    parser = argparse.ArgumentParser(prog="xserver.py", description="A private X server, kept "
                                     "until a signal or until the process that started it ends.")
    parser.add_argument("--screen", default="1024x768x24", help="WxHxD")
    parser.add_argument("--wm", action="store_true", help="with openbox managing its windows")
    parser.add_argument("--work", help="the folder for its logs (default: a temporary one)")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- COMMAND [ARGS...]: run on the display, then stop it")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    parent = os.getppid()
    ended = []
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: ended.append(True))
    with tempfile.TemporaryDirectory(prefix="bxupdate-x.") as temporary:
        server = XServer(Path(args.work or temporary), args.screen, args.wm)
        try:
            server.start()
            if command:
                return _run_until_signalled(command, server.env(), ended, parent)
            print(server.name, flush=True)
            while not ended and server.running() and os.getppid() == parent:
                time.sleep(0.2)
        except XServerError as error:
            print(f"xserver.py: {error}", file=sys.stderr)
            return 1
        finally:
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
