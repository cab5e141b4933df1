"""The world one run sees: drive A: with the carrier file, drive C: with C:\\Programme\\Brelvix,
and a home of its own, so that nothing a program writes for the user (its log of runs under
$XDG_STATE_HOME, Qt's and fontconfig's caches) reaches the real home.

Its session bus is an address in its own runtime folder, where no bus listens: Qt's accessibility
bridge, which asks for the session bus as the window is made, finds none at once. Left to the
caller, the program would talk to a desktop's real bus, or, with no address at all, libdbus would
fork from the program's D-Bus thread to start a bus by X11 autolaunch, and leave LeakSanitizer a
buffer of that attempt at every exit."""

import os
import pwd
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

from .scenarios import LARGE_CODE, LARGE_SIZE, SETTINGS_NAME, Carrier, Made, Planted

FIXTURES = Path(__file__).resolve().parent / "fixtures"


@dataclass
class Sandbox:
    root: Path  # a private temporary folder
    drive_c: Path  # the native folder of drive C:
    settings_name: str = SETTINGS_NAME  # the settings file's name in C:\\Programme\\Brelvix

    @classmethod
    def make(cls, drive_c=None, settings_name=SETTINGS_NAME):
        root = Path(tempfile.mkdtemp(prefix="bxupdate-e2e."))
        box = cls(root, Path(drive_c) if drive_c else root / "drive_c", settings_name)
        for folder in (box.drive_a, box.home, box.cwd):
            folder.mkdir(parents=True)
        box.runtime.mkdir(mode=0o700)
        return box

    @property
    def drive_a(self):
        return self.root / "drive_a"

    @property
    def brelvix(self):
        return self.drive_c / "Programme" / "Brelvix"

    @property
    def settings(self):
        return self.brelvix / self.settings_name

    @property
    def in_no_folder(self):
        """A settings file in a folder of drive C: that is never made."""
        return self.drive_c / "Programme" / "Fehlt" / SETTINGS_NAME

    @property
    def carrier(self):
        return self.drive_a / "CODE.INI"

    @property
    def home(self):
        return self.root / "home"

    @property
    def state(self):
        return self.home / ".local" / "state"

    @property
    def runtime(self):
        return self.root / "runtime"

    @property
    def cwd(self):
        """The folder a program starts in: none of its files."""
        return self.root / "cwd"

    def env(self, base):
        env = dict(base)
        env.update(HOME=str(self.home), XDG_STATE_HOME=str(self.state),
                   XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_CACHE_HOME=str(self.home / ".cache"),
                   XDG_DATA_HOME=str(self.home / ".local" / "share"),
                   XDG_RUNTIME_DIR=str(self.runtime),
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.runtime / 'bus'}")
        return env

    def stage(self, carrier, settings):
        """The carrier (a fixture's name, Carrier or Made) and the settings fixture in place; None
        leaves the file out."""
        self.brelvix.mkdir(parents=True, exist_ok=True)
        if isinstance(carrier, Carrier):
            self.carrier.write_bytes(carrier.data)
        elif carrier is Made.FIFO:
            os.mkfifo(self.carrier)
        elif carrier is Made.DIRECTORY:
            self.carrier.mkdir()
        elif carrier is Made.LARGE:
            with open(self.carrier, "wb") as out:
                out.write(b"[Driver]\r\n")
                out.truncate(LARGE_SIZE)  # a hole: no disk and no time
                out.seek(0, os.SEEK_END)
                out.write(b"\r\nCode=" + LARGE_CODE + b"\r\n")
        elif carrier:
            shutil.copyfile(FIXTURES / carrier, self.carrier)
        if settings:
            self.settings.parent.mkdir(parents=True, exist_ok=True)  # a name may hold a folder
            shutil.copyfile(FIXTURES / settings, self.settings)

    def plant(self, planted):
        """PLANTED's link of `nobody`'s on the way to the staged settings file, which moves to
        where the link leads."""
        nobody = pwd.getpwnam("nobody")
        if planted is Planted.FOLDER_TO_ROOT_FOLDER:
            private = self.root / "private"
            private.mkdir(mode=0o700)
            self.brelvix.rename(private / "Brelvix")
            self.brelvix.symlink_to(private / "Brelvix")
            os.lchown(self.brelvix, nobody.pw_uid, nobody.pw_gid)
            return
        if planted is Planted.FILE_TO_ROOT_FILE:
            folder = self.root / "private"
            folder.mkdir(mode=0o700)
        else:
            folder = self.root / "nobody"
            folder.mkdir()
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        self.settings.rename(folder / self.settings_name)
        if planted is Planted.FILE_TO_OWN_FILE:
            os.chown(folder / self.settings_name, nobody.pw_uid, nobody.pw_gid)
        self.settings.symlink_to(folder / self.settings_name)
        os.lchown(self.settings, nobody.pw_uid, nobody.pw_gid)

    def carrier_codes(self):
        """The values of the Code lines in the carrier, as bytes (UTF-16 read as 1252): what the
        log of runs must never hold."""
        if not self.carrier.is_file() or self.carrier.stat().st_size > 1024 * 1024:
            return [LARGE_CODE] if self.carrier.is_file() else []
        data = self.carrier.read_bytes()
        if data.startswith(b"\xff\xfe"):
            data = data[2:].decode("utf-16-le").encode("cp1252", "replace")
        return [line.split(b"=", 1)[1].split(b"\0")[0].rstrip(b"\r")
                for line in data.split(b"\n") if line.startswith(b"Code") and b"=" in line]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
