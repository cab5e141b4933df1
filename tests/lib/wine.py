"""Private, quiet Wine prefixes for tests: the conformance run's and the end-to-end harness's.
Needs Debian's wine and wine32 (wine64 for 64-bit prefixes); the programs run get no standard
input.

    prefix = WinePrefix.make()             # a fresh headless 32-bit prefix for this run alone
    prefix.serve()                         # one server for programs started at the same time
    result = prefix.run(["probe.exe", "script"], cwd=folder, timeout=60)
    prefix.clean()                         # wineserver -k, then the prefix is removed

    prefix = WinePrefix(path, "win64", dpi=120).ready()   # a shared prefix, made once; kept
    subprocess.run(["wine", ...], env=prefix.env(base))   # a program of the caller's own

Every program runs with WINEDEBUG=-all and no Mono or Gecko install, no desktop menu entries
and no debugger that would wait for a user when a program crashes. A shared prefix is the same
as scripts/lib/wine.sh makes (one made by either is reused by the other): its folder, the lock
file beside it, and the mark that its making has completed.
"""

import fcntl
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
READY_MARK = ".bx-ready"  # in a shared prefix: its making has completed
SERVER_TIMEOUT = 60  # seconds for wineserver -k or -w


class WineError(RuntimeError):
    """A prefix could not be made."""


class WinePrefix:
    """One Wine prefix at `path`. `arch` is WINEARCH for making it (None: a prefix used as it
    stands, which Wine then takes as it was made); `dpi` the screen's for making it (Wine's
    LogPixels); `headless` runs its programs without DISPLAY and WAYLAND_DISPLAY. Use `make` or
    `ready`; as a context manager it is cleaned at the end."""

    def __init__(self, path, arch="win32", dpi=96, headless=False, owned=False):
        self.path = Path(os.path.abspath(path))
        self.arch = arch
        self.dpi = dpi
        self.headless = headless
        self._owned = owned  # made for this run alone: `clean` removes it

    def env(self, base=None):
        """The environment for a Wine program in this prefix: `base` (default: ours) with
        WINEPREFIX, WINEARCH, WINEDEBUG and WINEDLLOVERRIDES set."""
        env = dict(os.environ if base is None else base)
        env.update(WINEPREFIX=str(self.path), WINEDEBUG="-all", WINEDLLOVERRIDES=DLL_OVERRIDES)
        if self.arch:
            env["WINEARCH"] = self.arch
        else:
            env.pop("WINEARCH", None)
        if self.headless:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        return env

    @property
    def drive_c(self):
        return self.path / "drive_c"

    def unix_path(self, windows_path):
        """The native path of a path on drive C: of this prefix."""
        drive, _, rest = windows_path.partition(":")
        if drive.lower() != "c":
            raise ValueError(f"not on drive C: {windows_path}")
        return self.drive_c.joinpath(*[p for p in rest.split("\\") if p])

    # --- making

    @classmethod
    def make(cls, directory=None, arch="win32"):
        """A fresh headless prefix in `directory` (a folder made for it alone, or a new temporary
        one), initialised. Raises WineError, with wineboot's output, when that fails."""
        if directory is None:
            directory = tempfile.mkdtemp(prefix="wineprefix.")
        else:
            os.makedirs(directory, exist_ok=True)
        # Wine refuses a prefix folder that is not owned by the user running it.
        prefix = cls(directory, arch, headless=True, owned=True)
        try:
            prefix._boot(prefix.path / ".wineboot.log")
        except BaseException:
            prefix.clean()
            raise
        return prefix

    def ready(self):
        """Makes this shared prefix, with its screen's DPI, unless an earlier run did; several
        processes may ask at once, and later calls reuse it. The caller keeps the prefix (`clean`
        does not remove it). Returns the prefix. Raises WineError when its making fails."""
        self.path.parent.mkdir(parents=True, exist_ok=True)
        with open(f"{self.path}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (self.path / READY_MARK).is_file():
                shutil.rmtree(self.path, ignore_errors=True)
                self.path.mkdir(parents=True)
                self._boot(Path(f"{self.path}.boot.log"), home=Path(f"{self.path}.home"))
                (self.path / READY_MARK).touch()
        return self

    def _boot(self, log, home=None):
        """wineboot, then the screen's DPI, with no display; with `home`, that folder (beside the
        prefix) as the home that Wine links the prefix's user folders to, never the user's."""
        env = self.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if home is not None:
            home.mkdir(exist_ok=True)
            env["HOME"] = str(home)
        steps = [["wineboot", "--init"]]
        if self.dpi != 96:
            steps.append(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                          "/t", "REG_DWORD", "/d", str(self.dpi), "/f"])
        with open(log, "wb") as out:
            for argv in steps:
                done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=300)
                if done.returncode != 0:
                    raise WineError(f"{' '.join(argv)} failed ({done.returncode}) in {self.path}:\n"
                                    + Path(log).read_text(errors="replace"))
                # wineboot returns before the prefix is written out; the server's end marks it
                # complete.
                subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                               timeout=300)

    # --- running

    def serve(self, linger=30):
        """Starts the prefix's wineserver and keeps it running until `stop`, or until no program
        has run in it for `linger` seconds (so that a run that dies leaves none behind). Without
        it programs started at the same time race to start a server (one then fails with
        "recvmsg: Connection reset by peer"), and an idle server ends after 3 s. Returns False
        when a server was running already (it keeps its own linger), True when this one started."""
        # No pipe: the server that stays would hold it open.
        done = subprocess.run(["wineserver", f"-p{linger}"], env=self.env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode == 2:  # another server holds the prefix's lock
            return False
        if done.returncode != 0:
            raise WineError(f"wineserver -p{linger} failed ({done.returncode}) in {self.path}")
        return True

    def run(self, args, cwd=None, timeout=None, base=None, **options):
        """Runs the Windows program args[0] with args[1:] in this prefix (environment `base`,
        default ours), standard input from /dev/null, and returns the subprocess.CompletedProcess
        with its output as bytes (unless `options` send stdout or stderr elsewhere). Raises
        subprocess.TimeoutExpired after `timeout` seconds, when the program has been killed.
        The output goes through temporary files, not pipes: Wine's own background processes,
        started by the first program of a server, inherit them and would hold a pipe open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            options.setdefault("stdout", out)
            options.setdefault("stderr", err)
            done = subprocess.run(
                ["wine", *[str(a) for a in args]],
                cwd=cwd,
                env=self.env(base),
                stdin=subprocess.DEVNULL,
                timeout=timeout,
                **options,
            )
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def stop(self):
        """Stops the prefix's wineserver and every program still running in it, and waits."""
        if self.path.is_dir():
            for flag in ("-k", "-w"):
                subprocess.run(["wineserver", flag], env=self.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=SERVER_TIMEOUT)

    def clean(self):
        """`stop`, then removes a prefix that `make` made."""
        self.stop()
        if self._owned:
            shutil.rmtree(self.path, ignore_errors=True)
            if self.path.exists():
                # A program still starting when the server was stopped (a run stopped while the
                # prefix was being made) may have started another.
                self.stop()
                shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clean()
        return False
