"""The end-to-end scenarios: one row a scenario, each run against every program (the Linux
`bxupdate` and `BxUpdate.exe` under Wine) unless the row says why not.

A row names what the sandbox holds before the run (decoder, carrier file on drive A:, settings
file `C:\\Programme\\Brelvix\\DrvK7.ini` or the name the row gives), how the program is run and
answered (its face: the window with the file dialog, the command line, or the fleet's batch file
under cmd), and what must be seen and left behind. A carrier is a fixture, bytes given in the row (`code_carrier`), or one that the
run makes (`Made`: a FIFO, a folder, a sparse file of 100 MB).

fixtures/: `carrier_*.ini` and `settings_with_*.ini` are inputs; `after_*.ini` are the
exact bytes the settings file must hold after an update, the same for both programs: `*_kept.ini`
as our profile routines write it (every byte but the two values kept).
"""

import enum
from dataclasses import dataclass, field

# The system's own texts.
WINDOW_TITLE = "Brelvix Option Update"
DIALOG_TITLE = "Select your Brelvix directory"
MESSAGE_TITLE = "BxUpdate"
FILTER_TEXT = "Brelvix Settings (DrvK7.ini)"  # the dialog's file type for a K7 carrier
SETTINGS_NAME = "DrvK7.ini"

PROGRAMS = ("linux", "wine")


class Outcome(enum.Enum):
    COMPLETED = "Option Update completed!"
    FAILED = "Update nicht m\xf6glich - Update failed"

    @property
    def label(self):
        return self.value


class Close(enum.Enum):
    """How the user closes the window."""
    ENTER = "Return"
    KEYPAD_ENTER = "KP_Enter"
    ESCAPE = "Escape"
    OK_BUTTON = "a click on OK"
    CLOSE_BOX = "the title bar's close box"


# What the user does in the file dialog.
CANCEL = "cancel"
FULL_PATH = "the settings file's full path"  # typed in place of the bare name
AS_SHOWN = "the settings file's full path in its folder as the dialog shows it"


@dataclass(frozen=True)
class Window:
    """Started without arguments; the update runs before the window shows."""
    dialog: str | None  # a name to type, FULL_PATH, AS_SHOWN, CANCEL, or None: no dialog may show
    outcome: Outcome
    close: Close
    message: str | None = None  # the message box's text, answered with OK
    filter: str = FILTER_TEXT  # the dialog's one file type
    args: tuple = ()  # the command line, placeholders as in CommandLine


# Placeholders in a command line, each program putting its own form of the path.
SETTINGS = "<settings file>"  # the settings file that the row puts in place
CARRIER = "<carrier file>"  # A:\CODE.INI by the path that leads to it, not through the drive
IN_NO_FOLDER = "<settings file in a folder that does not exist>"  # C:\Programme\Fehlt\DrvK7.ini
# The settings file by a path through drive C:'s link in dosdevices (root's), on Linux.
THROUGH_DRIVE_LINK = "<settings file through drive C:'s link>"
# The carrier moved off drive A: (which then holds none) to a folder of the program's own.
CARRIER_OFF_DRIVE_A = "<carrier file on no drive A:>"
PLACEHOLDERS = (SETTINGS, CARRIER, IN_NO_FOLDER, THROUGH_DRIVE_LINK, CARRIER_OFF_DRIVE_A)
# Names relative to the current folder: a run that gives one starts in the settings file's folder,
# with a copy of the carrier beside it as CODE.INI.
SETTINGS_BY_NAME = "<settings file by its bare name>"
CARRIER_BY_NAME = "<carrier file by its bare name>"
BY_NAME = (SETTINGS_BY_NAME, CARRIER_BY_NAME)


# The note of a run whose log of runs could not be written: "the log of runs <its name> could not
# be written: <why>".
LOG_NOT_WRITTEN = "<the log of runs could not be written>"
# The note of a run that made a backup (--backup): "backup: <the settings file>.<time>.<pid>~".
BACKUP_MADE = "<the backup made>"


@dataclass(frozen=True)
class Logged:
    """The fields of the run's line in the log of runs besides its time, face and outcome."""
    driver_type: str = ""
    version_tag: str = ""
    settings: str | None = None  # a placeholder of the command line, or None: the field is empty


READ = Logged("K7", "203", SETTINGS)  # the carrier was read and its settings file named


@dataclass(frozen=True)
class CommandLine:
    """Run with ARGS, no window and no display. Standard output holds the outcome label's text,
    standard error the reason; a usage error (status 2) prints its one line on standard error and
    nothing else, and adds no line to the log of runs, since no update ran."""
    args: tuple
    status: int
    # A telling piece of the reason (of a usage error: of its line), or one a program.
    reason: str | dict = ""
    messages: tuple = ()  # the message boxes' texts, each a line "BxUpdate: <text>"
    logged: Logged = READ  # what the log line holds (no line for a usage error)
    # "OPT": the first disk write of the put of OPT fails with ENOSPC (an interposed library);
    # "held": another program holds the settings file open without sharing it for writing;
    # "log": the log of runs cannot be written (a file stands where its folder would be);
    # "log_link_to_settings": the log is a symbolic link to the settings file;
    # "log_folder_link": the log's folder is a symbolic link to a folder holding a log;
    # "log_turn_held": another process holds the turn at a full log of runs;
    # "log_other_users_home": root's run with another user's HOME and XDG_STATE_HOME;
    # "users_drive_a": drive A: mapped by the user's own link in ~/.config/bxupdate/dosdevices;
    # "other_users_drive_a": root's run where that link and its folders are another user's;
    # "log_folder_other_users": the log's folder and the log belong to another user
    fault: str | None = None
    # Lines of a completed run on standard error, each after "BxUpdate: ", SETTINGS standing for
    # the settings file as the program names it; LOG_NOT_WRITTEN for the line that says the log
    # of runs could not be written, whatever its name and reason.
    notes: tuple = ()
    # Standard output goes on after the outcome line with the unified diff of the settings file
    # from its fixture to what the row says it holds after (--diff).
    diff: bool = False
    # The log line's outcome field when not "completed" or "failed"; None with logs=False: no line
    # (--check, --help, --version, a log that cannot be written).
    log_outcome: str | None = None
    logs: bool = True
    # Standard output's first line in place of the outcome label (or one a program): what --help
    # and --version print; with `more`, other lines follow it.
    output: str | dict | None = None
    more: bool = False
    locale: str = "C.UTF-8"  # LC_ALL of the run
    # --json and --show --json: standard output is one line, a JSON object in UTF-8, that holds
    # these members (others may follow); SETTINGS in a value stands for the settings file as the
    # program is given it, ANY_TEXT for any string.
    json: dict | None = None
    # --show: standard output's lines, SETTINGS and ANY_TEXT as in `json`.
    shown: tuple | None = None
    # --backup made a backup of the settings fixture (BACKUP_MADE among the notes): it holds the
    # fixture's bytes, and the log's reason names it.
    backup: bool = False

    def stdout_for(self, program):
        """Standard output's first line ("" for none); without `more` the whole of it."""
        if self.output is not None:
            return self.output.get(program) if isinstance(self.output, dict) else self.output
        return {0: Outcome.COMPLETED.label, 1: Outcome.FAILED.label}.get(self.status, "")

    def reason_for(self, program):
        return self.reason.get(program) if isinstance(self.reason, dict) else self.reason


@dataclass(frozen=True)
class Batch:
    """The fleet's batch file that README.md shows ("Windows fleets"), run by cmd with ARGS and
    the program named by BXUPDATE, as a fleet's tool runs it: its exit status, then on standard
    output the program's JSON object (holding these members; None: no object, as after a usage
    error) and one line of its own, "<computer name>: SAID"."""
    args: tuple
    status: int
    json: dict | None
    said: str


@dataclass(frozen=True)
class Carrier:
    """A carrier file given by its bytes, for the rows where a line of the table shows the case
    better than a file beside it."""
    data: bytes


def code_carrier(code: bytes, before=b"", after=b""):
    """A carrier whose [Driver] holds CODE as its Code; with the echo decoder CODE is the option
    text too."""
    return Carrier(before + b"[Driver]\r\nCode=" + code + b"\r\n" + after)


class Made(enum.Enum):
    """A carrier that the run makes, where no file of the table can be it."""
    FIFO = "a FIFO that nobody writes to"
    DIRECTORY = "a folder"
    # Sparse, so made at once: [Driver] at the start and the key after 100 MB of NUL bytes, so that
    # the update completes only if the whole file is read.
    LARGE = "100 MB"


LARGE_SIZE = 100 * 1024 * 1024
LARGE_CODE = b"K7,ver=203,opt=1"

# Every byte value, in an order that keeps FF FE, FE FF and EF BB BF from its start: a file that
# is no text at all.
BINARY_NOISE = bytes((i * 167 + 13) % 256 for i in range(4096))


class Planted(enum.Enum):
    """A symbolic link of another user's (`nobody`) on the way to the settings file, which the
    run plants (as root, the program's user) after staging the files: the file it leads to holds
    the settings fixture."""
    FILE_TO_ROOT_FILE = "the settings file's name, to a file in a folder only root may enter"
    FOLDER_TO_ROOT_FOLDER = "C:\\Programme\\Brelvix, to a folder only root may enter"
    FILE_TO_OWN_FILE = "the settings file's name, to a file of nobody's in a folder of nobody's"


@dataclass(frozen=True)
class VersionResource:
    """The executable's identity as Windows reads it; no run."""
    numbers: dict
    strings: dict
    languages: dict = field(default_factory=dict)  # a resource type's languages, hex
    icon: bool = True


@dataclass(frozen=True)
class HelpBox:
    """Started with ARGS on the screen of 1024 x 768 (the Windows program's /?): one message box
    whose text begins with TEXT_START, at most MAX_HEIGHT pixels tall and wholly on the screen;
    its OK ends the program."""
    args: tuple
    text_start: str
    max_height: int = 700


KEPT = "the settings file as it was"


@dataclass(frozen=True)
class Scenario:
    name: str
    face: Window | CommandLine | Batch | VersionResource | HelpBox
    decoder: str | None = "echo"  # a test decoder's kind, "reference", or None: no decoder
    carrier: str | Carrier | Made | None = "carrier_k7.ini"  # a fixture, bytes, made, or none
    settings: str | None = "settings_with_comments.ini"
    settings_name: str = SETTINGS_NAME  # its name in C:\\Programme\\Brelvix
    after: str | dict = KEPT  # a fixture, or one a program
    # A screenshot's name for a stage: "dialog", "message" or "window".
    shots: dict = field(default_factory=dict)
    only: str | None = None  # the one program it runs on
    why_only: str = ""
    xfail: str | dict = field(default_factory=dict)  # a reason, or one a program
    dpi: int = 96
    planted: Planted | None = None  # a link of another user's on the way (runs as root only)

    def after_for(self, program):
        return self.after.get(program) if isinstance(self.after, dict) else self.after

    def xfail_for(self, program):
        return self.xfail if isinstance(self.xfail, str) else self.xfail.get(program)


UPDATED = "after_success_kept.ini"
NO_CODE = "no option code in"  # the reason when the carrier gives no Code
FILTER = "which the settings file's filter cannot carry"


LINK_REFUSED = "(nobody) to {} it does not own; not followed"
LINKS_ONLY = ("a link of another user's is made with root's lchown on the Linux program's own "
              "drive; the Windows program's reparse points are that side's")


def usage_error(name, args, reason):
    return Scenario(name, CommandLine(args, 2, reason))


SYNOPSIS = "[--carrier FILE] [--settings FILE [--check] [--diff]"  # the help's first line
ANY_TEXT = "<any text>"


def update_json(outcome, changed, check=False, code="K7,ver=203,opt=1", reason=None):
    """The members of --json's object for an update of SETTINGS with the echo decoder's code."""
    return {"outcome": outcome, "changed": changed, "check": check,
            "settings": {"named": SETTINGS, "opened": SETTINGS}, "reason": reason,
            "backup": None, "code": code, "opt": code}


def no_code(name, carrier):
    """A carrier that gives no option code: the update fails before the decoder runs."""
    return Scenario(name, CommandLine(("--settings", SETTINGS), 1, NO_CODE, logged=Logged()),
                    carrier=carrier)


def refused_type(name, byte):
    """A driver type holding BYTE, which would break the dialog's filter, is refused before the
    dialog and before the settings file is named."""
    return Scenario(name, CommandLine(("--settings", SETTINGS), 1, f"holds '{chr(byte)}', {FILTER}",
                                      logged=Logged(f"K{chr(byte)}7", "203")),
                    carrier=code_carrier(b"K" + bytes([byte]) + b"7,ver=203,opt=1"))


def hostile_decoder(name, act, reason, second=False):
    """The hostile decoder doing ACT (see tests/decoders/test_decoder.cpp) at the first reading,
    or with SECOND at the second after a first that went well: the update fails with REASON (a
    piece of it, or one a program) before anything is written."""
    return Scenario(f"hostile_decoder_{name}",
                    CommandLine(("--settings", SETTINGS), 1, reason,
                                logged=READ if second else Logged()),
                    decoder="hostile",
                    carrier=code_carrier(b"K7,ver=203," + act.encode() + (b"@2" if second else b"")))


def confined_decoder(act, tried, status=3):
    """The hostile decoder trying ACT (a file written, a socket, a program, a process left
    running) and ending its process with STATUS once it is refused: the update fails at once,
    its reason says what was TRIED."""
    return Scenario(f"hostile_decoder_{act}",
                    CommandLine(("--settings", SETTINGS), 1,
                                {"linux": f"the decoder ended its process (exit status {status}) "
                                          f"without an answer; it tried {tried}, which was "
                                          "refused"},
                                logged=Logged()),
                    decoder="hostile", carrier=code_carrier(b"K7,ver=203," + act.encode()),
                    only="linux", why_only="the Windows host's limits are the Windows build's own")


PAST_CODE = "the decoder wrote past the option code"
PAST_TEXT = "the decoder wrote past the 256 places and the NUL of the option text"

# Decoders that break the contract, each through the whole program. The decoder runs in a process
# of its own, so that what it does there reaches neither the program nor the settings file.
HOSTILE_DECODERS = [
    *(hostile_decoder(f"code_past_{n}{'_second' if second else ''}", f"code+{n}", PAST_CODE,
                      second)
      for n in (1, 40, 64, 200, 4400) for second in (False, True)),
    *(hostile_decoder(f"text_past_{n}", f"text+{n}", PAST_TEXT) for n in (4400, 65536)),
    hostile_decoder("exits", "exit",
                    "the decoder ended its process (exit status 0) without an answer"),
    hostile_decoder("aborts", "abort",
                    {"linux": "the decoder crashed (signal 6, SIGABRT)",
                     # The C runtime's abort ends a Windows process with status 3.
                     "wine": "the decoder ended its process (exit status 3) without an answer"}),
    hostile_decoder("crashes", "crash",
                    {"linux": "the decoder crashed (signal 11, SIGSEGV)",
                     "wine": "the decoder crashed (exception 0xC0000005, an access violation)"}),
    hostile_decoder("crashes_second", "crash",
                    {"linux": "the decoder crashed (signal 11, SIGSEGV)",
                     "wine": "the decoder crashed (exception 0xC0000005, an access violation)"},
                    second=True),
    # Sleeps for a minute: the time limit of a call ends it.
    hostile_decoder("hangs", "sleep", "the decoder did not answer within 5 s"),
    # "Code=" would replace the driver's code.
    hostile_decoder("empties_code", "empty", "the decoder left the option code empty"),
    # The Linux host's seccomp filter refuses the call; the decoder then ends its process, and
    # the reason names what it tried. What it prints reaches neither output.
    *(confined_decoder(act, tried) for act, tried in (
        ("write", "to open a file for writing"), ("socket", "to open a socket"),
        ("run", "to start a process"), ("forks", "to start a process"))),
    confined_decoder("forks_and_exits", "to start a process", status=0),
    Scenario("hostile_decoder_prints",
             CommandLine(("--settings", SETTINGS, "--check"), 0,
                         notes=(f"--check: {SETTINGS} would be updated; nothing written",),
                         logs=False),
             decoder="hostile", carrier=code_carrier(b"K7,ver=203,prints")),
    # A decoder that ends its process no longer ends the program: the window shows the failure.
    Scenario("hostile_decoder_exits_window", Window(None, Outcome.FAILED, Close.ESCAPE),
             decoder="hostile", carrier=code_carrier(b"K7,ver=203,exit")),
]

SCENARIOS = [
    Scenario("success", Window(SETTINGS_NAME, Outcome.COMPLETED, Close.ENTER), after=UPDATED,
             shots={"dialog": "dialog", "window": "success"}),
    Scenario("new_settings_file", Window(SETTINGS_NAME, Outcome.COMPLETED, Close.KEYPAD_ENTER),
             settings=None, after="after_new_file.ini"),
    Scenario("cancel", Window(CANCEL, Outcome.FAILED, Close.OK_BUTTON),
             shots={"window": "failure"}),
    Scenario("driver_type_changes",
             Window(SETTINGS_NAME, Outcome.FAILED, Close.ESCAPE, message="Illegal Driver type!"),
             decoder="type_changes", shots={"message": "message_box"}),
    Scenario("version_changes",
             Window(SETTINGS_NAME, Outcome.FAILED, Close.OK_BUTTON, message="Illegal version!"),
             decoder="version_changes"),
    Scenario("no_carrier", Window(None, Outcome.FAILED, Close.ESCAPE), carrier=None),
    # --carrier alone: the window reads the carrier it names, with none on drive A:.
    Scenario("window_carrier_named",
             Window(SETTINGS_NAME, Outcome.COMPLETED, Close.ENTER,
                    args=("--carrier", CARRIER_OFF_DRIVE_A)),
             after=UPDATED),
    Scenario("no_decoder", Window(None, Outcome.FAILED, Close.CLOSE_BOX), decoder=None),
    # Our own Varnok, which stores the code normalised: the code as it left it is written.
    Scenario("reference_decoder", Window(SETTINGS_NAME, Outcome.COMPLETED, Close.ENTER),
             decoder="reference", carrier="carrier_reference.ini",
             after="after_reference_kept.ini"),
    # The settings file's full path typed in place of its name, as a technician may paste it.
    Scenario("typed_full_path", Window(FULL_PATH, Outcome.COMPLETED, Close.ENTER), after=UPDATED),
    # The dialog's folder as its folder box shows it, drive C:'s link resolved, and the name.
    Scenario("typed_path_as_shown", Window(AS_SHOWN, Outcome.COMPLETED, Close.ENTER),
             after=UPDATED, only="linux",
             why_only="the Windows dialog's folder is C:\\Programme\\Brelvix itself, with no "
             "link to resolve: typed_full_path types that path"),
    Scenario("dpi_120", Window(None, Outcome.FAILED, Close.OK_BUTTON), carrier=None, dpi=120,
             only="wine", why_only="the window's size follows Wine's LogPixels setting; the Qt "
             "program takes its scale from the desktop"),
    Scenario("version",
             VersionResource(
                 numbers={"file": "1.0.0.0", "product": "1.0.0.0", "translation": "040704e4"},
                 strings={"ProductName": "BxUpdate", "InternalName": "BxUpdate",
                          "OriginalFilename": "BxUpdate.exe", "FileVersion": "1.00",
                          "ProductVersion": "1.00", "CompanyName": "The BxUpdate developers",
                          "LegalCopyright": "Copyright (C) 2026 The BxUpdate developers"},
                 languages={"icon": "0407", "manifest": "0407", "version": "0407"}),
             only="wine", why_only="a version resource is a Windows executable's"),
    # The help in a box that a screen of 1024 x 768 shows whole.
    Scenario("help_box", HelpBox(("/?",), "Usage: BxUpdate.exe "),
             only="wine", why_only="the Linux program prints its help on standard output"),

    # --- the command line: each way the update ends, as a script sees it
    Scenario("command_line_success",
             CommandLine(("--settings", SETTINGS), 0), after=UPDATED),
    Scenario("command_line_no_carrier",
             CommandLine(("--settings", SETTINGS), 1, NO_CODE + " a:\\CODE.INI", logged=Logged()),
             carrier=None),
    no_code("command_line_no_code_key", Carrier(b"[Driver]\r\nPort=LPT1\r\n")),
    no_code("command_line_empty_code", code_carrier(b"")),
    Scenario("command_line_no_decoder",
             CommandLine(("--settings", SETTINGS), 1, "cannot load the decoder library",
                         logged=Logged()),
             decoder=None),
    Scenario("command_line_decoder_without_entry",
             CommandLine(("--settings", SETTINGS), 1, "has no entry Varnok", logged=Logged()),
             decoder="no_entry"),
    Scenario("command_line_no_option_text",
             CommandLine(("--settings", SETTINGS), 1, "the decoder gave no option text",
                         logged=Logged()),
             decoder="empty"),
    Scenario("command_line_text_without_comma",
             CommandLine(("--settings", SETTINGS), 1, "holds no comma", logged=Logged()),
             carrier=code_carrier(b"K7 ver=203 opt=1")),
    # Read anew from the carrier named on the command line; the message is a line of its own.
    Scenario("command_line_driver_type_changes",
             CommandLine(("--settings", SETTINGS, "--carrier", CARRIER), 1,
                         "the driver type changed", messages=("Illegal Driver type!",)),
             decoder="type_changes"),
    Scenario("command_line_version_changes",
             CommandLine(("--settings", SETTINGS), 1, "the version tag changed",
                         messages=("Illegal version!",)),
             decoder="version_changes"),
    # Another driver's settings file: a script must not write K7's option into it.
    Scenario("command_line_other_drivers_file",
             CommandLine(("--settings", SETTINGS), 1, "is not named DrvK7.ini"),
             settings_name="DrvK9.ini"),
    # The dialog's pattern matches without regard to case, and so does the command line.
    Scenario("command_line_name_in_other_case",
             CommandLine(("--settings", SETTINGS), 0), settings_name="drvk7.INI", after=UPDATED),
    # The file named is not there to be written; the one in C:\\Programme\\Brelvix stays.
    Scenario("command_line_no_such_folder",
             CommandLine(("--settings", IN_NO_FOLDER), 1, "could not be written to",
                         logged=Logged("K7", "203", IN_NO_FOLDER))),
    # The disk fills at the put of OPT: the file stays as it was, Code too (written in the same
    # put, or where it went first, put back).
    Scenario("command_line_opt_write_fails",
             CommandLine(("--settings", SETTINGS), 1, "No space left on device", fault="OPT"),
             only="linux",
             why_only="the disk fault is an interposed library (LD_PRELOAD) on the C library's "
             "file calls, which finds the put of OPT by the renames; under Wine the rename is "
             "made by Wine's server, out of its sight (tests/write_faults/wine_faults.py fails "
             "the Windows build's disk calls)"),
    # Another program holds the settings file open, sharing only reading: nothing is written.
    Scenario("command_line_settings_held_open",
             CommandLine(("--settings", SETTINGS), 1, "could not be written to", fault="held"),
             only="wine", why_only="a file held open without write sharing is Windows' own; on "
             "Linux nothing holds a writer back but the profile routines' lock, which the write "
             "faults' tests take"),
    # --check says what would happen and writes nothing; --diff shows what the update did; a
    # file that already holds the update is not written.
    Scenario("command_line_check",
             CommandLine(("--settings", SETTINGS, "--check"), 0,
                         notes=(f"--check: {SETTINGS} would be updated; nothing written",),
                         logs=False)),
    Scenario("command_line_check_diff",
             CommandLine(("--settings", SETTINGS, "--check", "--diff"), 0, diff=True,
                         notes=(f"--check: {SETTINGS} would be updated; nothing written",),
                         logs=False)),
    Scenario("command_line_diff",
             CommandLine(("--settings", SETTINGS, "--diff"), 0, diff=True), after=UPDATED),
    # What a file, a folder's name or the decoder holds reaches the terminal with its control bytes
    # escaped (%1B, as the log writes them), names in the diff's headers quoted as git quotes
    # them; the settings file gets the bytes as they are.
    Scenario("command_line_diff_escapes_option_text",
             CommandLine(("--settings", SETTINGS, "--diff"), 0, diff=True),
             decoder="unescapes", carrier=code_carrier(b"K7,ver=203,opt=1%1B]52;c;ZXZpbA==%07"),
             after="after_osc52_kept.ini"),
    Scenario("command_line_diff_escapes_neighbouring_lines",
             CommandLine(("--settings", SETTINGS, "--diff"), 0, diff=True),
             settings="settings_with_escapes.ini", after="after_escapes_kept.ini"),
    Scenario("command_line_check_diff_line_breaks_in_folder_name",
             CommandLine(("--settings", SETTINGS, "--check", "--diff"), 0, diff=True,
                         notes=(f"--check: {SETTINGS} would be updated; nothing written",),
                         logs=False),
             settings_name="a\n+++ forged\n@@ -1 +1 @@/DrvK7.ini", only="linux",
             why_only="a Windows file name cannot hold a control byte"),
    Scenario("command_line_already_up_to_date",
             CommandLine(("--settings", SETTINGS), 0,
                         notes=(f"{SETTINGS} already holds this option update; nothing written",),
                         log_outcome="unchanged"),
             settings="after_success_kept.ini"),
    # --json: one JSON object on standard output in place of the outcome line, standard error and
    # the exit status as without it; --show: what the file holds, nothing written or logged.
    Scenario("command_line_json_completed",
             CommandLine(("--settings", SETTINGS, "--json"), 0,
                         json=update_json("completed", True)),
             after=UPDATED),
    Scenario("command_line_json_already_up_to_date",
             CommandLine(("--settings", SETTINGS, "--json"), 0,
                         notes=(f"{SETTINGS} already holds this option update; nothing written",),
                         log_outcome="unchanged", json=update_json("completed", False)),
             settings="after_success_kept.ini"),
    Scenario("command_line_json_check",
             CommandLine(("--settings", SETTINGS, "--check", "--json"), 0,
                         notes=(f"--check: {SETTINGS} would be updated; nothing written",),
                         logs=False, json=update_json("completed", True, check=True))),
    Scenario("command_line_json_failed",
             CommandLine(("--settings", SETTINGS, "--json"), 1, NO_CODE, logged=Logged(),
                         json=update_json("failed", False, code=None, reason=ANY_TEXT)),
             carrier=None),
    # --backup: the old bytes beside the file before the change; --restore: a backup's Code and
    # OPT back (here the carrier file, which holds both), its driver type the settings file's.
    Scenario("command_line_backup",
             CommandLine(("--settings", SETTINGS, "--backup", "--json"), 0,
                         notes=(BACKUP_MADE,), backup=True,
                         json=dict(update_json("completed", True), backup=ANY_TEXT)),
             after=UPDATED),
    Scenario("command_line_backup_up_to_date",
             CommandLine(("--settings", SETTINGS, "--backup"), 0,
                         notes=(f"{SETTINGS} already holds this option update; nothing written",),
                         log_outcome="unchanged"),
             settings="after_success_kept.ini"),
    Scenario("command_line_restore",
             CommandLine(("--settings", SETTINGS, "--restore", CARRIER, "--json"), 0,
                         json=update_json("completed", True)),
             carrier=code_carrier(b"K7,ver=203,opt=1", after=b"OPT=K7,ver=203,opt=1\r\n"),
             decoder=None, after=UPDATED),
    Scenario("command_line_restore_other_driver_type",
             CommandLine(("--settings", SETTINGS, "--restore", CARRIER), 1,
                         "is of another driver type", logged=Logged("K9", "1", SETTINGS)),
             carrier=code_carrier(b"K9,ver=1", after=b"OPT=K9,ver=1\r\n"), decoder=None),
    Scenario("command_line_show",
             CommandLine(("--show", "--settings", SETTINGS), 0, logs=False,
                         shown=(f"Settings: {SETTINGS}", f"Opened: {SETTINGS}", "Code: OLD-CODE",
                                "OPT: K7,ver=101", f"Decoder: {ANY_TEXT}"))),
    Scenario("command_line_show_json",
             CommandLine(("--show", "--settings", SETTINGS, "--json"), 0, logs=False,
                         json={"settings": {"named": SETTINGS, "opened": SETTINGS},
                               "code": "OLD-CODE", "opt": "K7,ver=101", "decoder": ANY_TEXT,
                               "reason": None})),
    Scenario("command_line_show_missing_file",
             CommandLine(("--show", "--settings", SETTINGS, "--json"), 1, "does not exist",
                         logs=False,
                         json={"settings": {"named": SETTINGS, "opened": SETTINGS},
                               "code": None, "opt": None, "reason": ANY_TEXT}),
             settings=None),
    usage_error("command_line_show_with_check", ("--show", "--settings", SETTINGS, "--check"),
                "--show takes no --check."),
    usage_error("command_line_check_without_settings", ("--check",), "--check needs --settings."),
    usage_error("command_line_unknown_option", ("--settings", SETTINGS, "--frobnicate"),
                "Unknown option '--frobnicate'."),
    usage_error("command_line_missing_file", ("--settings",),
                "Missing value after '--settings'."),
    usage_error("command_line_empty_file", ("--settings=",), "--settings needs a file name."),
    usage_error("command_line_option_twice", ("--settings", SETTINGS, "--settings", SETTINGS),
                "--settings is given more than once."),
    usage_error("command_line_unknown_option_alone", ("--bogus",), "Unknown option '--bogus'."),
    # A file named without --settings is no update of it.
    usage_error("command_line_bare_argument", (SETTINGS_NAME,),
                f"Unexpected argument '{SETTINGS_NAME}'."),
    # Qt's own options are not the program's: no window opens on an offscreen platform.
    usage_error("command_line_toolkit_option", ("-platform", "offscreen"),
                "Unknown options: -p, -l, -a, -t, -f, -o, -r, -m."),
    # Help and version need no display and are no update.
    Scenario("command_line_help",
             CommandLine(("--help",), 0, logs=False, more=True,
                         output={"linux": f"Usage: bxupdate {SYNOPSIS}",
                                 "wine": f"Usage: BxUpdate.exe {SYNOPSIS}"})),
    Scenario("command_line_version",
             CommandLine(("--version",), 0, logs=False, output="BxUpdate 1.00 (1.0.0.0)")),
    # The fleet's batch file: its exit status follows the program's, and it tells a completed
    # update from one already there and from a failure by the program's JSON object.
    *(Scenario(f"fleet_batch_{name}", Batch(args, status, json, said), only="wine",
               why_only="cmd runs the batch file; the Linux program's fleet recipe is the "
               "Ansible role", **more)
      for name, args, status, json, said, more in (
          ("updates", (SETTINGS,), 0, update_json("completed", True), "updated",
           {"after": UPDATED}),
          ("already_up_to_date", (SETTINGS,), 0, update_json("completed", False),
           "already up to date", {"settings": "after_success_kept.ini"}),
          ("update_fails", (SETTINGS,), 1,
           update_json("failed", False, code=None, reason=ANY_TEXT),
           "BxUpdate failed with exit status 1", {"carrier": None}),
          ("without_settings_file", (), 2, None, "BxUpdate failed with exit status 2", {}))),
    # Names relative to the current folder; the log names the file by its full path.
    Scenario("command_line_relative_names",
             CommandLine(("--settings", SETTINGS_BY_NAME, "--carrier", CARRIER_BY_NAME), 0),
             after=UPDATED),
    # In the C locale the failure caption's "\xf6" is UTF-8 (the locale's ASCII cannot hold it),
    # and the log's reason is the one on standard error.
    Scenario("command_line_missing_carrier_c_locale",
             CommandLine(("--settings", SETTINGS_BY_NAME, "--carrier", "missing.ini"), 1,
                         NO_CODE, logged=Logged(), locale="C")),
    # A log that cannot be written changes nothing of the update, and is said.
    Scenario("command_line_log_not_writable",
             CommandLine(("--settings", SETTINGS), 0, fault="log", logs=False,
                         notes=(LOG_NOT_WRITTEN,)),
             after=UPDATED),
    # The log's own places only: a log that is a link to the settings file gets no line (the
    # file's bytes are exactly the update's), nor a folder that a link in the log's folder's place
    # leads to.
    Scenario("command_line_log_link_to_settings",
             CommandLine(("--settings", SETTINGS), 0, fault="log_link_to_settings", logs=False,
                         notes=(LOG_NOT_WRITTEN,)),
             after=UPDATED),
    Scenario("command_line_log_folder_link",
             CommandLine(("--settings", SETTINGS), 0, fault="log_folder_link", logs=False,
                         notes=(LOG_NOT_WRITTEN,)),
             after=UPDATED),
    # Root's run with another user's HOME and XDG_STATE_HOME (sudo -E) logs in root's own state
    # folder, and makes nothing in the other user's, which would keep that user's runs from
    # being logged.
    Scenario("command_line_log_root_with_other_users_home",
             CommandLine(("--settings", SETTINGS), 0, fault="log_other_users_home", logs=False),
             after=UPDATED, only="linux",
             why_only="sudo -E hands root a user's HOME and XDG_STATE_HOME; an administrator's "
             "LOCALAPPDATA is the administrator's own"),
    # Drive A: by the user's own link, which root's run never takes from another user's
    # folders (sudo -E): it then finds no carrier on drive A:.
    Scenario("command_line_users_drive_a",
             CommandLine(("--settings", SETTINGS), 0, fault="users_drive_a"),
             after=UPDATED, only="linux", why_only="drive links are the Linux program's"),
    Scenario("command_line_other_users_drive_a",
             CommandLine(("--settings", SETTINGS), 1, NO_CODE + " a:\\CODE.INI",
                         fault="other_users_drive_a", logged=Logged()),
             only="linux", why_only="drive links are the Linux program's"),
    # The log's folder and the log are another user's, open to all (root only): not written.
    Scenario("command_line_log_folder_of_other_user",
             CommandLine(("--settings", SETTINGS), 0, fault="log_folder_other_users", logs=False,
                         notes=(LOG_NOT_WRITTEN,)),
             after=UPDATED),
    # Another process holds the turn at a full log: the run waits only briefly, then logs
    # without moving the log aside.
    Scenario("command_line_log_turn_held",
             CommandLine(("--settings", SETTINGS), 0, fault="log_turn_held"), after=UPDATED),

    # --- links of another user's on the way to the settings file, as root runs the program: one
    # that leads to what that user does not own is refused before the file is read, naming the
    # link and its owner (nothing of the file shown by --diff); one to what that user owns, and
    # root's own drive links, are followed
    *(Scenario(f"links_{name}", CommandLine(args, 1, LINK_REFUSED.format(what), **more),
               planted=planted, only="linux", why_only=LINKS_ONLY)
      for name, args, what, planted, more in (
          ("settings_file_to_root_only_file", ("--settings", SETTINGS), "a file",
           Planted.FILE_TO_ROOT_FILE, {}),
          ("settings_file_to_root_only_file_check_diff",
           ("--settings", SETTINGS, "--check", "--diff"), "a file", Planted.FILE_TO_ROOT_FILE,
           {"logs": False}),
          ("folder_to_root_only_folder", ("--settings", SETTINGS), "a folder",
           Planted.FOLDER_TO_ROOT_FOLDER, {}))),
    Scenario("links_settings_file_to_file_of_links_owner",
             CommandLine(("--settings", SETTINGS), 0), planted=Planted.FILE_TO_OWN_FILE,
             after=UPDATED, only="linux", why_only=LINKS_ONLY),
    Scenario("links_through_root_drive_link",
             CommandLine(("--settings", THROUGH_DRIVE_LINK), 0,
                         logged=Logged("K7", "203", THROUGH_DRIVE_LINK)),
             after=UPDATED, only="linux",
             why_only="drive C: of the Windows program is Wine's own mapping, not a link the "
             "profile routines walk"),

    # --- hostile carriers: the update ends at once and as it should, and writes nothing unless
    # it completed
    Scenario("hostile_large_carrier", CommandLine(("--settings", SETTINGS), 0),
             carrier=Made.LARGE, after=UPDATED),
    # Binary bytes before the section, every byte value among them: the key after them counts.
    Scenario("hostile_binary_carrier", CommandLine(("--settings", SETTINGS), 0),
             carrier=code_carrier(b"K7,ver=203,opt=1", before=BINARY_NOISE + b"\r\n"),
             after=UPDATED),
    # A NUL ends a name and a value: "Co" is no Code, "Code" is, and its value ends at the NUL.
    Scenario("hostile_nul_bytes", CommandLine(("--settings", SETTINGS), 0),
             carrier=Carrier(b"\0\0\0\r\n[Driver]\r\nCo\0de=K9,ver=999,opt=2\r\n"
                             b"Code\0old=K7,ver=203,opt=1\0K9\r\n"),
             after=UPDATED),
    # UTF-16 LE with its byte-order mark, which Kernel32 reads as text.
    Scenario("hostile_utf16_carrier", CommandLine(("--settings", SETTINGS), 0),
             carrier=Carrier("\ufeff; UTF-16 LE\r\n[Driver]\r\nCode=K7,ver=203,opt=1\r\n"
                             .encode("utf-16-le")),
             after=UPDATED),
    # The first Code counts: K9's would be refused for DrvK7.ini.
    Scenario("hostile_duplicate_code", CommandLine(("--settings", SETTINGS), 0),
             carrier=code_carrier(b"K7,ver=203,opt=1", after=b"Code=K9,ver=999,opt=2\r\n"),
             after=UPDATED),
    no_code("hostile_code_in_other_section",
            Carrier(b"[Options]\r\nCode=K7,ver=203,opt=1\r\n[Driver]\r\nPort=LPT1\r\n")),
    # Refused at once, without waiting for a writer.
    no_code("hostile_fifo_carrier", Made.FIFO),
    no_code("hostile_directory_carrier", Made.DIRECTORY),
    Scenario("hostile_fifo_carrier_window", Window(None, Outcome.FAILED, Close.ESCAPE),
             carrier=Made.FIFO),

    # --- hostile decoders and option texts
    Scenario("hostile_decoder_overruns_32",
             CommandLine(("--settings", SETTINGS), 1, "wrote past the 256 places",
                         logged=Logged()),
             decoder="overruns_32"),
    Scenario("hostile_decoder_overruns_300",
             CommandLine(("--settings", SETTINGS), 1, "wrote past the 256 places",
                         logged=Logged()),
             decoder="overruns_300"),
    Scenario("hostile_decoder_no_nul",
             CommandLine(("--settings", SETTINGS), 1, "without a NUL", logged=Logged()),
             decoder="no_nul"),
    # The decoder turns %0A into a line break, which would plant a section [Evil] in the file.
    Scenario("hostile_decoder_line_break",
             CommandLine(("--settings", SETTINGS), 1, "the option text holds a line break",
                         logged=Logged()),
             decoder="unescapes", carrier=code_carrier(b"K7,ver=203,opt=1%0A[Evil]")),
    *HOSTILE_DECODERS,
    refused_type("hostile_driver_type_slash", ord("/")),
    refused_type("hostile_driver_type_star", ord("*")),
    refused_type("hostile_driver_type_question_mark", ord("?")),
    refused_type("hostile_driver_type_bar", ord("|")),
    # No dialog shows with a filter of two entries: the window fails at once.
    Scenario("hostile_driver_type_bar_window", Window(None, Outcome.FAILED, Close.ENTER),
             carrier=code_carrier(b"K|7,ver=203,opt=1")),
    # An "\xe4" in 1252 is an ordinary letter of the one file name DrvK\xe47.ini, whose name on
    # disk is in the file system's encoding, as the dialog shows and matches it.
    Scenario("hostile_driver_type_high_byte_window",
             Window("DrvK\xe47.ini", Outcome.COMPLETED, Close.ENTER,
                    filter="Brelvix Settings (DrvK\xe47.ini)"),
             carrier=code_carrier(b"K\xe47,ver=203,opt=1"), settings_name="DrvK\xe47.ini",
             after="after_high_byte_kept.ini"),
    Scenario("hostile_driver_type_high_byte",
             CommandLine(("--settings", SETTINGS), 0, logged=Logged("K\xe47", "203", SETTINGS)),
             carrier=code_carrier(b"K\xe47,ver=203,opt=1"), settings_name="DrvK\xe47.ini",
             after="after_high_byte_kept.ini"),
]

# The scenario that `-m installed` runs against an installed program, with the decoder installed
# with it.
INSTALLED_SCENARIO = "reference_decoder"


def scenario_named(name):
    return next(s for s in SCENARIOS if s.name == name)
