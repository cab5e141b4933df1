"""Every scenario of the table against the program that the run names (--program), and with
`-m installed` the installed programs that the environment names."""

import contextlib
import difflib
import json
import os
import re
import shutil
from pathlib import Path

import pytest

from .programs import SOURCE_DIR, Program, installed_program, rect
from .sandbox import FIXTURES
from .scenarios import (ANY_TEXT, BY_NAME, CANCEL, CARRIER_BY_NAME, CARRIER_OFF_DRIVE_A,
                        DIALOG_TITLE, IN_NO_FOLDER,
                        INSTALLED_SCENARIO, KEPT, LOG_NOT_WRITTEN, MESSAGE_TITLE, PLACEHOLDERS, SETTINGS,
                        BACKUP_MADE,
                        SETTINGS_BY_NAME, UPDATED, WINDOW_TITLE, Batch, CommandLine, Scenario,
                        HelpBox, VersionResource, Window, scenario_named)
from .xdisplay import Failure


def test_scenario(scenario: Scenario, program: Program, request):
    if isinstance(scenario.face, Window):
        run_window(scenario, program, request.getfixturevalue("display"),
                   request.config.getoption("shots"))
    elif isinstance(scenario.face, CommandLine):
        run_command_line(scenario, program)
    elif isinstance(scenario.face, Batch):
        run_batch(scenario, program)
    elif isinstance(scenario.face, HelpBox):
        run_help_box(scenario, program, request.getfixturevalue("display"))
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
    sandbox = program.make_sandbox(scenario.decoder, scenario.settings_name)
    sandbox.stage(scenario.carrier, scenario.settings)
    if CARRIER_OFF_DRIVE_A in face.args:
        elsewhere = program.carrier_off_drive_a()
        elsewhere.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(sandbox.carrier, elsewhere)
    args = [program.path_argument(a) if a in PLACEHOLDERS else a for a in face.args]

    def shot(stage, title):
        name = scenario.shots.get(stage)
        if name and shots:
            window = display.wait_window(title, program.process, activate=False)
            display.screenshot(window, Path(shots) / program.screenshot_name(name))

    program.start(display, args)
    if face.dialog is not None:
        program.expect_dialog(face.filter)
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
    face: CommandLine = scenario.face
    if scenario.planted and os.geteuid() != 0:
        pytest.skip("another user's link is made by root, as whom the program runs")
    sandbox = program.make_sandbox(scenario.decoder, scenario.settings_name)
    sandbox.stage(scenario.carrier, scenario.settings)
    if scenario.planted:
        sandbox.plant(scenario.planted)
    cwd = None
    if any(a in BY_NAME for a in face.args):
        cwd = sandbox.brelvix
        if sandbox.carrier.is_file():
            shutil.copyfile(sandbox.carrier, cwd / "CODE.INI")
    by_name = {SETTINGS_BY_NAME: sandbox.settings_name, CARRIER_BY_NAME: "CODE.INI"}
    args = [program.path_argument(a) if a in PLACEHOLDERS else by_name.get(a, a)
            for a in face.args]
    log = program.log_of_runs()
    with program.faulted(face.fault, args) if face.fault else contextlib.nullcontext() as env:
        lines_before = _lines(log)  # after any run that finds out where the fault goes
        done = program.run_command_line(args, extra_env=dict(env or {}, LC_ALL=face.locale),
                                        cwd=cwd)
        lines = _log_lines(log)
    stdout, stderr = _text(done.stdout), _text(done.stderr)
    said = f"\nstandard output: {stdout!r}\nstandard error: {stderr!r}"
    for stream, printed in (("output", done.stdout), ("error", done.stderr)):
        if _ACTS_ON_A_TERMINAL.search(printed):
            raise Failure(f"standard {stream} holds a control byte that acts on a terminal{said}")
    if done.returncode != face.status:
        raise Failure(f"exit status {done.returncode}, not {face.status}{said}")
    # The first line (CR LF under Windows) in the program's own encoding, then the diff's bytes
    # as they stand.
    first, _, rest = done.stdout.partition(b"\n")
    wanted = face.stdout_for(program.kind)
    if face.json is not None:
        expect_json(face, program, done.stdout, said)
    elif face.shown is not None:
        expect_shown(face, program, done.stdout, said)
    elif first.rstrip(b"\r") != wanted.encode(program.output_encoding()):
        raise Failure(f"standard output is not {wanted!r} in {program.output_encoding()}{said}")
    if face.json is not None or face.shown is not None:
        pass
    elif face.diff:
        expect_diff(scenario, program, rest, said)
    elif rest and not face.more:
        raise Failure(f"standard output goes on with {rest!r}{said}")
    notes = [n.replace(SETTINGS, _escaped(program.path_argument(SETTINGS))) for n in face.notes]
    expect_stderr(face, face.reason_for(program.kind), stderr.splitlines(), said, notes, program)
    expect_settings(scenario, program)
    backup = expect_backup(scenario, program, sandbox, stderr, said) if face.backup else None
    if IN_NO_FOLDER in face.args and sandbox.in_no_folder.parent.exists():
        raise Failure(f"the update made {sandbox.in_no_folder.parent}")
    gained = lines[lines_before:]
    if face.status == 2 or not face.logs:
        if gained:
            raise Failure(f"a run that is no update added {gained} to the log of runs {log}")
        return
    if len(gained) != 1:
        raise Failure(f"the log of runs {log} gained {len(gained)} lines, not 1: {gained}")
    expect_log_line(face, program, gained[0], sandbox.carrier_codes(), backup)
    if face.status == 1:
        # The log's reason is the one that standard error gives.
        reason = gained[0].split(b"\t")[-1]
        said_reason = done.stderr.splitlines()[-1].rstrip(b"\r").removeprefix(b"BxUpdate: ")
        if reason != said_reason:
            raise Failure(f"the log's reason {reason!r} is not the one on standard error "
                          f"{said_reason!r}")


def fleet_batch():
    """The batch file of README.md's "Windows fleets", as it stands there."""
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    fleets = readme.split("\n### Windows fleets\n", 1)[1].split("\n#", 1)[0]
    batches = [b for b in re.findall(r"^```bat\n(.*?)^```$", fleets, re.MULTILINE | re.DOTALL)
               if b.startswith("@echo off\n")]
    if len(batches) != 1:
        raise Failure(f"README.md's Windows fleets show {len(batches)} batch files, not 1")
    return batches[0]


def run_batch(scenario, program):
    face: Batch = scenario.face
    sandbox = program.make_sandbox(scenario.decoder, scenario.settings_name)
    sandbox.stage(scenario.carrier, scenario.settings)
    temporary = set(program.temporary_folder().glob("bxupdate-*.json"))
    done = program.run_batch(fleet_batch(),
                             [program.path_argument(a) if a in PLACEHOLDERS else a
                              for a in face.args])
    said = f"\nstandard output: {done.stdout!r}\nstandard error: {_text(done.stderr)!r}"
    if done.returncode != face.status:
        raise Failure(f"the batch file's exit status is {done.returncode}, not {face.status}"
                      f"{said}")
    # The object as the program wrote it (UTF-8, LF), then the batch file's line (CR LF).
    lines = [line.rstrip(b"\r") for line in done.stdout.split(b"\n")]
    if lines[-1:] == [b""]:
        lines.pop()
    if len(lines) != (2 if face.json is not None else 1):
        raise Failure(f"the batch file printed {len(lines)} lines{said}")
    if face.json is not None:
        expect_json(face, program, lines[0] + b"\n", said)
    if not re.fullmatch(r"[^:]+: " + re.escape(face.said), lines[-1].decode("cp1252")):
        raise Failure(f"the batch file's last line does not say {face.said!r}{said}")
    expect_settings(scenario, program)
    left = set(program.temporary_folder().glob("bxupdate-*.json")) - temporary
    if left:
        raise Failure(f"the batch file left {sorted(left)} behind")


def _placed(wanted, program):
    """WANTED with SETTINGS as the program is given it, in dicts too."""
    if isinstance(wanted, dict):
        return {k: _placed(v, program) for k, v in wanted.items()}
    if isinstance(wanted, str):
        return wanted.replace(SETTINGS, program.path_argument(SETTINGS))
    return wanted


def _matches(got, wanted):
    if wanted == ANY_TEXT:
        return isinstance(got, str) and got != ""
    if isinstance(wanted, dict):
        return isinstance(got, dict) and all(k in got and _matches(got[k], v)
                                             for k, v in wanted.items())
    return got == wanted and type(got) is type(wanted)


def expect_json(face, program, output, said):
    """Standard output is one line (LF, no CR), one JSON object in UTF-8 with the row's members."""
    if output.count(b"\n") != 1 or not output.endswith(b"\n") or b"\r" in output:
        raise Failure(f"standard output is not one line ended by LF{said}")
    try:
        got = json.loads(output.decode("utf-8"))
    except ValueError as error:
        raise Failure(f"standard output is no JSON in UTF-8 ({error}){said}") from None
    wanted = _placed(face.json, program)
    if not _matches(got, wanted):
        raise Failure(f"the JSON object {got} does not hold {wanted}{said}")


def expect_shown(face, program, output, said):
    """--show's lines, in the program's own encoding."""
    lines = output.decode(program.output_encoding()).replace("\r\n", "\n").split("\n")
    wanted = [_placed(line, program) for line in face.shown] + [""]
    if len(lines) != len(wanted) or not all(
            line.startswith(w.removesuffix(ANY_TEXT)) and (w.endswith(ANY_TEXT) or line == w)
            for line, w in zip(lines, wanted)):
        raise Failure(f"standard output is not the lines {wanted}{said}")


def _backup_note(program):
    """The pattern of the note that names a backup of the settings file."""
    named = re.escape(_escaped(program.path_argument(SETTINGS)))
    return rf"BxUpdate: backup: {named}\.\d{{4}}-\d\d-\d\d@\d\d-\d\d-\d\d\.\d+~"


def expect_stderr(face, reason, lines, said, notes, program):
    """Standard error holds the message boxes' lines and the reason's line, in that order, and
    nothing else; a usage error its one line; a completed update its NOTES alone."""
    wanted = [f"BxUpdate: {m}" for m in face.messages]
    patterns = {LOG_NOT_WRITTEN: r"BxUpdate: the log of runs .+ could not be written: .+",
                BACKUP_MADE: _backup_note(program)}
    if face.status == 0:
        if len(lines) != len(notes) or not all(
                re.fullmatch(patterns[note], line) if note in patterns
                else line == f"BxUpdate: {note}"
                for line, note in zip(lines, notes)):
            raise Failure(f"standard error is not {notes}{said}")
        return
    if len(lines) != len(wanted) + 1 or lines[:-1] != wanted:
        raise Failure(f"standard error is not the lines {wanted} and one reason{said}")
    if not lines[-1].startswith("BxUpdate: ") or reason not in lines[-1]:
        raise Failure(f"the reason on standard error lacks {reason!r}{said}")


def expect_backup(scenario, program, sandbox, stderr, said):
    """The backup that standard error names stands beside the settings file and holds the
    settings fixture's bytes. Returns its name as the program gave it."""
    named = re.search(_backup_note(program), stderr)
    if named is None:
        raise Failure(f"standard error names no backup{said}")
    name = named.group(0).removeprefix("BxUpdate: backup: ")
    on_disk = sandbox.settings.parent / re.split(r"[\\/]", name)[-1]
    if not on_disk.is_file() or on_disk.read_bytes() != (FIXTURES / scenario.settings).read_bytes():
        raise Failure(f"the backup {on_disk} does not hold the settings file's old bytes{said}")
    return name


def expect_log_line(face, program, line, codes, backup=None):
    """LINE of the log of runs: seven fields as the row expects, and never the option code or
    option text (the echo decoder's text is the code); a backup named at the end of the reason."""
    fields = line.split(b"\t")
    if len(fields) != 7:
        raise Failure(f"the log line {line!r} has {len(fields)} fields, not 7")
    time, face_name, outcome, driver_type, version_tag, settings, reason = fields
    encode = program.log_encoding()
    logged = face.logged
    wanted = {
        "face": (face_name, b"command-line"),
        "outcome": (outcome, (face.log_outcome or ("completed" if face.status == 0 else "failed"))
                    .encode()),
        "driver type": (driver_type, encode(logged.driver_type)),
        "version tag": (version_tag, encode(logged.version_tag)),
        "settings file": (settings, encode(program.path_argument(logged.settings))
                          if logged.settings else b""),
    }
    wrong = {k: v for k, v in wanted.items() if v[0] != v[1]}
    if not re.fullmatch(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", time):
        wrong["time"] = (time, "local time with its offset")
    if backup is not None:
        if reason != encode("backup: " + backup):
            wrong["reason"] = (reason, "backup: " + backup)
    elif face.status == 0 and reason:
        wrong["reason"] = (reason, b"")
    elif face.status != 0 and face.reason_for(program.kind).encode("cp1252") not in reason:
        wrong["reason"] = (reason, face.reason_for(program.kind))
    if wrong:
        raise Failure(f"the log line {line!r}: " + "; ".join(
            f"{k} is {got!r}, not {want!r}" for k, (got, want) in wrong.items()))
    for code in codes:
        if len(code) >= 8 and code in line:
            raise Failure(f"the log line {line!r} holds the option code {code!r}")


def run_help_box(scenario, program, display):
    face: HelpBox = scenario.face
    program.make_sandbox(scenario.decoder)
    # Standard output that is no file: the help shows in its box.
    program.start(display, list(face.args), output_redirected=False)
    box = program.message_box()
    left, top, width, height = rect(box["rect"])
    screen_width, screen_height = rect(box["screen"])
    if box.get("caption") != MESSAGE_TITLE or not box.get("text", "").startswith(face.text_start):
        raise Failure(f"the box is not the help: {box}")
    if height > face.max_height:
        raise Failure(f"the help's box is {width} x {height} pixels, taller than "
                      f"{face.max_height}")
    if left < 0 or top < 0 or left + width > screen_width or top + height > screen_height:
        raise Failure(f"the help's box at {box['rect']} is not wholly on the screen of "
                      f"{box['screen']}")
    program.answer_message()
    program.expect_ended()


def run_version(scenario, program):
    face: VersionResource = scenario.face
    program.make_sandbox(scenario.decoder)
    report = program.read_version()
    wanted = {"icon": "1" if face.icon else "0", **face.numbers, **face.strings,
              **{f"{kind} language": v for kind, v in face.languages.items()}}
    got = dict(report.first("version"), icon=report.first("icon")["0"])
    for values in report.all("string"):
        got.update(values)
    got.update({f"{kind} language": v for kind, v in report.first("languages").items()})
    wrong = {k: got.get(k) for k, v in wanted.items() if got.get(k) != v}
    if wrong:
        raise Failure(f"the version resource has {wrong}, not {wanted}: {report.text}")


def expect_diff(scenario, program, diff, said):
    """DIFF is a unified diff, as --diff prints it, from the settings fixture to what the file
    holds after the update (with --check, would hold), both named as the command line names the
    file: its two headers, then hunks that turn the one into the other."""
    before = (FIXTURES / scenario.settings).read_bytes()
    after = scenario.after_for(program.kind)
    after = (FIXTURES / (UPDATED if after == KEPT else after)).read_bytes()
    name = _quoted_name(program.log_encoding()(program.path_argument(SETTINGS)))
    lines = _split_lines(diff)
    if lines[:2] != [b"--- " + name + b"\n", b"+++ " + name + b"\n"]:
        raise Failure(f"the diff does not begin with the settings file's name: {diff!r}{said}")
    # Lines as the diff shows them: their control bytes escaped, their line ends kept.
    old, out, used = [_shown_line(l) for l in _split_lines(before)], [], 0
    for line in lines[2:]:
        hunk = re.match(rb"@@ -(\d+)(?:,(\d+))? \+\d+(?:,\d+)? @@\n$", line)
        if hunk:
            start = int(hunk[1]) - (0 if hunk[2] == b"0" else 1)
            out += old[used:start]
            used = start
        elif line[:1] in (b" ", b"-") and used < len(old) and old[used] == line[1:]:
            used += 1
            out += [line[1:]] if line[:1] == b" " else []
        elif line[:1] == b"+":
            out.append(line[1:])
        else:
            raise Failure(f"the diff's line {line!r} does not fit the settings file: {diff!r}")
    if b"".join(out + old[used:]) != b"".join(_shown_line(l) for l in _split_lines(after)):
        raise Failure(f"the diff does not make the file's new bytes of its old ones: {diff!r}")


def expect_settings(scenario, program):
    """The settings file holds exactly the bytes that the scenario expects of this program."""
    after = scenario.after_for(program.kind)
    if scenario.settings is None and after == KEPT:
        if program.sandbox.settings.exists():
            raise Failure(f"the run made {program.sandbox.settings}")
        return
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


def _log_lines(path):
    """The lines of the log of runs, without their line ends; none where a link or another
    user's file stands in its place."""
    if not path.exists() or path.is_symlink() or path.stat().st_uid != os.geteuid():
        return []
    return path.read_bytes().splitlines()


def _lines(path):
    return len(_log_lines(path))


# What may reach a terminal from the program: no control byte but TAB and LF, a CR only before an
# LF (the Windows program's line ends, a CR LF file's lines in a diff), and no DEL.
_ACTS_ON_A_TERMINAL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\r(?!\n)")
_CONTROL = "[\x00-\x08\x0a-\x1f\x7f]"


def _escaped(text):
    """TEXT (a name, a reason) as the program prints it: control bytes but TAB as %HH."""
    return re.sub(_CONTROL, lambda m: f"%{ord(m[0]):02X}", text)


def _shown_line(line):
    """A line of a file as --diff shows it: its control bytes as %HH, its LF or CR LF kept."""
    end = b"\r\n" if line.endswith(b"\r\n") else b"\n" if line.endswith(b"\n") else b""
    body = line[:len(line) - len(end)]
    return re.sub(_CONTROL.encode(), lambda m: b"%%%02X" % m[0][0], body) + end


def _quoted_name(name):
    """NAME as a diff's header shows it: in double quotes with C's escapes, as git quotes it,
    when it holds a control byte or a double quote."""
    if not re.search(rb'[\x00-\x1f\x7f"]', name):
        return name
    named = {7: b"\\a", 8: b"\\b", 9: b"\\t", 10: b"\\n", 11: b"\\v", 12: b"\\f", 13: b"\\r",
             34: b'\\"', 92: b"\\\\"}
    return b'"' + b"".join(named.get(c) or (b"\\%03o" % c if c < 0x20 or c == 0x7F else
                                             bytes([c])) for c in name) + b'"'


def _split_lines(data):
    """DATA's lines, each with its LF (a CR alone ends none)."""
    return re.findall(rb"[^\n]*\n|[^\n]+$", data)


def _text(output):
    try:
        return output.decode("utf-8")
    except UnicodeDecodeError:
        return output.decode("cp1252", "replace")
