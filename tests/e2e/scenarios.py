"""The end-to-end scenarios: one row a scenario, each run against every program (the Linux
`bxupdate` and `BxUpdate.exe` under Wine) unless the row says why not.

A row names what the sandbox holds before the run (decoder, carrier file on drive A:, settings
file `C:\\Programme\\Brelvix\\DrvK7.ini`), how the program is run and answered (its face: the
window with the file dialog, or the command line), and what must be seen and left behind.

fixtures/: `carrier_*.ini` and `settings_with_comments.ini` are inputs; `after_*.ini` are the
exact bytes the settings file must hold after an update: `*_kept.ini` as our profile routines
write it (every byte but the two values kept), `*_kernel32.ini` as Kernel32 rewrites the whole
file under Wine.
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


@dataclass(frozen=True)
class Window:
    """Started without arguments; the update runs before the window shows."""
    dialog: str | None  # a name to type, FULL_PATH, CANCEL, or None: no dialog may show
    outcome: Outcome
    close: Close
    message: str | None = None  # the message box's text, answered with OK


# Placeholders in a command line, each program putting its own form of the path.
SETTINGS = "<settings file>"
CARRIER = "<carrier file>"


@dataclass(frozen=True)
class CommandLine:
    """Run with ARGS, no window and no display; it writes one line to the log of runs."""
    args: tuple
    status: int
    stdout: str  # the whole of standard output, one line
    stderr: tuple = ()  # texts that standard error holds


@dataclass(frozen=True)
class VersionResource:
    """The executable's identity as Windows reads it; no run."""
    numbers: dict
    strings: dict
    icon: bool = True


KEPT = "the settings file as it was"


@dataclass(frozen=True)
class Scenario:
    name: str
    face: Window | CommandLine | VersionResource
    decoder: str | None = "echo"  # a test decoder's kind, "reference", or None: no decoder
    carrier: str | None = "carrier_k7.ini"
    settings: str | None = "settings_with_comments.ini"
    after: str | dict = KEPT  # a fixture, or one a program
    # A screenshot's name for a stage: "dialog", "message" or "window".
    shots: dict = field(default_factory=dict)
    only: str | None = None  # the one program it runs on
    why_only: str = ""
    xfail: str | dict = field(default_factory=dict)  # a reason, or one a program
    dpi: int = 96

    def after_for(self, program):
        return self.after.get(program) if isinstance(self.after, dict) else self.after

    def xfail_for(self, program):
        return self.xfail if isinstance(self.xfail, str) else self.xfail.get(program)


UPDATED = {"linux": "after_success_kept.ini", "wine": "after_success_kernel32.ini"}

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
    Scenario("no_decoder", Window(None, Outcome.FAILED, Close.CLOSE_BOX), decoder=None),
    # Our own Varnok, which stores the code normalised: the code as it left it is written.
    Scenario("reference_decoder", Window(SETTINGS_NAME, Outcome.COMPLETED, Close.ENTER),
             decoder="reference", carrier="carrier_reference.ini",
             after={"linux": "after_reference_kept.ini", "wine": "after_reference_kernel32.ini"}),
    # The settings file's full path typed in place of its name, as a technician may paste it.
    Scenario("typed_full_path", Window(FULL_PATH, Outcome.COMPLETED, Close.ENTER), after=UPDATED),
    Scenario("dpi_120", Window(None, Outcome.FAILED, Close.OK_BUTTON), carrier=None, dpi=120,
             only="wine", why_only="the window's size follows Wine's LogPixels setting; the Qt "
             "program takes its scale from the desktop"),
    Scenario("version",
             VersionResource(
                 numbers={"file": "1.0.0.0", "product": "1.0.0.0", "translation": "040704e4"},
                 strings={"ProductName": "BxUpdate", "InternalName": "BxUpdate",
                          "OriginalFilename": "BxUpdate.exe", "FileVersion": "1.00",
                          "ProductVersion": "1.00"}),
             only="wine", why_only="a version resource is a Windows executable's"),
    Scenario("command_line_success",
             CommandLine(("--settings", SETTINGS), 0, Outcome.COMPLETED.label),
             after=UPDATED),
    Scenario("command_line_driver_type_changes",
             CommandLine(("--settings", SETTINGS, "--carrier", CARRIER), 1, Outcome.FAILED.label,
                         stderr=("BxUpdate: Illegal Driver type!",)),
             decoder="type_changes"),
]

# The scenario that `-m installed` runs against an installed program, with the decoder installed
# with it.
INSTALLED_SCENARIO = "reference_decoder"


def scenario_named(name):
    return next(s for s in SCENARIOS if s.name == name)
