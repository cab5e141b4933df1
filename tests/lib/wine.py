"""Private, quiet Wine prefixes for tests. Needs Debian's wine and wine32 (wine64 for 64-bit
prefixes); the programs run get no standard input.

    prefix = WinePrefix.make()             # a fresh headless 32-bit prefix for this run alone
    prefix.serve()                         # one server for programs started at the same time
    result = prefix.run(["probe.exe", "script"], cwd=folder, timeout=60)
    prefix.clean()                         # wineserver -k, then the prefix is removed

    prefix = WinePrefix.ready(path, "win64")   # a shared prefix, made once; the caller keeps it

Every program runs with WINEDEBUG=-all and no Mono or Gecko install, no desktop menu entries
and no debugger that would wait for a user when a program crashes. The same prefixes as
scripts/lib/wine.sh makes (a shared prefix made by one is reused by the other).
"""

import fcntl
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
READY_MARK = ".bx-ready"  # in a shared prefix: its making has completed


class WineError(RuntimeError):
    """A prefix could not be made."""


def wine_env(prefix, arch="win32", base=None, headless=False):
    """The environment for running Wine in `prefix`: `base` (default: ours) with WINEPREFIX,
    WINEARCH, WINEDEBUG and WINEDLLOVERRIDES set; without DISPLAY and WAYLAND_DISPLAY when
    `headless`."""
    env = dict(os.environ if base is None else base)
    env.update(
        WINEPREFIX=str(prefix),
        WINEARCH=arch,
        WINEDEBUG="-all",
        WINEDLLOVERRIDES=DLL_OVERRIDES,
    )
    if headless:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    return env


class WinePrefix:
    """One Wine prefix. Use `make` or `ready`; as a context manager it is cleaned at the end."""

    def __init__(self, path, arch="win32", headless=False, owned=False):
        self.path = Path(path)
        self.arch = arch
        self.env = wine_env(self.path, arch, headless=headless)
        self._owned = owned  # made for this run alone: `clean` removes it

    @classmethod
    def make(cls, directory=None, arch="win32"):
        """A fresh headless prefix in `directory` (a folder made for it alone, or a new temporary
        one), initialised. Raises WineError, with wineboot's output, when that fails."""
        if directory is None:
            directory = tempfile.mkdtemp(prefix="wineprefix.")
        else:
            os.makedirs(directory, exist_ok=True)
        # Wine refuses a prefix folder that is not owned by the user running it.
        prefix = cls(os.path.abspath(directory), arch, headless=True, owned=True)
        try:
            prefix._boot(prefix.path / ".wineboot.log")
        except BaseException:
            prefix.clean()
            raise
        return prefix

    @classmethod
    def ready(cls, path, arch="win32"):
        """The shared prefix at `path`, made once: later calls, from this process or others at
        the same time, reuse it. The caller keeps the prefix (`clean` does not remove it)."""
        path = Path(os.path.abspath(path))
        path.parent.mkdir(parents=True, exist_ok=True)
        prefix = cls(path, arch)
        with open(f"{path}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (path / READY_MARK).is_file():
                shutil.rmtree(path, ignore_errors=True)
                path.mkdir(parents=True)
                prefix._boot(Path(f"{path}.boot.log"))
                (path / READY_MARK).touch()
        return prefix

    def _boot(self, log):
        # wineboot returns before the prefix is written out; the server's end marks it complete.
        with open(log, "wb") as out:
            booted = subprocess.run(
                ["wineboot", "--init"],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
            )
        if booted.returncode != 0:
            raise WineError(
                f"wineboot failed ({booted.returncode}) in {self.path}:\n"
                + Path(log).read_text(errors="replace")
            )
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL)

    def serve(self, linger=30):
        """Starts the prefix's wineserver and keeps it running until `stop`, or until no program
        has run in it for `linger` seconds (so that a run that dies leaves none behind). Without
        it programs started at the same time race to start a server (one then fails with
        "recvmsg: Connection reset by peer"), and an idle server ends after 3 s."""
        subprocess.run(
            ["wineserver", f"-p{linger}"], env=self.env, stdin=subprocess.DEVNULL, check=True
        )

    def run(self, args, cwd=None, timeout=None, **options):
        """Runs the Windows program args[0] with args[1:] in this prefix, standard input from
        /dev/null, and returns the subprocess.CompletedProcess with its output as bytes (unless
        `options` send stdout or stderr elsewhere). Raises subprocess.TimeoutExpired after
        `timeout` seconds.
        The output goes through temporary files, not pipes: Wine's own background processes,
        started by the first program of a server, inherit them and would hold a pipe open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            options.setdefault("stdout", out)
            options.setdefault("stderr", err)
            done = subprocess.run(
                ["wine", *[str(a) for a in args]],
                cwd=cwd,
                env=self.env,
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
                subprocess.run(
                    ["wineserver", flag],
                    env=self.env,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )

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
