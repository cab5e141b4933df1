"""The Linux program run from outside as a script runs it: no display, the exit status, what goes
to standard output and error, and the line in the log of runs. Needs Debian's python3-pytest and
BX_BIN_DIR (bxupdate, libVarnok.so and varnok-encode)."""
import os
import pathlib
import subprocess

import pytest

BIN = pathlib.Path(os.environ["BX_BIN_DIR"])
OK = "Option Update completed!\n".encode()
# The failure caption's "ö" in UTF-8: the C locale's ASCII cannot hold it.
FAILED = "Update nicht möglich - Update failed\n".encode()


def run(tmp_path, *args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG", "LC_ALL")}
    env["XDG_STATE_HOME"] = str(tmp_path / "state")
    return subprocess.run([str(BIN / "bxupdate"), *args], capture_output=True, env=env,
                          cwd=tmp_path, timeout=60, check=False)


def log_lines(tmp_path):
    log = tmp_path / "state" / "bxupdate" / "bxupdate.log"
    return log.read_bytes().decode().splitlines() if log.exists() else []


def test_help_and_version_need_no_display(tmp_path):
    done = run(tmp_path, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"Usage: bxupdate [--settings FILE [--carrier FILE] [--check] [--diff]]\n")
    done = run(tmp_path, "--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"BxUpdate 1.00 (1.0.0.0)\n", b"")
    assert log_lines(tmp_path) == []


@pytest.mark.parametrize("args", [["--bogus"], ["--carrier", "CODE.INI"], ["DrvK7.ini"],
                                  ["--settings"], ["-platform", "offscreen"]])
def test_usage_errors(tmp_path, args):
    done = run(tmp_path, *args)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr.startswith(b"BxUpdate: ") and done.stderr.count(b"\n") == 1
    assert log_lines(tmp_path) == []


@pytest.fixture
def stage(tmp_path):
    """A carrier for driver K7 made by varnok-encode, and a settings file DrvK7.ini."""
    subprocess.run([str(BIN / "varnok-encode"), "--ini", str(tmp_path / "CODE.INI"), "--",
                    "K7,ver=203,opt=1"], check=True, capture_output=True)
    (tmp_path / "DrvK7.ini").write_bytes(b"[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n")
    return tmp_path


def test_an_update_that_completes(stage):
    done = run(stage, "--settings", "DrvK7.ini", "--carrier", "CODE.INI")
    assert (done.returncode, done.stdout, done.stderr) == (0, OK, b"")
    assert b"OPT=K7,ver=203,opt=1" in (stage / "DrvK7.ini").read_bytes()
    [line] = log_lines(stage)
    assert line.split("\t")[1:] == ["command-line", "completed", "K7", "203",
                                    str(stage / "DrvK7.ini"), ""]


def test_an_update_that_fails(stage):
    done = run(stage, "--settings", "DrvK7.ini", "--carrier", "missing.ini")
    assert (done.returncode, done.stdout) == (1, FAILED)
    assert done.stderr.startswith(b"BxUpdate: ") and done.stderr.count(b"\n") == 1
    assert (stage / "DrvK7.ini").read_bytes() == b"[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n"
    [line] = log_lines(stage)
    fields = line.split("\t")
    assert fields[1:3] == ["command-line", "failed"]
    assert fields[6] == done.stderr.decode().removeprefix("BxUpdate: ").rstrip("\n")


def test_a_log_that_cannot_be_written_changes_nothing(stage):
    (stage / "state").write_bytes(b"")  # a file where the log's folder would go
    done = run(stage, "--settings", "DrvK7.ini", "--carrier", "CODE.INI")
    assert (done.returncode, done.stdout, done.stderr) == (0, OK, b"")
