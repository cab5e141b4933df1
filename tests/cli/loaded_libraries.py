#!/usr/bin/python3
"""The command line loads none of the window's libraries: the toolkit (libQt6*) for the Linux
program, the window's system DLLs (common controls and dialogs, the shell, themes, COM) for the
Windows program under Wine. Each way the command line ends is run once, an update with the
reference decoder among them (its host is the program again), and the libraries that every
process of the run loaded are read from the loader's own trace: LD_DEBUG=libs on Linux,
WINEDEBUG=+loaddll under Wine.

    loaded_libraries.py linux BIN_FOLDER FIXTURES
    loaded_libraries.py wine  BIN_FOLDER FIXTURES PREFIX ARCH

Prints each run and what it loaded that it must not; exit status 1 when one did, or when a trace
shows no library at all (a trace that was not written proves nothing)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

# The forms of the command line; SETTINGS and CARRIER stand for the files of the run.
# Each with the exit status it must end with, so that a run that failed early proves nothing.
RUNS = (
    (("--help",), 0),
    (("--version",), 0),
    (("--bogus",), 2),
    (("--show", "--settings", "SETTINGS"), 0),
    (("--show", "--settings", "SETTINGS", "--json"), 0),
    (("--settings", "SETTINGS", "--carrier", "CARRIER", "--check"), 0),
    (("--settings", "SETTINGS", "--carrier", "CARRIER", "--json", "--diff"), 0),
    (("--settings", "SETTINGS", "--carrier", "CARRIER"), 0),  # already up to date by now
)
SETTINGS_NAME = "DrvK7.ini"  # the reference carrier's driver type

LINUX_FORBIDDEN = re.compile(r"libQt6|bxupdate-window")
# What the window's DLLs are and pull in, as Wine names them in its trace.
WINE_FORBIDDEN = re.compile(r"\\(comctl32|comdlg32|shell32|shcore|uxtheme|ole32|oleaut32|combase|"
                            r"rpcrt4|oleacc)\.dll", re.IGNORECASE)


def arguments(run, settings, carrier):
    return [settings if a == "SETTINGS" else carrier if a == "CARRIER" else a for a in run]


def linux_loaded(program, args, work):
    """The libraries that every process of the run opened, from ld.so's trace of each."""
    trace = work / "trace"
    env = dict(os.environ, LD_DEBUG="libs", LD_DEBUG_OUTPUT=str(trace), LC_ALL="C.UTF-8",
               HOME=str(work / "home"), XDG_STATE_HOME=str(work / "state"))
    done = subprocess.run([str(program), *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    loaded = []
    for path in work.glob("trace.*"):
        for line in path.read_text(errors="replace").splitlines():
            m = re.search(r"calling init: (\S+)", line)
            if m:
                loaded.append(m.group(1))
        path.unlink()
    return done.returncode, loaded


def wine_loaded(prefix, program, args, work):
    """The DLLs that Wine loaded for the run's own processes (the program and its decoder's
    host), from its trace on standard error. Wine's processes that the run happens to start
    (wineboot, services, the desktop, when the prefix's server had ended) load the shell and COM
    themselves and are left out: a process counts by the first module it loads."""
    import file_output
    import wine
    env = prefix.env()
    env.update(WINEDEBUG="+pid,+loaddll", HOME=str(work / "home"))
    done = file_output.run([*wine.wine(), str(program), *args], 120, cwd=work, env=env)
    ours = {program.name.lower(), "bxupdatehost.exe"}
    first, loaded = {}, []
    for pid, name in re.findall(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\S+ Loaded L"([^"]+)"',
                                done.stderr.decode("utf-8", "replace"), re.MULTILINE):
        first.setdefault(pid, name.rsplit("\\", 1)[-1].lower())
        if first[pid] in ours:
            loaded.append(name)
    return done.returncode, loaded


def main(argv):
    mode, bin_folder, fixtures = argv[1], Path(argv[2]).resolve(), Path(argv[3]).resolve()
    work = Path(tempfile.mkdtemp(prefix="loaded_libraries."))
    failures = 0
    try:
        (work / "home").mkdir()
        carrier = work / "CODE.INI"
        shutil.copyfile(fixtures / "carrier_reference.ini", carrier)
        (work / SETTINGS_NAME).write_bytes(b"[Driver]\r\nCode=old\r\nOPT=old\r\n")
        if mode == "linux":
            program = bin_folder / "bxupdate"
            forbidden, load = LINUX_FORBIDDEN, lambda args: linux_loaded(program, args, work)
        else:
            import wine
            prefix = wine.WinePrefix(argv[4], argv[5]).ready()
            # The prefix's server and its own processes (services, the desktop) up before the
            # traced runs, untraced: they load the shell and COM themselves, and a first run
            # would start them with its trace.
            prefix.serve()
            prefix.run([bin_folder / "BxUpdate.exe", "--version"], cwd=work, timeout=120)
            program = bin_folder / "BxUpdate.exe"
            forbidden = WINE_FORBIDDEN
            load = lambda args: wine_loaded(prefix, program, args, work)  # noqa: E731
        for run, expected in RUNS:
            status, loaded = load(arguments(run, SETTINGS_NAME, carrier.name))
            bad = sorted({name for name in loaded if forbidden.search(name)})
            print(f"{' '.join(run)}: status {status}, {len(loaded)} libraries loaded"
                  + (f"; must not load: {', '.join(bad)}" if bad else ""))
            if not loaded:
                print("  no trace of the loader: nothing is proven")
            if status != expected:
                print(f"  the run should have ended with status {expected}")
            failures += bool(bad) or not loaded or status != expected
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
