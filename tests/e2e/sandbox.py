"""The world one run sees: drive A: with the carrier file, drive C: with C:\\Programme\\Brelvix,
and a home of its own, so that nothing a program writes for the user (its log of runs under
$XDG_STATE_HOME, Qt's and fontconfig's caches) reaches the real home."""

import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

from .scenarios import SETTINGS_NAME

FIXTURES = Path(__file__).resolve().parent / "fixtures"


@dataclass
class Sandbox:
    root: Path  # a private temporary folder
    drive_c: Path  # the native folder of drive C:

    @classmethod
    def make(cls, drive_c=None):
        root = Path(tempfile.mkdtemp(prefix="bxupdate-e2e."))
        box = cls(root, Path(drive_c) if drive_c else root / "drive_c")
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
        return self.brelvix / SETTINGS_NAME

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
                   XDG_RUNTIME_DIR=str(self.runtime))
        return env

    def stage(self, carrier, settings):
        """The carrier and settings fixtures in place; None leaves the file out."""
        self.brelvix.mkdir(parents=True, exist_ok=True)
        if carrier:
            shutil.copyfile(FIXTURES / carrier, self.carrier)
        if settings:
            shutil.copyfile(FIXTURES / settings, self.settings)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
