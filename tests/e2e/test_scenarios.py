"""Every scenario of the table against the program that the run names (--program), and with
`-m installed` the installed programs that the environment names."""

import difflib
from pathlib import Path

import pytest

from .programs import Program, installed_program
from .sandbox import FIXTURES
from .scenarios import (CANCEL, CARRIER, DIALOG_TITLE, INSTALLED_SCENARIO, KEPT, MESSAGE_TITLE,
                        SETTINGS, WINDOW_TITLE, CommandLine, Scenario, VersionResource, Window,
                        scenario_named)
from .xdisplay import Failure


def test_scenario(scenario: Scenario, program: Program, request):
    if isinstance(scenario.face, Window):
        run_window(scenario, program, request.getfixturevalue("display"),
                   request.config.getoption("shots"))
    elif isinstance(scenario.face, CommandLine):
        run_command_line(scenario, program)
    else:
        run_version(scenario, program)


@pytest.mark.installed
@pytest.mark.parametrize("kind", ["linux", "wine"])
def test_installed(kind, request):
    program = installed_program(kind)
    if program is None:
        variable = "BX_INSTALLED_PROGRAM" if kind == "linux" else "BX_INSTALLED_WINE_PROGRAM"
        pytest.skip(f"{variable} names no installed program")
    request.addfinalizer(program.stop)
    scenario = scenario_named(INSTALLED_SCENARIO)
    run_window(scenario, program, request.getfixturevalue("display"), shots=None)


def run_window(scenario, program, display, shots):
    face = scenario.face
    sandbox = program.make_sandbox(scenario.decoder)
    sandbox.stage(scenario.carrier, scenario.settings)

    def shot(stage, title):
        name = scenario.shots.get(stage)
        if name and shots:
            window = display.wait_window(title, program.process, activate=False)
            display.screenshot(window, Path(shots) / program.screenshot_name(name))

    program.start(display)
    if face.dialog is not None:
        program.expect_dialog()
        shot("dialog", DIALOG_TITLE)
        if face.dialog == CANCEL:
            program.cancel_dialog()
        else:
            program.choose(program.typed_name(face.dialog))
    if face.message is not None:
        program.expect_message(face.message)
        shot("message", MESSAGE_TITLE)
        program.answer_message()
    window = program.expect_window(face.outcome)
    if face.dialog is None and display.windows_titled(DIALOG_TITLE, visible_only=False):
        # The update runs before the window shows, so a dialog would have held it back.
        raise Failure("a file dialog was open")
    icon = program.icon_size()
    sizes = display.icon_sizes(window)
    if not sizes or (icon and icon not in sizes):
        raise Failure(f"the window gives the desktop icons of {sizes}, not {icon or 'any size'}")
    shot("window", WINDOW_TITLE)
    program.close(face.close, window)
    program.expect_ended()
    expect_settings(scenario, program)


def run_command_line(scenario, program):
    face = scenario.face
    sandbox = program.make_sandbox(scenario.decoder)
    sandbox.stage(scenario.carrier, scenario.settings)
    log = program.log_of_runs()
    lines_before = _lines(log)
    args = [program.path_argument("settings") if a == SETTINGS else
            program.path_argument("carrier") if a == CARRIER else a for a in face.args]
    done = program.run_command_line(args)
    stdout, stderr = _text(done.stdout), _text(done.stderr)
    said = f"\nstandard output: {stdout!r}\nstandard error: {stderr!r}"
    if done.returncode != face.status:
        raise Failure(f"exit status {done.returncode}, not {face.status}{said}")
    if stdout.strip() != face.stdout:
        raise Failure(f"standard output is not {face.stdout!r}{said}")
    missing = [t for t in face.stderr if t not in stderr]
    if missing:
        raise Failure(f"standard error lacks {missing}{said}")
    expect_settings(scenario, program)
    if _lines(log) != lines_before + 1:
        raise Failure(f"the log of runs {log} gained {_lines(log) - lines_before} lines, not 1")


def run_version(scenario, program):
    face: VersionResource = scenario.face
    program.make_sandbox(scenario.decoder)
    report = program.read_version()
    wanted = {"icon": "1" if face.icon else "0", **face.numbers, **face.strings}
    got = dict(report.first("version"), icon=report.first("icon")["0"])
    for values in report.all("string"):
        got.update(values)
    wrong = {k: got.get(k) for k, v in wanted.items() if got.get(k) != v}
    if wrong:
        raise Failure(f"the version resource has {wrong}, not {wanted}: {report.text}")


def expect_settings(scenario, program):
    """The settings file holds exactly the bytes that the scenario expects of this program."""
    after = scenario.after_for(program.kind)
    expected = (FIXTURES / (scenario.settings if after == KEPT else after)).read_bytes()
    written = program.sandbox.settings
    if not written.exists():
        raise Failure(f"no settings file {written}")
    got = written.read_bytes()
    if got != expected:
        diff = difflib.unified_diff([repr(l) for l in expected.splitlines(True)],
                                    [repr(l) for l in got.splitlines(True)], "expected",
                                    "written", lineterm="")
        raise Failure("the settings file differs from what was expected:\n" + "\n".join(diff))


def _lines(path):
    return len(path.read_bytes().splitlines()) if path.exists() else 0


def _text(output):
    try:
        return output.decode("utf-8")
    except UnicodeDecodeError:
        return output.decode("cp1252", "replace")
