// The program's command line on every platform: its options, what a set of them means, the help
// and version texts, and the update run from it without a window or a dialog. Toolkit-free, so
// that the Linux program reads it before, and without, loading the toolkit.
//
//   bxupdate [--carrier FILE]                 the window, as without a command line
//   bxupdate --settings FILE [--carrier FILE] the update with no window, no dialog, no display
//            [--check] [--diff] [--json]      only what it would do; the file's change as a diff;
//            [--backup]                       the outcome as one JSON object; the file's old
//                                             bytes kept in a backup beside it
//   bxupdate --settings FILE --restore BACKUP the backup's Code and OPT put back (with the same
//                                             --check, --diff, --json, --backup)
//   bxupdate --show --settings FILE [--json]  the file's Code and OPT, the name it is opened by
//                                             and the decoder library that would be loaded
//   bxupdate -h | --help                      the help text            (Windows also /?)
//   bxupdate -v | --version                   "BxUpdate 1.00 (1.0.0.0)" (Windows also /version)
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "update/update.h"

namespace bx {

enum class OptionId {
    kHelp,
    kVersion,
    kSettings,
    kCarrier,
    kCheck,
    kDiff,
    kJson,
    kBackup,
    kRestore,
    kShow
};

struct OptionSpec {
    OptionId id;
    char short_name;              // '\0' when there is none
    std::string_view long_name;   // without its two dashes
    std::string_view value_name;  // "" for a switch
    std::string_view description;
};

// clang-format off
inline constexpr std::array<OptionSpec, 10> kOptions{{
    {OptionId::kSettings, '\0', "settings", "FILE",
     "Update the settings file FILE, without a window or a dialog. Its name must be the one that "
     "the dialog offers for the carrier's driver type (Drv<type>.ini, in any case)."},
    {OptionId::kCarrier, '\0', "carrier", "FILE",
     "Read the option code from FILE instead of a:\\CODE.INI (in the window too)."},
    {OptionId::kCheck, '\0', "check", "",
     "Only check (needs --settings): read and compare as the update does, say what it would do "
     "to FILE, and write nothing. Exit status 0 if the update would complete, 1 if not."},
    {OptionId::kDiff, '\0', "diff", "",
     "After the outcome line, print a unified diff of FILE's bytes before and after (with "
     "--check: as the update would leave them) on standard output (needs --settings)."},
    {OptionId::kJson, '\0', "json", "",
     "Print one JSON object in UTF-8 on standard output in place of the outcome line (with "
     "--diff the diff is its member \"diff\"); needs --settings."},
    {OptionId::kBackup, '\0', "backup", "",
     "Before FILE is changed, keep its old bytes in a new file beside it, "
     "FILE.YYYY-MM-DD@HH-MM-SS.PID~, with FILE's owner and permissions; named on standard error "
     "(needs --settings). No backup when nothing changes or with --check."},
    {OptionId::kRestore, '\0', "restore", "BACKUP",
     "Put the Code and OPT of BACKUP (a backup of FILE) back into FILE as one update, read back "
     "as an update's; BACKUP's driver type must be FILE's (needs --settings; no --carrier)."},
    {OptionId::kShow, '\0', "show", "",
     "Show FILE's Code and OPT as it holds them, the name it is opened by and the decoder "
     "library that would be loaded; writes nothing (needs --settings; no --carrier)."},
    {OptionId::kHelp, 'h', "help", "", "Show this help and exit."},
    {OptionId::kVersion, 'v', "version", "", "Show the version and exit."},
}};
// clang-format on

// The options as a parser found them, before their meaning is decided.
struct FoundOptions {
    bool help = false;
    bool version = false;
    std::vector<std::string> settings;  // each value given, in order
    std::vector<std::string> carrier;
    bool check = false;
    bool diff = false;
    bool json = false;
    bool backup = false;
    std::vector<std::string> restore;
    bool show = false;
    std::vector<std::string> positional;  // arguments that are not options
    std::string error;  // a fault of form (an unknown option, a missing value); "" when none
};

enum class Action { kWindow, kUpdate, kShow, kHelp, kVersion, kUsageError };

// What the command line asks for.
struct CommandLine {
    Action action = Action::kWindow;
    std::string settings_file;                // kUpdate, kShow: as given
    std::string carrier_file = kCarrierFile;  // kUpdate, kWindow: --carrier's FILE, or a:\CODE.INI
    bool check = false;                       // kUpdate: --check, write nothing
    bool diff = false;                        // kUpdate: --diff
    bool json = false;                        // kUpdate, kShow: --json
    bool backup = false;                      // kUpdate: --backup
    std::string restore_file;                 // kUpdate: --restore's BACKUP, "" for none
    std::string error;                        // kUsageError: one sentence, ended by '.'
};

// The meaning of what a parser found: a fault of form, an argument that is not an option, an
// option given twice, an empty FILE, --check, --diff, --json, --backup, --restore or --show
// without --settings, --show with --carrier, --check, --diff, --backup or --restore, and
// --restore with --carrier is a usage error (a switch given twice is taken once); otherwise --help,
// then --version, wins over the rest; --show with --settings shows the file; --settings runs the
// update; nothing, or --carrier alone, opens the window.
CommandLine Decide(const FoundOptions& found);

// The usage error for unknown options, each named as given with its dashes ("--bogus", "-x"):
// "Unknown option '--bogus'." for one, "Unknown options: -p, -l." for several; "" for none.
std::string UnknownOptionsError(const std::vector<std::string>& names);

// The programs' parser. `args` are the arguments without the program's name. It reads what Qt's
// parser would read (the window's own options, "-platform" and the like, are unknown options):
// "--name VALUE" and "--name=VALUE", "-h" and "-v" (also together, "-hv"), "--" before arguments
// that are not options. `windows_switches` adds "/?" and "/version" (any case) for --help and --version.
CommandLine ParseArguments(const std::vector<std::string>& args, bool windows_switches);

// The carrier file that the update of `command` (kUpdate, kWindow) reads: a:\CODE.INI as it
// stands (the drive mapping finds it), a named FILE made absolute from the current folder
// (FullPath). Never fails but for std::bad_alloc.
std::string CarrierFileOf(const CommandLine& command);

// How the help text names the program and its log on one platform.
struct HelpStyle {
    std::string_view program;    // "bxupdate", "BxUpdate.exe"
    std::string_view log_place;  // where the log of runs is kept
    bool windows_switches;       // "/?" and "/version" are mentioned
};

inline constexpr HelpStyle kLinuxHelp{
    "bxupdate", "$XDG_STATE_HOME/bxupdate/bxupdate.log (~/.local/state/bxupdate/bxupdate.log)",
    false};
inline constexpr HelpStyle kWindowsHelp{"BxUpdate.exe", "%LOCALAPPDATA%\\BxUpdate\\BxUpdate.log",
                                        true};

// The width of a terminal's help text.
inline constexpr std::size_t kTerminalWidth = 79;

// The help text, lines ended by LF, in Windows-1252 (it quotes the window's "ö"; ConsoleText
// makes it terminal text). Broken into lines of at most `width` characters with its options'
// texts in a column; with `width` 0, for a message box that breaks lines itself, each paragraph
// is one line and an option's text follows a TAB.
std::string HelpText(const HelpStyle& style, std::size_t width = kTerminalWidth);

// The help in short, for a message box that a screen of 1024 x 768 shows whole: the usage, each
// option in a few words, the exit statuses, and how to get the whole of HelpText (redirecting
// standard output). Lines ended by LF, in Windows-1252; the box breaks long lines itself.
std::string HelpBoxText(const HelpStyle& style);

// "BxUpdate 1.00 (1.0.0.0)", with no line end.
std::string VersionText();

// The one line a usage error prints: "BxUpdate: <error> Usage: <program> ...", ended by LF; the
// error's control bytes (of an argument it quotes) written as %HH.
std::string UsageErrorLine(const CommandLine& command, const HelpStyle& style);

// Exit status of the program run from the command line.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the update of `command` (Action::kUpdate) with no window and no dialog: the settings file
// named on the command line stands in for the dialog's choice (and must match its filter), the two
// mismatch messages go to standard error as "BxUpdate: Illegal Driver type!", the outcome label's
// caption to standard output, and the reason of a failure to standard error as "BxUpdate:
// <reason>" (ReasonLine and CheckLine say what goes there). With --diff the unified diff of
// the settings file follows the caption on standard output, written as it is made, its lines as
// the file's bytes stand but for control bytes, which show as %HH (WriteUnifiedDiff); where the
// profile routines do not give the file's bytes a line on standard error says so instead. With
// --check nothing is written. With --backup the settings file's old bytes go to a backup beside
// it before the write, named on standard error as "BxUpdate: backup: NAME" (BackupLine). With
// --restore the backup's Code and OPT are written instead of the carrier's (a backup that cannot
// be read fails the update, as one without Code or OPT does). With --json standard output holds one
// JSON object instead of the caption and the diff (UpdateJson); standard error carries its lines as
// without it. Relative file names are taken from the current folder. Nothing that comes from a
// file, a name or the decoder reaches the console with a control byte in it.
Outcome RunUpdateFromCommandLine(const CommandLine& command, Profile& profile, Decoder& decoder,
                                 Console& console);

// "BxUpdate: backup: NAME", ended by LF, for an update that made a backup, NAME's control bytes
// written as %HH; "" when it made none.
std::string BackupLine(const Outcome& outcome);

// "BxUpdate: <reason>" on one line, ended by LF, for a failed update: the reason's trailing line
// breaks and blanks left out, and its control bytes (below 20 hex but TAB, and 7F; line breaks
// inside it among them) written as %HH, as the log writes them; "BxUpdate: <file> already holds
// this option update; nothing written" for one that completed without writing; "" for one that
// completed with its write. <file> too has its control bytes written as %HH.
std::string ReasonLine(const Outcome& outcome);

// With --check, for an update that would complete and write: "BxUpdate: --check: <file> would be
// updated; nothing written", ended by LF, <file>'s control bytes written as %HH; "" otherwise.
std::string CheckLine(const Outcome& outcome, bool check);

// kExitCompleted or kExitFailed.
int ExitStatusOf(const Outcome& outcome);

// What --json prints for an update, without its line end: {"outcome": "completed" | "failed",
// "changed": bool, "check": bool, "settings": {"named": FILE as given, "opened": the name the
// profile routines open}, "reason": string | null, "backup": the backup made (string) | null,
// "code": string | null,
// "opt": string | null, "driver_type": string | null, "version_tag": string | null, "partial":
// bool, "diff": string | null}. "changed": the settings file was changed (with --check: would
// be); false when it already held the update, and for a failure unless it was left half updated
// or its new text may stand unconfirmed. "code" and "opt": what was written or, with --check or
// already held, what would be; null for a failure. "diff": with --diff the unified diff as it
// would be printed, else null. Strings are Windows-1252 text made UTF-8 (json_text.h).
std::string UpdateJson(const Outcome& outcome, const CommandLine& command,
                       const std::string& opened, const std::optional<std::string>& code,
                       const std::optional<std::string>& opt,
                       const std::optional<std::string>& diff);

// What --show found in a settings file.
struct ShownSettings {
    std::string named;   // FILE as given
    std::string opened;  // the name the profile routines open (Linux: drive links resolved)
    // Why the file could not be read ("" when it could): missing, a folder, not readable.
    std::string failure;
    std::optional<std::string> code;  // the [Driver] key as the file holds it; none: no such key
    std::optional<std::string> opt;
    std::optional<std::string> decoder;  // DecoderToLoad(); none when none would be found
};

// Reads `command`'s settings file (Action::kShow) with the profile routines' get: nothing is
// written, created or logged. Throws only std::bad_alloc.
ShownSettings ShowSettings(const CommandLine& command, Profile& profile);

// --show's text for standard output, lines ended by LF: "Settings: FILE", "Opened: NAME",
// "Code: VALUE", "OPT: VALUE", "Decoder: PATH", a missing key or library as "(none)", control
// bytes as %HH, Windows-1252 as it stands (ConsoleText makes it terminal text); with --json one
// object {"settings": {"named", "opened"}, "code", "opt", "decoder", "reason"}, null for what is
// missing, "reason" null when the file could be read. A file that could not be read shows only
// the names (and with --json its reason); its failure is for standard error.
std::string ShowText(const ShownSettings& shown, bool json);

// Runs --show: its text on standard output, a file that could not be read as "BxUpdate: <why>"
// on standard error. Returns kExitCompleted when the file could be read, else kExitFailed.
int ShowFromCommandLine(const CommandLine& command, Profile& profile, Console& console);

}  // namespace bx
