"""The programs under test, each driven as a user would drive it: the Linux `bxupdate` (xdotool,
window titles, OCR) and `BxUpdate.exe` under Wine (the window reader for controls, the dialog and
the message box). What both share (windows by title, screenshots, OCR, the exit check) is
xdisplay.Display and Program."""

import contextlib
import os
import pwd
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import file_output
from wine import WinePrefix, wine

from .sandbox import Sandbox
from .scenarios import (AS_SHOWN, CARRIER, CARRIER_OFF_DRIVE_A, DIALOG_TITLE, FULL_PATH,
                        IN_NO_FOLDER, MESSAGE_TITLE, SETTINGS, SETTINGS_NAME, THROUGH_DRIVE_LINK,
                        WINDOW_TITLE, Close, Outcome)
from .timing import WAIT_SECONDS, poll
from .xdisplay import Failure

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent


class Geometry:
    """Places and sizes in pixels of the window's table in twips, as Windows rounds them."""

    def __init__(self, client, button, lab_ok_place, lab_err):
        self.client = client  # width x height
        self.button = button  # left, top, width, height
        self.lab_ok_place = lab_ok_place  # left, top: the label sizes itself
        self.lab_err = lab_err

    def button_centre(self):
        left, top, width, height = self.button
        return left + width // 2, top + height // 2


# Holds the turn at the log of runs (argv: "flock" FOLDER or "byte" FILE), says "held", and lets go
# when its standard input ends.
TURN_HOLDER = """
import fcntl, os, sys
kind, name = sys.argv[1:3]
fd = os.open(name, os.O_RDONLY if kind == "flock" else os.O_RDWR)
if kind == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX)
else:
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0x7FFF000000000000)
print("held", flush=True)
sys.stdin.read()
"""

GEOMETRY = {
    96: Geometry("381x189", (140, 128, 101, 37), (84, 36), (76, 52, 222, 56)),
    120: Geometry("476x236", (175, 160, 126, 46), (105, 45), (95, 65, 278, 70)),
}


class Program:
    """One program run in a sandbox: started, answered, closed, and checked to have ended."""

    kind = None

    def __init__(self):
        self.process = None
        self.sandbox = None
        self.display = None
        self._log = None

    # --- the sandbox

    def make_sandbox(self, decoder, settings_name=SETTINGS_NAME):
        """A sandbox whose drives the program sees, with the program and DECODER (a test
        decoder's kind, "reference", or None) in place, and the settings file to be named
        SETTINGS_NAME."""
        self.sandbox = Sandbox.make(self._drive_c(), settings_name)
        self._install(decoder)
        return self.sandbox

    def _drive_c(self):
        return None  # the sandbox's own

    def _install(self, decoder):
        raise NotImplementedError

    def path_argument(self, placeholder):
        """The file that a placeholder of the table (SETTINGS, CARRIER, IN_NO_FOLDER) stands for,
        as this program is given it on its command line."""
        raise NotImplementedError

    def typed_name(self, name):
        return self.path_argument(SETTINGS) if name in (FULL_PATH, AS_SHOWN) else name

    # --- running

    def carrier_off_drive_a(self):
        """Where CARRIER_OFF_DRIVE_A keeps the carrier, as a native path."""
        raise NotImplementedError

    def start(self, display, args=(), output_redirected=True):
        """Starts the program with ARGS and its window on DISPLAY; without OUTPUT_REDIRECTED its
        standard output is a device (/dev/null), as a desktop's start gives it, not a file."""
        self.display = display
        self._log = self.sandbox.root / "program.log"
        with open(self._log, "wb") as log:
            self.process = subprocess.Popen(
                self._argv(args), cwd=self.sandbox.cwd, env=self._env(display.env()),
                stdin=subprocess.DEVNULL, stdout=log if output_redirected else subprocess.DEVNULL,
                stderr=log)

    def run_command_line(self, args, timeout=60, extra_env=None, cwd=None):
        """Runs the program with ARGS and no display, in CWD (default: the sandbox's folder of no
        files); its exit status and both outputs."""
        return run_to_files(self._argv(args), self._command_line_env(extra_env),
                            cwd or self.sandbox.cwd, timeout)

    def _command_line_env(self, extra_env=None):
        env = os.environ.copy()
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        # The outcome's text has an "ö": in a locale that can write it, whatever the caller's.
        env["LC_ALL"] = "C.UTF-8"
        env = self._env(env)
        env.update(extra_env or {})
        return env

    def output_encoding(self):
        """How the program writes its texts to standard output that is a file: UTF-8 on Linux
        (in the C locale too), the system's code page (1252) under Wine."""
        raise NotImplementedError

    @contextlib.contextmanager
    def faulted(self, fault, args):
        """FAULT (see CommandLine.fault) put into the run with ARGS made inside: yields the
        environment that the run needs for it."""
        if fault == "log_turn_held":
            with self._log_turn_held(args) as env:
                yield env
            return
        if fault not in ("log", "log_link_to_settings", "log_folder_link",
                         "log_folder_other_users"):
            yield self.fault_env(fault, args)
            return
        if fault == "log_folder_other_users" and os.geteuid() != 0:
            pytest.skip("needs root, to give the log's folder to another user")
        # The log's folder as the fault has it; a folder already there waits aside.
        log = self.log_of_runs()
        folder = log.parent
        aside = folder.with_name(folder.name + ".aside")
        if folder.exists():
            folder.rename(aside)
        folder.parent.mkdir(parents=True, exist_ok=True)
        elsewhere = folder.with_name(folder.name + ".elsewhere")
        if fault == "log":
            folder.write_bytes(b"")  # a file where the log's folder would be
        elif fault == "log_link_to_settings":
            folder.mkdir()
            log.symlink_to(self.sandbox.settings)
        elif fault == "log_folder_other_users":
            # Another user's folder and log, open to all: only their owner tells them apart.
            folder.mkdir(mode=0o777)
            folder.chmod(0o777)
            log.write_bytes(b"theirs\n")
            log.chmod(0o666)
            for made in (folder, log):
                os.chown(made, 65534, 65534)
        else:
            elsewhere.mkdir()
            (elsewhere / log.name).write_bytes(b"theirs\n")
            folder.symlink_to(elsewhere)
        try:
            yield {}
            if fault == "log_folder_link" and (elsewhere / log.name).read_bytes() != b"theirs\n":
                raise Failure(f"the log that the link {folder} leads to was written: "
                              f"{(elsewhere / log.name).read_bytes()!r}")
            if fault == "log_folder_other_users" and log.read_bytes() != b"theirs\n":
                raise Failure(f"the other user's log {log} was written: {log.read_bytes()!r}")
        finally:
            if folder.is_symlink() or folder.is_file():
                folder.unlink()
            else:
                shutil.rmtree(folder)
            shutil.rmtree(elsewhere, ignore_errors=True)
            if aside.exists():
                aside.rename(folder)

    def fault_env(self, fault, args):
        """The environment that puts FAULT into a run with ARGS (see CommandLine.fault)."""
        raise Failure(f"{self.kind}: no way to put in the fault {fault}")

    # How much longer than a --check of the same files (which does not log) a run under another's
    # hold on the log's turn may take; holding a run back for a second was the fault.
    @contextlib.contextmanager
    def _log_turn_held(self, args):
        """A full log whose turn another process holds for as long as the run takes: the run must
        end while it is held (it does not wait for the turn to be let go), and append without
        moving the log aside."""
        log = self.log_of_runs()
        log.parent.mkdir(parents=True, exist_ok=True)
        # The logs that were there (a shared prefix's) wait aside.
        rotated = log.with_name(log.name + ".1")
        aside = {kept: kept.with_name(kept.name + ".aside") for kept in (log, rotated)}
        for kept, place in aside.items():
            if kept.exists():
                kept.rename(place)
        full = b"x" * 99 + b"\n"
        log.write_bytes(full * (1024 * 1024 // len(full) + 1))  # past the 1 MiB limit
        holder = subprocess.Popen(
            [sys.executable, "-c", TURN_HOLDER, self._turn_kind(), str(self._turn_of(log))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, **self._turn_holder_user(log))
        try:
            if holder.stdout.readline().strip() != b"held":
                raise Failure("the log's turn could not be held")
            yield {}
            moved = rotated.exists()
        finally:
            holder.stdin.close()
            holder.wait(30)
            # The full log goes, lest the next run that shares the place move it aside.
            for kept, place in aside.items():
                kept.unlink(missing_ok=True)
                if place.exists():
                    place.rename(kept)
        if moved:
            raise Failure("the log was moved aside under another's hold on its turn")

    def _turn_kind(self):
        """How this program takes its turn at the log: "flock" of its folder, or "byte": a lock
        of the log's byte at 0x7FFF000000000000 (Windows' LockFileEx, which Wine's server takes
        as a Unix record lock too)."""
        raise NotImplementedError

    def _turn_of(self, log):
        return log

    def _turn_holder_user(self, log):
        return {}

    def log_encoding(self):
        """How this program's log of runs writes its texts: in the platform's own 8-bit form,
        as its file names are (UTF-8 on Linux, 1252 under Wine)."""
        raise NotImplementedError

    def _argv(self, args):
        raise NotImplementedError

    def _env(self, base):
        return self.sandbox.env(base)

    def log_of_runs(self):
        raise NotImplementedError

    def expect_ended(self):
        """The program has ended by itself with exit code 0."""
        try:
            code = self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("the program is still running after its window was closed")
        if code != 0:
            raise Failure(f"the program ended with exit code {code}")

    def screenshot_name(self, name):
        return f"{name}.png"

    def stop(self):
        """Ends what is left of the run and removes the sandbox; the program's output goes to
        the test's output, which a failed test shows."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._log is not None and self._log.exists() and self._log.stat().st_size:
            print(f"--- the program's output:\n{self._log.read_text(errors='replace')}")
        if self.sandbox is not None:
            self.sandbox.remove()

    # --- the window: each program's own way to see and answer it

    def expect_dialog(self, filter_text):
        """The file dialog shows, with FILTER_TEXT its one file type."""
        raise NotImplementedError

    def choose(self, name):
        raise NotImplementedError

    def cancel_dialog(self):
        raise NotImplementedError

    def expect_message(self, text):
        raise NotImplementedError

    def answer_message(self):
        raise NotImplementedError

    def expect_window(self, outcome):
        """The window shows OUTCOME; returns its X window."""
        raise NotImplementedError

    def close(self, how, window):
        """Closes the program's WINDOW (an X window) as HOW says."""
        if how is Close.CLOSE_BOX:
            self.display.click_close_box(window)
        elif how is Close.OK_BUTTON:
            self._click_ok(window)
        else:
            self.display.key(window, how.value)

    def _click_ok(self, window):
        raise NotImplementedError

    def icon_size(self):
        """The size of the icon that the window must give the desktop; None for any."""
        return "32 x 32"


class LinuxProgram(Program):
    """The build's `bxupdate`, copied into the sandbox with its host and the decoder beside it and
    drives A: and C: mapped by links in `dosdevices/` beside it."""

    kind = "linux"

    def __init__(self, program, varnok, decoder_dir, sanitized=False, fault_inject=None):
        super().__init__()
        self._program = Path(program)
        self._varnok = Path(varnok)
        self._decoder_dir = Path(decoder_dir)
        self._sanitized = sanitized
        self._fault_inject = Path(fault_inject) if fault_inject else None
        self._executable = None
        self._window = None
        self._wrap = []  # what the program is run through (a fault's mount namespace)

    def _install(self, decoder):
        app = self.sandbox.root / "app"
        (app / "dosdevices").mkdir(parents=True)
        shutil.copy2(built(self._program), app / "bxupdate")
        # The window's module where the program looks for it: ../lib/bxupdate/ beside app/.
        module = Path("lib", "bxupdate", "bxupdate-window.so")
        (self.sandbox.root / module).parent.mkdir(parents=True)
        shutil.copy2(built(self._program.parent / ".." / module), self.sandbox.root / module)
        # The decoder's host, which the program finds beside itself outside an installation.
        host = "bxupdate-decoder-host"
        shutil.copy2(built(self._program.with_name(host)), app / host)
        if decoder:
            shutil.copy2(built(self._decoder(decoder)), app / "libVarnok.so")
        (app / "dosdevices" / "a:").symlink_to(self.sandbox.drive_a)
        (app / "dosdevices" / "c:").symlink_to(self.sandbox.drive_c)
        self._executable = app / "bxupdate"

    def _decoder(self, kind):
        if kind == "reference":
            return self._varnok
        return self._decoder_dir / f"libdecoder_{kind}.so"

    def path_argument(self, placeholder):
        through_link = (self._executable.parent / "dosdevices" / "c:" / "Programme" / "Brelvix" /
                        self.sandbox.settings_name)
        return str({SETTINGS: self.sandbox.settings, CARRIER: self.sandbox.carrier,
                    IN_NO_FOLDER: self.sandbox.in_no_folder,
                    THROUGH_DRIVE_LINK: through_link,
                    CARRIER_OFF_DRIVE_A: self.carrier_off_drive_a()}[placeholder])

    def carrier_off_drive_a(self):
        return self.sandbox.root / "stick" / "CODE.INI"

    def log_encoding(self):
        return os.fsencode

    def output_encoding(self):
        return "utf-8"

    def fault_env(self, fault, args):
        """OPT: the first write of the put that writes OPT fails with ENOSPC. A run with the
        interposed library counting the disk calls shows which call that is: the first write of
        the run where one put writes both keys (one rename), else the first write after the
        rename that ends the put of Code. The settings file is put back afterwards."""
        if fault != "OPT":
            return super().fault_env(fault, args)
        library = built(self._fault_inject) if self._fault_inject else None
        if library is None:
            raise Failure("no fault library: name it with BX_FAULT_INJECT")
        # Only the calls on the settings file count: the decoder's process and the pipe to it
        # are the program's too.
        env = {"LD_PRELOAD": str(library),
               "BX_FAULT_PATH": str(self.sandbox.settings.parent.resolve())}
        if self._sanitized:
            # The sanitizers' runtime is not the first library then.
            env["ASAN_OPTIONS"] = self._asan_options("verify_asan_link_order=0")
        settings = self.sandbox.settings.read_bytes()
        calls = self.sandbox.root / "disk_calls.log"
        self.run_command_line(args, extra_env=dict(env, BX_FAULT_LOG=str(calls)))
        self.sandbox.settings.write_bytes(settings)
        names = [line.split()[:2] for line in calls.read_text().splitlines()]
        renames = [i for i, (_, name) in enumerate(names) if name.startswith("rename")]
        if not renames:
            raise Failure(f"no put among the disk calls: {names}")
        start = renames[-2] + 1 if len(renames) > 1 else 0
        write = next((int(k) for k, name in names[start:renames[-1]] if "write" in name), None)
        if write is None:
            raise Failure(f"no write in the put of OPT among the disk calls: {names}")
        return dict(env, BX_FAULT_AT=str(write), BX_FAULT_ACTION="ENOSPC")

    def typed_name(self, name):
        drive_c = self._executable.parent / "dosdevices" / "c:"
        if name == FULL_PATH:
            # Through drive C:'s link, as the program finds the drive.
            return str(drive_c / "Programme" / "Brelvix" / SETTINGS_NAME)
        if name == AS_SHOWN:
            # The dialog opens in the folder with the link resolved, and shows it so.
            return str(drive_c.resolve() / "Programme" / "Brelvix" / SETTINGS_NAME)
        return name

    def _argv(self, args):
        return [*self._wrap, str(self._executable), *args]

    @contextlib.contextmanager
    def _users_drive_a(self, other_users):
        """Drive A:'s link moved from beside the program to the user's own
        $XDG_CONFIG_HOME/bxupdate/dosdevices; with OTHER_USERS those folders and the link are
        another user's, as root's run through sudo -E sees a technician's, and root's own home is
        an empty folder mounted over it in a mount namespace of the run's own."""
        if other_users and os.geteuid() != 0:
            pytest.skip("needs root, to run as root with another user's folders")
        config = self.sandbox.home / ".config"
        folders = (config, config / "bxupdate", config / "bxupdate" / "dosdevices")
        for folder in folders:
            folder.mkdir(mode=0o755, exist_ok=True)
            folder.chmod(0o755)
        link = folders[-1] / "a:"
        (self._executable.parent / "dosdevices" / "a:").rename(link)
        if other_users:
            for made in folders:
                os.chown(made, 65534, 65534)
            os.lchown(link, 65534, 65534)
            own = self.sandbox.root / "root-home"
            own.mkdir(mode=0o700)
            self._wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount --bind "$0" "$1" && shift && exec "$@"', str(own),
                          pwd.getpwuid(0).pw_dir]
        try:
            yield {}
        finally:
            self._wrap = []

    @contextlib.contextmanager
    def faulted(self, fault, args):
        """log_other_users_home: root's run with HOME and XDG_STATE_HOME in another user's home,
        as sudo -E leaves them; root's own home is a folder of the sandbox, mounted over it in a
        mount namespace of the run's own."""
        if fault in ("users_drive_a", "other_users_drive_a"):
            with self._users_drive_a(fault == "other_users_drive_a") as env:
                yield env
            return
        if fault != "log_other_users_home":
            with super().faulted(fault, args) as env:
                yield env
            return
        if os.geteuid() != 0:
            pytest.skip("needs root, to run as root with another user's home")
        tech = self.sandbox.home
        self.sandbox.state.mkdir(parents=True, exist_ok=True)
        for folder in (tech, tech / ".local", self.sandbox.state):
            os.chown(folder, 65534, 65534)
        own = self.sandbox.root / "root-home"
        own.mkdir(mode=0o700)
        self._wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                      'mount --bind "$0" "$1" && shift && exec "$@"', str(own),
                      pwd.getpwuid(0).pw_dir]
        try:
            yield {}
        finally:
            self._wrap = []
        made = sorted(p.name for p in self.sandbox.state.iterdir())
        if made:
            raise Failure(f"root's run made {made} in the other user's state folder")
        log = own / ".local" / "state" / "bxupdate" / "bxupdate.log"
        lines = log.read_bytes().splitlines() if log.is_file() else []
        if len(lines) != 1 or lines[0].split(b"\t")[2] != b"completed":
            raise Failure(f"root's own log of runs {log} holds {lines}, not the run's one line")

    def _turn_kind(self):
        return "flock"

    def _turn_of(self, log):
        return log.parent

    def _turn_holder_user(self, log):
        if os.geteuid() != 0:
            return {}
        # Another user's process, which may open the folder.
        folder = log.parent
        for part in [folder, *folder.parents]:
            part.chmod(part.stat().st_mode | 0o055)
            if part == self.sandbox.root:
                break
        return dict(user=65534, group=65534, extra_groups=[])

    def _env(self, base):
        env = super()._env(base)
        if "DISPLAY" in env:
            env["QT_QPA_PLATFORM"] = "xcb"
        if self._sanitized:
            # The desktop's libraries leak a little (lsan.supp).
            env["ASAN_OPTIONS"] = self._asan_options()
            env["LSAN_OPTIONS"] = ":".join(
                filter(None, [env.get("LSAN_OPTIONS"), f"suppressions={HERE / 'lsan.supp'}"]))
        return env

    @staticmethod
    def _asan_options(*extra):
        """The caller's ASAN_OPTIONS and EXTRA, with the stack of each allocation taken by the
        slow unwinder: Debian's Qt and D-Bus libraries keep no frame pointers, and the fast one
        stops at their first frame, before the library that a suppression names."""
        return ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0",
                                      *extra]))

    def log_of_runs(self):
        return self.sandbox.state / "bxupdate" / "bxupdate.log"

    def expect_dialog(self, filter_text):
        self._window = self.display.wait_window(DIALOG_TITLE, self.process)
        # The file type list alone, at the dialog's foot: in the whole dialog OCR's reading of
        # it depends on the rest (the sandbox's random folder name among it), and now and then
        # misses it.
        self.display.expect_text(self._window, present=[filter_text], bottom=40)

    def choose(self, name):
        self.display.type(name)
        self.display.key(self._window, "Return")

    def cancel_dialog(self):
        self.display.key(self._window, "Escape")

    def expect_message(self, text):
        # The box is captioned with the application's title.
        self._window = self.display.wait_window(MESSAGE_TITLE, self.process)
        self.display.expect_text(self._window, present=[text])

    def answer_message(self):
        self.display.key(self._window, "Return")

    def expect_window(self, outcome):
        self._window = self.display.wait_window(WINDOW_TITLE, self.process)
        if outcome is Outcome.COMPLETED:
            self.display.expect_text(self._window, present=[outcome.label],
                                     absent=["Update failed"])
        else:
            self.display.expect_text(self._window, present=["Update nicht", "Update failed"],
                                     absent=["completed"])
        return self._window

    def _click_ok(self, window):
        # Qt places the button where the window's table says, in pixels at 96 DPI.
        x, y = GEOMETRY[96].button_centre()
        self.display.click(x, y, window=window)


class InstalledLinuxProgram(LinuxProgram):
    """An installed `bxupdate`, run where it is with the decoder it finds itself; drives A: and
    C: are mapped by links in /etc/bxupdate/dosdevices/ that the run makes and removes."""

    LINKS = Path("/etc/bxupdate/dosdevices")

    def __init__(self, program):
        super().__init__(program, varnok="", decoder_dir="")
        self._made = []

    def _install(self, decoder):
        beside = self._program.parent / "dosdevices"
        for link in (beside / "a:", beside / "c:", self.LINKS / "a:", self.LINKS / "c:"):
            if os.path.lexists(link):
                raise Failure(f"{link} is there already: this machine maps its drives itself, "
                              "and the test would change what it maps")
        for folder in (self.LINKS.parent, self.LINKS):
            if not folder.exists():
                folder.mkdir()
                self._made.insert(0, folder)
        for drive, target in (("a:", self.sandbox.drive_a), ("c:", self.sandbox.drive_c)):
            (self.LINKS / drive).symlink_to(target)
            self._made.insert(0, self.LINKS / drive)
        self._executable = self._program

    def stop(self):
        super().stop()
        for path in self._made:
            if path.is_symlink():
                path.unlink()
            else:
                path.rmdir()
        self._made = []


class WineProgram(Program):
    """The build's `BxUpdate.exe` in the build's own Wine prefix, copied to C:\\BxUpdateE2E with
    the decoder beside it as Varnok.dll; drive A: is the prefix's `dosdevices/a:` link and
    C:\\Programme\\Brelvix its drive_c. The prefix is shared, so its runs take turns."""

    kind = "wine"
    APP = r"C:\BxUpdateE2E"
    CARRIER = r"A:\CODE.INI"
    # Seconds that the server of command-line runs waits for the next: starting a server takes
    # seconds, a run in a running one a fraction of a second.
    LINGER = 15

    def __init__(self, program, varnok, decoder_dir, reader, prefix: WinePrefix, holder=None):
        super().__init__()
        self._program = Path(program)
        self._varnok = Path(varnok)
        self._decoder_dir = Path(decoder_dir)
        self._reader = Path(reader)
        self._holder = Path(holder) if holder else None
        self.prefix = prefix
        self._executable = self.APP + r"\BxUpdate.exe"
        self._report = None
        self._stray = False  # a run that did not end by itself may have left programs behind

    def _drive_c(self):
        return self.prefix.ready().drive_c

    def _install(self, decoder):
        app = self.prefix.unix_path(self.APP)
        for folder in (self.sandbox.brelvix, app):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        shutil.copy2(built(self._program), app / "BxUpdate.exe")
        # The decoder's host, which the program starts beside itself.
        host = "BxUpdateHost.exe"
        shutil.copy2(built(self._program.with_name(host)), app / host)
        if decoder:
            shutil.copy2(built(self._decoder(decoder)), app / "Varnok.dll")
        self._map_drive_a()

    def _map_drive_a(self):
        link = self.prefix.path / "dosdevices" / "a:"
        if os.path.lexists(link):
            link.unlink()
        link.symlink_to(self.sandbox.drive_a)

    def _decoder(self, kind):
        if kind == "reference":
            return self._varnok
        return self._decoder_dir / f"libdecoder_{kind}.dll"

    def path_argument(self, placeholder):
        return {SETTINGS: "C:\\Programme\\Brelvix\\" + self.sandbox.settings_name,
                THROUGH_DRIVE_LINK: "C:\\Programme\\Brelvix\\" + self.sandbox.settings_name,
                CARRIER: self.CARRIER, IN_NO_FOLDER: "C:\\Programme\\Fehlt\\" + SETTINGS_NAME,
                CARRIER_OFF_DRIVE_A: self.APP + "\\CODE.INI"}[placeholder]

    def carrier_off_drive_a(self):
        # Beside the program, in a folder that the run makes and removes.
        return self.prefix.unix_path(self.APP) / "CODE.INI"

    def log_encoding(self):
        return lambda text: text.encode("cp1252")

    def output_encoding(self):
        return "cp1252"

    @contextlib.contextmanager
    def faulted(self, fault, args):
        """held: another Windows program holds the settings file open, sharing only reading, for
        as long as the run takes."""
        if fault != "held":
            with super().faulted(fault, args) as env:
                yield env
            return
        if self._holder is None:
            raise Failure("no file holder: name it with BX_FILE_HOLDER")
        self.prefix.serve(self.LINGER)
        holder = subprocess.Popen(
            [*wine(), str(built(self._holder)), self.path_argument(SETTINGS)],
            env=self._env(os.environ.copy()), cwd=self.sandbox.cwd, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = holder.stdout.readline()
            if line.strip() != b"held":
                raise Failure(f"the file holder does not hold the file: {line!r} "
                              f"{holder.stderr.read1() if holder.poll() is not None else b''!r}")
            yield {}
        finally:
            holder.stdin.close()
            try:
                holder.wait(30)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()

    def _argv(self, args):
        return [*wine(), self._executable, *args]

    def _turn_kind(self):
        return "byte"

    def _env(self, base):
        return self.prefix.env(super()._env(base))

    def log_of_runs(self):
        # %LOCALAPPDATA%: Wine names the prefix's user after the Unix user.
        user = pwd.getpwuid(os.getuid()).pw_name
        return self.prefix.drive_c.joinpath("users", user, "AppData", "Local", "BxUpdate",
                                            "BxUpdate.log")

    def screenshot_name(self, name):
        return "wine-" + {"message_box": "msgbox"}.get(name, name) + ".png"

    def icon_size(self):
        # At another DPI Wine scales the icon with the screen.
        return "32 x 32" if self.prefix.dpi == 96 else None

    def start(self, display, args=(), output_redirected=True):
        # A server that command-line runs left knows no display: the window gets a server of its
        # own.
        self.prefix.stop()
        super().start(display, args, output_redirected)

    def run_command_line(self, args, timeout=60, extra_env=None, cwd=None):
        self.prefix.serve(self.LINGER)
        try:
            return super().run_command_line(args, timeout, extra_env, cwd)
        except Failure:
            self._stray = True
            raise

    def run_batch(self, text, args, timeout=60):
        """Runs the batch file TEXT with cmd, as bxupdate-fleet.bat beside the program, with ARGS
        and BXUPDATE naming the program; its exit status and both outputs."""
        batch = self.APP + "\\bxupdate-fleet.bat"
        self.prefix.unix_path(batch).write_bytes(text.replace("\n", "\r\n").encode("cp1252"))
        self.prefix.serve(self.LINGER)
        try:
            return run_to_files([*wine(), "cmd", "/c", batch, *args],
                                self._command_line_env({"BXUPDATE": self._executable}),
                                self.sandbox.cwd, timeout)
        except Failure:
            self._stray = True
            raise

    def temporary_folder(self):
        """%TEMP% of the prefix's user, as Wine sets it."""
        folder = self.prefix.drive_c.joinpath("users", pwd.getpwuid(os.getuid()).pw_name, "Temp")
        if not folder.is_dir():
            raise Failure(f"the prefix's %TEMP% {folder} is not there")
        return folder

    def stop(self):
        super().stop()
        if self.process is not None or self._stray:
            self.prefix.stop()
        self._restore_prefix()

    def _restore_prefix(self):
        for folder in (self.prefix.unix_path(self.APP),
                       self.prefix.drive_c / "Programme" / "Brelvix",
                       self.prefix.drive_c / "Programme" / "Fehlt"):
            shutil.rmtree(folder, ignore_errors=True)

    # --- the window reader, a Windows program in the same prefix that reads the program's
    # windows as Windows sees them

    def read(self, *args):
        """The window reader's report on ARGS, as Report."""
        env = self.prefix.env(self.sandbox.env(
            self.display.env() if self.display else os.environ))
        done = run_to_files([*wine(), str(built(self._reader)), *args], env, self.sandbox.root,
                            120)
        report = Report(done.stdout.decode("ascii", "replace"))
        if done.returncode != 0:
            raise Failure(f"window reader {' '.join(args)}: exit status {done.returncode}: "
                          f"{report.text}{done.stderr.decode(errors='replace')}")
        return report

    def expect_dialog(self, filter_text):
        report = self.read("dialog", "30000")
        dialog = report.first("dialog")
        expect_fields(dialog, caption=DIALOG_TITLE, readonly_box="0")
        # One entry: the filter's one description and pattern.
        expect_fields(dialog, types="1")
        x, y, width, height = rect(dialog["type_rect"])
        # Its file type as drawn, without the list's border and arrow button; the reading of the
        # small print is too uncertain to hold it to the pattern's letters.
        wanted = filter_text[:filter_text.index("(") + 1]
        read = [""]

        def shown():
            # The list may still be drawing: look again for a while.
            read[0] = self.display.read_screen_rect(x + 2, y, width - 22, height)
            return wanted in read[0]

        if not poll(shown, 5, 0.25):
            raise Failure(f"the dialog's file type reads {read[0]!r}, not {wanted!r}")

    def choose(self, name):
        # A bare name: the dialog resolves it in its initial folder.
        self.read("open", "5000", name)

    def cancel_dialog(self):
        self.read("cancel", "5000")

    def expect_message(self, text):
        box = self.read("msgbox", "20000").first("msgbox")
        expect_fields(box, caption=MESSAGE_TITLE, text=text, buttons="OK", icon="0", owner="0")

    def message_box(self):
        """The message box's fields as the window reader gives them."""
        return self.read("msgbox", "20000").first("msgbox")

    def answer_message(self):
        self.read("press-ok", "5000")

    def expect_window(self, outcome):
        report = self.read("window", "30000")
        window = report.first("window")
        controls = {c["id"]: c for c in report.all("control")}
        geometry = GEOMETRY[self.prefix.dpi]
        expect_fields(window, **{"class": "BxUpdateForm1"}, text=WINDOW_TITLE, visible="1",
                      client=geometry.client)
        ok = controls.get("1") or {}
        expect_fields(ok, **{"class": "Button"}, text="OK", visible="1",
                      rect=",".join(map(str, geometry.button)))
        tab_stops = [c["id"] for c in controls.values() if c["tabstop"] == "1"]
        if tab_stops != [window["focus"]] or window["focus"] != "1":
            raise Failure(f"tab stops {tab_stops} and focus {window['focus']}: the one tab stop "
                          "must be OK, holding the focus")
        labels = {"1001": Outcome.COMPLETED, "1002": Outcome.FAILED}
        for id_, shows in labels.items():
            expect_fields(controls.get(id_) or {}, **{"class": "Static"}, text=shows.label,
                          visible="1" if shows is outcome else "0")
        if not controls["1001"]["rect"].startswith("%d,%d," % geometry.lab_ok_place):
            raise Failure(f"labOK at {controls['1001']['rect']}, not {geometry.lab_ok_place}")
        expect_fields(controls["1002"], rect=",".join(map(str, geometry.lab_err)))
        self._report = report
        return self.display.find_window(WINDOW_TITLE, self.process)

    def _click_ok(self, window):
        # Where the reader found the button, on the screen.
        x, y = rect(self._report.first("window")["origin"])
        ok = next(c for c in self._report.all("control") if c["id"] == "1")
        left, top, width, height = rect(ok["rect"])
        self.display.click(x + left + width // 2, y + top + height // 2)

    def expect_ended(self):
        self.read("gone", "10000")
        super().expect_ended()

    def read_version(self):
        """The version resource of the build's BxUpdate.exe, as Report."""
        return self.read("version", "Z:" + str(self._program.resolve()).replace("/", "\\"))


class InstalledWineProgram(WineProgram):
    """An installed `BxUpdate.exe` (a Windows path) in the prefix it was installed in, with the
    decoder installed beside it. The run maps drive A: and puts C:\\Programme\\Brelvix\\DrvK7.ini
    in place, and restores both afterwards; it refuses a prefix that has such a file."""

    def __init__(self, program, prefix, reader):
        super().__init__("", "", "", reader, WinePrefix(prefix, arch=None))
        self._executable = program
        self._made = []
        self._drive_a_was = None

    def _drive_c(self):
        if not (self.prefix.path / "system.reg").exists():
            raise Failure(f"{self.prefix.path} is not a Wine prefix")
        if not self.prefix.unix_path(self._executable).exists():
            raise Failure(f"no {self._executable} in {self.prefix.path}")
        return self.prefix.drive_c

    def _install(self, decoder):
        settings = self.sandbox.settings
        if settings.exists():
            raise Failure(f"{settings} is there already; the test would overwrite it")
        folder = settings.parent
        while not folder.exists():
            self._made.insert(0, folder)  # outermost first
            folder = folder.parent
        for folder in self._made:
            folder.mkdir()
        link = self.prefix.path / "dosdevices" / "a:"
        if os.path.lexists(link):
            self._drive_a_was = os.readlink(link)
        self._map_drive_a()

    def _restore_prefix(self):
        settings = self.sandbox.settings if self.sandbox else None
        if settings is not None and settings.exists():
            settings.unlink()
        for folder in self._made:
            shutil.rmtree(folder, ignore_errors=True)
        link = self.prefix.path / "dosdevices" / "a:"
        if os.path.lexists(link):
            link.unlink()
        if self._drive_a_was is not None:
            link.symlink_to(self._drive_a_was)


def built(path):
    """PATH, which the build makes; fails when it is not there."""
    if not path.is_file():
        raise Failure(f"{path} is missing: build the preset first, or name the build's files with "
                      "BX_BUILD_DIR (or BX_PROGRAM, BX_VARNOK, BX_DECODER_DIR, BX_WINDOW_READER)")
    return path


def run_to_files(argv, env, cwd, timeout):
    """Runs ARGV with its output in files rather than pipes (file_output); its exit status and
    both outputs."""
    try:
        return file_output.run(argv, timeout, cwd=cwd, env=env)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(map(str, argv))} still runs after {timeout}s") from None


class Report:
    """The window reader's output: one line a thing, its kind first, then NAME=VALUE fields
    separated by TAB; bytes outside 0x20..0x7E are written \\xHH and read back as Windows-1252."""

    def __init__(self, text):
        self.text = text.replace("\r", "")
        self.lines = []
        for line in self.text.splitlines():
            kind, *fields = line.split("\t")
            values = {}
            for n, f in enumerate(fields):
                name, sep, value = f.partition("=")
                values[name if sep else str(n)] = _unescape(value if sep else f)
            self.lines.append((kind, values))

    def all(self, kind):
        return [values for k, values in self.lines if k == kind]

    def first(self, kind):
        found = self.all(kind)
        if not found:
            raise Failure(f"no {kind} in the window reader's report: {self.text}")
        return found[0]


def _unescape(value):
    raw = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                 value.encode("ascii", "replace"))
    return raw.decode("cp1252", "replace")


def rect(text):
    return tuple(int(n) for n in text.split(","))


def expect_fields(values, **wanted):
    wrong = {k: (values.get(k), v) for k, v in wanted.items() if values.get(k) != v}
    if wrong:
        raise Failure("; ".join(f"{k} is {got!r}, not {want!r}" for k, (got, want) in
                                wrong.items()) + f" (in {values})")


# --- the programs that a run names

def build_program(kind, dpi, env=os.environ):
    """The build's program of KIND, from the paths that CTest gives (BX_PROGRAM, BX_VARNOK,
    BX_DECODER_DIR; for Wine BX_WINDOW_READER, BX_WINE_PREFIX, BX_WINEARCH), each defaulting to
    its place in BX_BUILD_DIR (build/linux or build/win32 of the source tree)."""
    build = Path(env.get("BX_BUILD_DIR") or SOURCE_DIR / "build" / (
        "linux" if kind == "linux" else "win32"))

    def path(name, default):
        return Path(env.get(name) or build / default)

    if kind == "linux":
        return LinuxProgram(path("BX_PROGRAM", "bin/bxupdate"),
                            path("BX_VARNOK", "bin/libVarnok.so"),
                            path("BX_DECODER_DIR", "tests/decoders"),
                            sanitized=env.get("BX_SANITIZED") == "1",
                            fault_inject=path("BX_FAULT_INJECT", "bin/fault_inject.so"))
    prefix = path("BX_WINE_PREFIX", "tests/e2e/prefix")
    if dpi != 96:
        # A screen of another DPI has a prefix of its own, so that the others keep 96.
        prefix = Path(f"{prefix}-{dpi}dpi")
    return WineProgram(path("BX_PROGRAM", "bin/BxUpdate.exe"),
                       path("BX_VARNOK", "bin/Varnok.dll"),
                       path("BX_DECODER_DIR", "tests/decoders"), window_reader(env),
                       WinePrefix(prefix, env.get("BX_WINEARCH") or "win32", dpi),
                       holder=path("BX_FILE_HOLDER", "tests/e2e/file_holder.exe"))


def window_reader(env=os.environ):
    return Path(env.get("BX_WINDOW_READER") or
                SOURCE_DIR / "build" / "win32" / "tests" / "e2e" / "window_reader.exe")


def installed_program(kind, env=os.environ):
    """The installed program of KIND that the environment names, or None: BX_INSTALLED_PROGRAM
    (Linux), BX_INSTALLED_WINE_PROGRAM with WINEPREFIX (Wine)."""
    if kind == "linux":
        program = env.get("BX_INSTALLED_PROGRAM")
        return InstalledLinuxProgram(program) if program else None
    program = env.get("BX_INSTALLED_WINE_PROGRAM")
    if not program:
        return None
    if not env.get("WINEPREFIX"):
        raise Failure("BX_INSTALLED_WINE_PROGRAM needs WINEPREFIX, the prefix it is installed in")
    return InstalledWineProgram(program, env["WINEPREFIX"], window_reader(env))


def resource_lock(kind, scenario):
    """What runs of KIND that cannot share a moment hold: the Wine runs' prefix."""
    if kind != "wine" or scenario.only not in (None, "wine"):
        return None
    return "wine_e2e" if scenario.dpi == 96 else f"wine_e2e_{scenario.dpi}dpi"
