"""The Wine prefix that the Windows program runs in: quiet, made once at first use.

Made here for the build's own prefixes (WinePrefix.ready); an installed program's prefix is used
as it is. Needs Debian's wine and wine32 (wine64 for 64-bit prefixes).
"""

import fcntl
import os
import shutil
import subprocess
from pathlib import Path

# No Mono or Gecko install, no desktop menu entries, no debugger that would wait for a user when a
# program crashes.
_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"


class WinePrefix:
    def __init__(self, path: Path, arch=None, dpi=96):
        self.path = Path(path)
        self.arch = arch
        self.dpi = dpi

    def env(self, base=None):
        """The environment for a Wine program in this prefix."""
        env = dict(os.environ if base is None else base)
        env.update(WINEPREFIX=str(self.path), WINEDEBUG="-all", WINEDLLOVERRIDES=_OVERRIDES)
        if self.arch:
            env["WINEARCH"] = self.arch
        else:
            env.pop("WINEARCH", None)
        return env

    @property
    def drive_c(self):
        return self.path / "drive_c"

    def ready(self):
        """Makes the prefix, with its screen's DPI, unless an earlier run did; several test
        processes may ask at once. Its home folder is beside it, never the user's."""
        marker = self.path / ".bx-ready"
        self.path.parent.mkdir(parents=True, exist_ok=True)
        with open(f"{self.path}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if marker.exists():
                return self
            shutil.rmtree(self.path, ignore_errors=True)
            self.path.mkdir()
            home = Path(f"{self.path}.home")
            home.mkdir(exist_ok=True)
            env = self.env()
            env.pop("DISPLAY", None)
            env["HOME"] = str(home)
            log = Path(f"{self.path}.boot.log")
            steps = [["wineboot", "--init"]]
            if self.dpi != 96:
                steps.append(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v",
                              "LogPixels", "/t", "REG_DWORD", "/d", str(self.dpi), "/f"])
            with open(log, "wb") as out:
                for argv in steps:
                    if subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=out, timeout=300).returncode != 0:
                        raise RuntimeError(f"{' '.join(argv)} failed: {log.read_text()}")
                    # wineboot returns before the prefix is written out; the server's end
                    # marks it complete.
                    subprocess.run(["wineserver", "-w"], env=env, timeout=300)
            marker.touch()
        return self

    def stop(self):
        """Ends the prefix's server and every program still running in it."""
        if self.path.is_dir():
            env = self.env()
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
            subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=60)

    def unix_path(self, windows_path):
        """The native path of a path on drive C: of this prefix."""
        drive, _, rest = windows_path.partition(":")
        if drive.lower() != "c":
            raise ValueError(f"not on drive C: {windows_path}")
        return self.drive_c.joinpath(*[p for p in rest.split("\\") if p])
