"""Private, quiet Wine prefixes, for the tests and the scripts alike: the unit tests' emulator
(scripts/wine_emulator), the end-to-end harness, the conformance run, the write faults, and
scripts/lib/wine.sh (through the command line below). Needs Debian's wine and wine32 (wine64 for
64-bit prefixes); the programs run get no standard input.

    prefix = WinePrefix.make()             # a fresh headless 32-bit prefix for this run alone
    prefix.serve()                         # one server for programs started at the same time
    result = prefix.run(["probe.exe", "script"], cwd=folder, timeout=60)
    prefix.clean()                         # wineserver -k, then the prefix is removed

    prefix = WinePrefix(path, "win64", dpi=120).ready()   # a shared prefix, made once; kept
    subprocess.run(["wine", ...], env=prefix.env(base))   # a program of the caller's own

Every program runs with WINEDEBUG=-all and no Mono or Gecko install, no desktop menu entries
and no debugger that would wait for a user when a program crashes. Every prefix is made the same
way: by wineboot without a display, with a home of its own beside it (FOLDER.home) that Wine
links the prefix's user folders to, never the user's, and with the screen's DPI.

From a shell (python3 wine.py COMMAND PREFIX [--arch ARCH] [--dpi N]):

    env PREFIX                   prints the variables of `env` as shell commands, for eval
    ready PREFIX                 makes the shared prefix unless an earlier run did (`ready`)
    make FOLDER                  makes a fresh headless prefix in FOLDER, for the caller alone
    run PREFIX -- PROGRAM [ARGS...]
                                 `ready`, then runs the Windows program in the prefix in place
                                 of this process (standard input as given)
    stop PREFIX                  stops the prefix's server and what runs in it (`stop`)
    clean FOLDER                 `stop`, then removes the prefix that `make` made, and its home
    alone FOLDER -- PROGRAM [ARGS...]
                                 `make`, runs the Windows program there with its output through
                                 files, then `clean` (which ends whatever it left running, such
                                 as a process that Wine was still starting when its parent was
                                 killed), then writes the program's output and exits with its
                                 status
    arch                         prints the word size this machine tests Windows programs at:
                                 win32, or win64 where it runs no 32-bit programs
    loader                       prints the command that starts a Windows program (`wine`, or
                                 Wine's 64-bit loader where the machine runs no 32-bit programs)
"""

import argparse
import fcntl
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import file_output

DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
LOADER_32 = "/usr/lib/wine/wine"  # Debian's wine32: the loader that Debian's `wine` starts first
LOADER_64 = "/usr/lib/wine/wine64"
READY_MARK = ".bx-ready"  # in a shared prefix: its making has completed
SERVER_TIMEOUT = 60  # seconds for wineserver -k or -w


class WineError(RuntimeError):
    """A prefix could not be made."""


_runs_32bit = None


def runs_32bit():
    """Whether this machine runs 32-bit x86 programs. A kernel without IA-32 emulation refuses
    them ("Exec format error"); Debian's `wine` command then starts no program at all, since it
    starts the 32-bit loader first whenever wine32 is installed. Asked once a process."""
    global _runs_32bit
    if _runs_32bit is None:
        try:
            done = subprocess.run([LOADER_32, "--version"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=60)
            _runs_32bit = done.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _runs_32bit = False
    return _runs_32bit


def wine():
    """The command that starts a Windows program: Debian's `wine`, or, on a machine that runs no
    32-bit programs, its 64-bit loader itself."""
    return ["wine"] if runs_32bit() else [LOADER_64]


def native_arch():
    """The Windows word size that this machine tests the Windows build at: win32, as the program
    ships, where 32-bit programs run; win64 where they do not."""
    return "win32" if runs_32bit() else "win64"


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
        if not runs_32bit():
            env["WINELOADER"] = LOADER_64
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
    def make(cls, directory=None, arch="win32", dpi=96):
        """A fresh headless prefix in `directory` (a folder made for it alone, or a new temporary
        one), initialised; its home beside it. Raises WineError, with wineboot's output, when
        that fails."""
        if directory is None:
            directory = tempfile.mkdtemp(prefix="wineprefix.")
        else:
            os.makedirs(directory, exist_ok=True)
        # Wine refuses a prefix folder that is not owned by the user running it.
        prefix = cls(directory, arch, dpi, headless=True, owned=True)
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
                self._boot(Path(f"{self.path}.boot.log"))
                (self.path / READY_MARK).touch()
        return self

    @property
    def home(self):
        """The home that Wine links the prefix's user folders to as it makes the prefix."""
        return Path(f"{self.path}.home")

    def _boot(self, log):
        """wineboot, then the screen's DPI, with no display and with the prefix's own home. Wine
        here now and then fails to start a program at all, wineboot's helpers too: a making that
        fails is made again once, from an empty folder."""
        try:
            self._boot_once(log)
        except WineError as first:
            subprocess.run(["wineserver", "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            subprocess.run(["wineserver", "-w"], env=self.env(), stdin=subprocess.DEVNULL,
                           timeout=60)
            shutil.rmtree(self.path, ignore_errors=True)
            self.path.mkdir(parents=True)
            print(f"wine.py: making the prefix {self.path} failed once, made again:\n{first}",
                  file=sys.stderr)
            self._boot_once(log)

    def _boot_once(self, log):
        env = self.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.home.mkdir(exist_ok=True)
        env["HOME"] = str(self.home)
        steps = [[*wine(), "wineboot", "--init"]]
        if self.dpi != 96:
            steps.append([*wine(), "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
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
        The output goes through temporary files (file_output)."""
        return file_output.run([*wine(), *[str(a) for a in args]], timeout, cwd=cwd,
                               env=self.env(base), **options)

    def stop(self):
        """Stops the prefix's wineserver and every program still running in it, and waits."""
        if self.path.is_dir():
            for flag in ("-k", "-w"):
                subprocess.run(["wineserver", flag], env=self.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=SERVER_TIMEOUT)

    def clean(self):
        """`stop`, then removes a prefix that `make` made, with its home."""
        self.stop()
        if self._owned:
            shutil.rmtree(self.path, ignore_errors=True)
            if self.path.exists():
                # A program still starting when the server was stopped (a run stopped while the
                # prefix was being made) may have started another.
                self.stop()
                shutil.rmtree(self.path, ignore_errors=True)
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clean()
        return False


# --- the command line, for scripts

def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # The Windows program's own arguments, after "--", are not this command's.
    program = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(prog="wine.py", description=__doc__.split("\n\n")[0],
                                     usage="%(prog)s COMMAND PREFIX [--arch ARCH] [--dpi N] "
                                           "[-- PROGRAM [ARGS...]]")
    parser.add_argument("command",
                        choices=("env", "ready", "make", "run", "stop", "clean", "alone", "arch",
                                 "loader"))
    parser.add_argument("prefix", nargs="?")
    parser.add_argument("--arch", default="win32", help="WINEARCH for making it (win32, win64)")
    parser.add_argument("--dpi", type=int, default=96, help="the screen's DPI for making it")
    args = parser.parse_args(argv)
    if args.command in ("arch", "loader"):
        print(native_arch() if args.command == "arch" else " ".join(wine()))
        return 0
    if args.prefix is None:
        parser.error(f"{args.command} needs a prefix")
    if program and args.command not in ("run", "alone"):
        parser.error(f"{args.command} takes no program")
    prefix = WinePrefix(args.prefix, args.arch, args.dpi, owned=args.command == "clean")
    try:
        if args.command == "env":
            env = prefix.env()
            for name in ("WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "WINELOADER"):
                if name in env:
                    print(f"export {name}={shlex.quote(env[name])}")
        elif args.command == "ready":
            prefix.ready()
        elif args.command == "make":
            WinePrefix.make(args.prefix, args.arch, args.dpi)
        elif args.command == "run":
            prefix.ready()
            if program:
                sys.stdout.flush()
                os.execvpe(wine()[0], [*wine(), *program], prefix.env())
        elif args.command == "alone":
            with WinePrefix.make(args.prefix, args.arch, args.dpi) as alone:
                done = alone.run(program)
            sys.stdout.buffer.write(done.stdout.replace(b"\r\n", b"\n"))
            sys.stderr.buffer.write(done.stderr.replace(b"\r\n", b"\n"))
            return done.returncode
        elif args.command == "stop":
            prefix.stop()
        else:
            prefix.clean()
    except WineError as error:
        print(f"wine.py {args.command}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
