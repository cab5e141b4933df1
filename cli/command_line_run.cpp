// The command line's meaning, its help text, the Windows program's parser, and the update run
// from it with a file named in place of the dialog's choice. Needs the update and the platform
// libraries; no toolkit.
#include "cli/command_line.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "bxupdate_version.h"
#include "cli/decoder_place.h"
#include "cli/json_text.h"
#include "cli/unified_diff.h"
#include "platform/ascii.h"
#include "platform/escaped_text.h"
#include "update/captions.h"

namespace bx {
namespace {

constexpr std::string_view kSynopsis =
    "[--carrier FILE] [--settings FILE [--check] [--diff] [--json] [--backup]] | --settings "
    "FILE --restore BACKUP [--check] [--diff] [--json] [--backup] | --show --settings FILE "
    "[--json] | --help | --version";
constexpr std::size_t kDescriptionColumn = 22;

const OptionSpec* FindLong(std::string_view name) {
    for (const OptionSpec& option : kOptions) {
        if (option.long_name == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionSpec* FindShort(char name) {
    for (const OptionSpec& option : kOptions) {
        if (option.short_name != '\0' && option.short_name == name) {
            return &option;
        }
    }
    return nullptr;
}

void Take(FoundOptions& found, const OptionSpec& option, std::string value) {
    switch (option.id) {
        case OptionId::kHelp:
            found.help = true;
            break;
        case OptionId::kVersion:
            found.version = true;
            break;
        case OptionId::kSettings:
            found.settings.push_back(std::move(value));
            break;
        case OptionId::kCarrier:
            found.carrier.push_back(std::move(value));
            break;
        case OptionId::kCheck:
            found.check = true;
            break;
        case OptionId::kDiff:
            found.diff = true;
            break;
        case OptionId::kJson:
            found.json = true;
            break;
        case OptionId::kBackup:
            found.backup = true;
            break;
        case OptionId::kRestore:
            found.restore.push_back(std::move(value));
            break;
        case OptionId::kShow:
            found.show = true;
            break;
    }
}

CommandLine WithAction(Action action) {
    CommandLine command;
    command.action = action;
    return command;
}

CommandLine UsageError(std::string error) {
    CommandLine command = WithAction(Action::kUsageError);
    command.error = std::move(error);
    return command;
}

// Stands for a blank that Wrapped never breaks a line at; it prints as a blank.
constexpr char kJoin = '\x01';

// `text` kept on one line by Wrapped.
std::string Unbroken(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c == ' ' ? kJoin : c;
    }
    return out;
}

// `text` in double quotes, kept on one line by Wrapped.
std::string Quoted(std::string_view text) {
    std::string out(1, '"');
    out += Unbroken(text);
    out += '"';
    return out;
}

// `text` broken into lines of at most `width` characters at blanks (0: not broken), each line after
// the first indented by `indent` blanks, ended by LF.
std::string Wrapped(std::string_view text, std::size_t first_column, std::size_t indent,
                    std::size_t width) {
    std::string out;
    std::size_t column = first_column;
    bool line_start = true;
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
        if (word.empty()) {
            continue;
        }
        if (!line_start && width > 0 && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_start = false;
    }
    for (char& c : out) {
        if (c == kJoin) {
            c = ' ';
        }
    }
    return out + "\n";
}

std::string OptionNames(const OptionSpec& option, const HelpStyle& style) {
    std::string names;
    if (style.windows_switches && option.id == OptionId::kHelp) {
        names += "/?, ";
    }
    if (style.windows_switches && option.id == OptionId::kVersion) {
        names += "/version, ";
    }
    if (option.short_name != '\0') {
        names += '-';
        names += option.short_name;
        names += ", ";
    }
    names += "--";
    names += option.long_name;
    if (!option.value_name.empty()) {
        names += ' ';
        names += option.value_name;
    }
    return names;
}

// The reason as one line that is safe on a terminal: its trailing line breaks and blanks go (the
// platform's messages end with one), control bytes inside it, line breaks among them, are
// written as %HH.
std::string OneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return Escaped(text);
}

// A failure's reason without the line breaks and blanks that end the platform's messages.
std::string TrimmedReason(const Outcome& outcome) {
    std::string_view text = outcome.reason;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The settings file named on the command line, as the dialog's choice.
class NamedFileDialog final : public FileDialog {
  public:
    explicit NamedFileDialog(std::string file) : file_(std::move(file)) {}
    void ShowOpen() override { FileName = file_; }

  private:
    std::string file_;
};

// A message box that is a line on standard error: "BxUpdate: Illegal Driver type!".
class PrintingMsgBox final : public MsgBox {
  public:
    explicit PrintingMsgBox(Console& console) : console_(console) {}
    void Show(std::string_view text, std::string_view caption) override {
        console_.Write(Stream::kError,
                       ConsoleText(std::string(caption) + ": " + std::string(text)) + "\n");
    }

  private:
    Console& console_;
};

// An outcome label that, made visible, prints its caption on standard output (unless `quiet`,
// for --json, whose object stands in its place).
class PrintedLabel final : public OutcomeLabel {
  public:
    PrintedLabel(Console& console, std::string_view caption, bool quiet)
        : console_(console), caption_(caption), quiet_(quiet) {}
    void MakeVisible() override {
        if (!quiet_) {
            console_.Write(Stream::kOutput, ConsoleText(caption_) + "\n");
        }
    }

  private:
    Console& console_;
    std::string_view caption_;
    bool quiet_;
};

// The decoder, with what its first call gave kept for --json: the update writes the first
// reading's option code (as the decoder left it) and option text, each up to its NUL.
class RecordingDecoder final : public Decoder {
  public:
    explicit RecordingDecoder(Decoder& decoder) : decoder_(decoder) {}
    void Varnok(char* code, char* text) override {
        decoder_.Varnok(code, text);
        if (!code_) {
            code_ = std::string(code);
            // The text buffer has room for 256 bytes and a NUL; the update checks that it holds
            // one before it writes anything.
            text_ = std::string(text, std::find(text, text + kTextBufferSize + 1, '\0'));
        }
    }
    const std::optional<std::string>& code() const { return code_; }
    const std::optional<std::string>& text() const { return text_; }

  private:
    Decoder& decoder_;
    std::optional<std::string> code_;
    std::optional<std::string> text_;
};

}  // namespace

CommandLine Decide(const FoundOptions& found) {
    if (!found.error.empty()) {
        return UsageError(found.error);
    }
    if (found.help) {
        return WithAction(Action::kHelp);
    }
    if (found.version) {
        return WithAction(Action::kVersion);
    }
    if (!found.positional.empty()) {
        return UsageError("Unexpected argument '" + found.positional.front() + "'.");
    }
    for (const auto& [name, values] :
         {std::pair{"--settings", &found.settings}, std::pair{"--carrier", &found.carrier},
          std::pair{"--restore", &found.restore}}) {
        if (values->size() > 1) {
            return UsageError(std::string(name) + " is given more than once.");
        }
        if (values->size() == 1 && values->front().empty()) {
            return UsageError(std::string(name) + " needs a file name.");
        }
    }
    if (found.settings.empty()) {
        for (const auto& [name, given] :
             {std::pair{"--check", found.check}, std::pair{"--diff", found.diff},
              std::pair{"--json", found.json}, std::pair{"--backup", found.backup},
              std::pair{"--restore", !found.restore.empty()}, std::pair{"--show", found.show}}) {
            if (given) {
                return UsageError(std::string(name) + " needs --settings.");
            }
        }
        // The window, with the carrier named in place of a:\CODE.INI.
        CommandLine command;
        if (!found.carrier.empty()) {
            command.carrier_file = found.carrier.front();
        }
        return command;
    }
    if (found.show) {
        for (const auto& [name, given] :
             {std::pair{"--carrier", !found.carrier.empty()}, std::pair{"--check", found.check},
              std::pair{"--diff", found.diff}, std::pair{"--backup", found.backup},
              std::pair{"--restore", !found.restore.empty()}}) {
            if (given) {
                return UsageError("--show takes no " + std::string(name) + ".");
            }
        }
    }
    if (!found.restore.empty() && !found.carrier.empty()) {
        return UsageError("--restore takes no --carrier.");
    }
    CommandLine command = WithAction(found.show ? Action::kShow : Action::kUpdate);
    command.settings_file = found.settings.front();
    command.check = found.check;
    command.diff = found.diff;
    command.json = found.json;
    command.backup = found.backup;
    if (!found.restore.empty()) {
        command.restore_file = found.restore.front();
    }
    if (!found.carrier.empty()) {
        command.carrier_file = found.carrier.front();
    }
    return command;
}

CommandLine ParseArguments(const std::vector<std::string>& args, bool windows_switches) {
    FoundOptions found;
    // As Qt's parser words them: every unknown option named at once, else the last other fault.
    std::vector<std::string> unknown;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended) {
            // After "--" every argument is one, whatever it looks like.
            found.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
        } else if (windows_switches && EqualsIgnoringAsciiCase(arg, "/?")) {
            found.help = true;
        } else if (windows_switches && EqualsIgnoringAsciiCase(arg, "/version")) {
            found.version = true;
        } else if (arg.rfind("--", 0) == 0) {
            const std::size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            const OptionSpec* option = FindLong(name);
            if (option == nullptr) {
                unknown.push_back("--" + name);
            } else if (option->value_name.empty()) {
                if (equals != std::string::npos) {
                    found.error = "Unexpected value after '--" + name + "'.";
                } else {
                    Take(found, *option, {});
                }
            } else if (equals != std::string::npos) {
                Take(found, *option, arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                Take(found, *option, args[++i]);
            } else {
                found.error = "Missing value after '" + arg + "'.";
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* option = FindShort(arg[k]);
                if (option == nullptr) {
                    unknown.push_back(std::string("-") + arg[k]);
                } else {
                    Take(found, *option, {});
                }
            }
        } else {
            found.positional.push_back(arg);
        }
    }
    if (!unknown.empty()) {
        found.error = UnknownOptionsError(unknown);
    }
    return Decide(found);
}

std::string UnknownOptionsError(const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    if (names.size() == 1) {
        return "Unknown option '" + names.front() + "'.";
    }
    std::string error = "Unknown options: " + names.front();
    for (std::size_t k = 1; k < names.size(); ++k) {
        error += ", " + names[k];
    }
    return error + ".";
}

std::string HelpText(const HelpStyle& style, std::size_t width) {
    const std::string program(style.program);
    const std::string ok(kCompletedCaption);
    const std::string err(kFailedCaption);
    const auto paragraph = [width](const std::string& words) {
        return Wrapped(words, 0, 0, width) + "\n";
    };
    // A label and its text: the text from a column of its own, or after a TAB when not wrapped.
    const auto entry = [width](const std::string& label, const std::string& words) {
        const std::string head = "  " + label;
        if (width == 0) {
            return head + "\t" + Wrapped(words, 0, 0, 0);
        }
        if (head.size() + 2 > kDescriptionColumn) {
            return head + "\n" + std::string(kDescriptionColumn, ' ') +
                   Wrapped(words, kDescriptionColumn, kDescriptionColumn, width);
        }
        return head + std::string(kDescriptionColumn - head.size(), ' ') +
               Wrapped(words, kDescriptionColumn, kDescriptionColumn, width);
    };

    // The update's form on two lines, which fit 79 columns with the longer program name too.
    const std::string margin(program.size() + 8, ' ');
    std::string text =
        "Usage: " + program + " [--carrier FILE] [--settings FILE [--check] [--diff]\n" + margin +
        "[--json] [--backup]]\n       " + program +
        " --settings FILE --restore BACKUP [--check] [--diff]\n" + margin +
        "[--json] [--backup]\n       " + program + " --show --settings FILE [--json]\n       " +
        program + " --help | --version\n\n";
    text += paragraph(
        "Applies an option update for a Brelvix driver: reads the option code from a:\\CODE.INI "
        "(drive A:), has the decoder library Varnok turn it into an option text, and writes "
        "\"Code\" and \"OPT\" into the section [Driver] of the driver's settings file "
        "Drv<type>.ini.");
    text += paragraph(
        "Without options a window opens: choose the settings file in the file dialog, which "
        "starts in C:\\Programme\\Brelvix; the window then says " +
        Quoted(ok) + " or " + Quoted(err) + ".");
    text += paragraph(
        "With --settings the same update runs without a window, a dialog or a display, so that "
        "scripts can update many machines. Both readings of the carrier and both comparisons "
        "happen as in the window.");
    text += paragraph(
        "Code and OPT are written together: a write that fails leaves the settings file as it "
        "was. Both are then read back, and a value that does not read back as written fails the "
        "update. A file that already holds both values is not written at all.");
    text += "Options:\n";
    for (const OptionSpec& option : kOptions) {
        text += entry(OptionNames(option, style), std::string(option.description));
    }
    text += "\nOutput (with --settings):\n";
    text += entry("standard output", Quoted(ok) + " or " + Quoted(err) +
                                         " (with --check: as the update would end), then with "
                                         "--diff the settings file's change as a unified diff");
    text +=
        entry("standard error",
              "why the update failed, and the messages " + Quoted(kDriverTypeMismatch) + " and " +
                  Quoted(kVersionMismatch) + " of the window's message boxes, each as " +
                  Quoted("BxUpdate: <text>") +
                  "; \"BxUpdate: FILE already holds this option update; nothing written\" when "
                  "there was nothing to write; with --check, \"BxUpdate: --check: FILE would be "
                  "updated; nothing written\" when it would write");
    text += entry("with --json",
                  "standard output holds one JSON object in UTF-8 on one line in place of the "
                  "outcome line and the diff: outcome, changed (with --check: would change), "
                  "check, settings {named, opened}, reason, backup, code, opt, driver_type, "
                  "version_tag, partial, diff; standard error is as without it");
    text += entry("with --backup",
                  "\"BxUpdate: backup: NAME\" on standard error for the backup made, and NAME "
                  "in the JSON member backup and at the end of the log's reason");
    text += "\nExit status:\n";
    text += entry("0", "the update completed (with --check: would complete)");
    text += entry("1", "the update failed (with --check: would fail)");
    text += entry("2",
                  "usage error: an unknown option or argument, a missing FILE, --check, --diff, "
                  "--json, --backup, --restore or --show without --settings, --show with "
                  "--carrier, --check, --diff, --backup or --restore, --restore with --carrier");
    text += entry("--show", "0 when FILE could be read, 1 when not (said on standard error)");
    if (style.windows_switches) {
        text += "\n";
        text += Wrapped("cmd does not wait for a Windows program: to read the exit status, run " +
                            Quoted("start /wait " + program + " --settings FILE") +
                            " and then look at %ERRORLEVEL%.",
                        0, 0, width);
    }
    text += "\n";
    text += Wrapped("Every update adds one line to the log " + Unbroken(style.log_place) +
                        ": the local time, window or command-line, the outcome (completed, "
                        "unchanged, failed, or partial for a file left with the new Code and the "
                        "old OPT), the driver type, the version tag, the settings file and the "
                        "reason. A run with --check or --show adds none.",
                    0, 0, width);
    return text;
}

std::string HelpBoxText(const HelpStyle& style) {
    const std::string program(style.program);
    // Each option in a few words; the whole of it is in HelpText.
    const auto summary = [](OptionId id) -> std::string_view {
        switch (id) {
            case OptionId::kSettings:
                return "update FILE without a window";
            case OptionId::kCarrier:
                return "read the option code from FILE, not a:\\CODE.INI";
            case OptionId::kCheck:
                return "say what the update would do; write nothing";
            case OptionId::kDiff:
                return "print FILE's change as a unified diff";
            case OptionId::kJson:
                return "print the outcome as one JSON object";
            case OptionId::kBackup:
                return "keep FILE's old bytes beside it before a change";
            case OptionId::kRestore:
                return "put BACKUP's Code and OPT back into FILE";
            case OptionId::kShow:
                return "show FILE's Code and OPT";
            case OptionId::kHelp:
                return "this help";
            case OptionId::kVersion:
                return "the version";
        }
        return {};
    };
    std::string text = "Usage: " + program + " [--carrier FILE] [--settings FILE [--check] " +
                       "[--diff] [--json] [--backup]]\n" + program +
                       " --settings FILE --restore BACKUP [...]\n" + program +
                       " --show --settings FILE [--json]\n" + program + " /? | /version\n\n";
    text +=
        "Without --settings the window opens and updates the settings file chosen in its file "
        "dialog. With --settings the update runs without a window.\n\nOptions:\n";
    for (const OptionSpec& option : kOptions) {
        text += "  " + OptionNames(option, style) + ": " + std::string(summary(option.id)) + "\n";
    }
    text += "\nExit status: 0 completed, 1 failed, 2 usage error.\n\nThe whole help: " + program +
            " /? > help.txt\n";
    return text;
}

std::string VersionText() {
    return std::string(kAppTitle) + " " + BXUPDATE_VERSION_TEXT + " (" + BXUPDATE_VERSION + ")";
}

std::string CarrierFileOf(const CommandLine& command) {
    // a:\CODE.INI itself goes through the drive mapping as it stands.
    return command.carrier_file == kCarrierFile ? command.carrier_file
                                                : FullPath(command.carrier_file);
}

std::string UsageErrorLine(const CommandLine& command, const HelpStyle& style) {
    return std::string(kAppTitle) + ": " + Escaped(command.error) +
           " Usage: " + std::string(style.program) + " " + std::string(kSynopsis) + "\n";
}

namespace {
std::string UnreadableBecause(const std::string& named, const std::string& opened);
}  // namespace

Outcome RunUpdateFromCommandLine(const CommandLine& command, Profile& profile, Decoder& decoder,
                                 Console& console) {
    NamedFileDialog dialog(FullPath(command.settings_file));
    PrintingMsgBox msg_box(console);
    PrintedLabel ok(console, kCompletedCaption, command.json);
    PrintedLabel err(console, kFailedCaption, command.json);
    RecordingDecoder recording(decoder);
    UpdateOptions options;
    options.carrier_file = CarrierFileOf(command);
    options.settings_must_match_filter = true;
    options.check_only = command.check;
    options.backup = command.backup;
    Outcome outcome;
    if (!command.restore_file.empty()) {
        options.restore_from = FullPath(command.restore_file);
        // A backup that is not there would read as one without keys: said as it is.
        if (std::string why = UnreadableBecause(options.restore_from,
                                                profile.NativeName(options.restore_from.c_str()));
            !why.empty()) {
            outcome.reason = "the backup " + why;
            outcome.settings_file = FullPath(command.settings_file);
            err.MakeVisible();
        }
    }
    if (outcome.reason.empty()) {
        outcome = RunUpdate(dialog, ok, err, UpdateServices{profile, recording, msg_box}, options);
    }
    console.Write(Stream::kError,
                  BackupLine(outcome) + ReasonLine(outcome) + CheckLine(outcome, command.check));
    std::optional<std::string> diff;
    if (command.diff) {
        if (outcome.file_known) {
            diff.emplace();
            WriteUnifiedDiff(outcome.file.before, outcome.file.after, command.settings_file,
                             [&console, &diff, &command](std::string_view piece) {
                                 if (command.json) {
                                     diff->append(piece);
                                 } else {
                                     console.WriteBytes(Stream::kOutput, piece);
                                 }
                             });
        } else if (outcome.completed && !outcome.unchanged) {
            console.Write(Stream::kError, std::string(kAppTitle) +
                                              ": no diff: the profile "
                                              "routines do not give the bytes of " +
                                              Escaped(outcome.settings_file) + "\n");
        }
    }
    if (command.json) {
        const std::string opened =
            profile.NativeName((outcome.settings_file.empty() ? FullPath(command.settings_file)
                                                              : outcome.settings_file)
                                   .c_str());
        const bool written = outcome.completed;
        // A restore calls no decoder: what it wrote is the backup's.
        const bool restored = !command.restore_file.empty();
        const std::optional<std::string> code =
            restored ? std::optional<std::string>(outcome.code) : recording.code();
        const std::optional<std::string> text =
            restored ? std::optional<std::string>(outcome.text) : recording.text();
        console.WriteUtf8(Stream::kOutput,
                          UpdateJson(outcome, command, opened, written ? code : std::nullopt,
                                     written ? text : std::nullopt, diff) +
                              "\n");
    }
    return outcome;
}

std::string UpdateJson(const Outcome& outcome, const CommandLine& command,
                       const std::string& opened, const std::optional<std::string>& code,
                       const std::optional<std::string>& opt,
                       const std::optional<std::string>& diff) {
    const bool changed = outcome.completed
                             ? !outcome.unchanged
                             : outcome.partial || outcome.file.unconfirmed != Unconfirmed::kNo;
    const auto known = [](const std::string& text) {
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    };
    JsonObject settings;
    settings.String("named", command.settings_file).String("opened", opened);
    JsonObject json;
    json.String("outcome", std::string(outcome.completed ? "completed" : "failed"))
        .Bool("changed", changed)
        .Bool("check", command.check)
        .Raw("settings", settings.Text())
        .String("reason", outcome.completed ? std::nullopt
                                            : std::optional<std::string>(TrimmedReason(outcome)))
        .String("backup", outcome.backup_file.empty()
                              ? std::nullopt
                              : std::optional<std::string>(outcome.backup_file))
        .String("code", code)
        .String("opt", opt)
        .String("driver_type", known(outcome.driver_type))
        .String("version_tag", known(outcome.version_tag))
        .Bool("partial", outcome.partial)
        .String("diff", diff);
    return json.Text();
}

std::string BackupLine(const Outcome& outcome) {
    return outcome.backup_file.empty()
               ? std::string()
               : std::string(kAppTitle) + ": backup: " + Escaped(outcome.backup_file) + "\n";
}

std::string ReasonLine(const Outcome& outcome) {
    if (outcome.completed) {
        return outcome.unchanged ? std::string(kAppTitle) + ": " + Escaped(outcome.settings_file) +
                                       " already holds this option update; nothing written\n"
                                 : std::string();
    }
    return std::string(kAppTitle) + ": " + OneLine(outcome.reason) + "\n";
}

std::string CheckLine(const Outcome& outcome, bool check) {
    if (!check || !outcome.completed || outcome.unchanged) {
        return {};
    }
    return std::string(kAppTitle) + ": --check: " + Escaped(outcome.settings_file) +
           " would be updated; nothing written\n";
}

int ExitStatusOf(const Outcome& outcome) {
    return outcome.completed ? kExitCompleted : kExitFailed;
}

namespace {

// Why the file the profile routines open as `opened` cannot be read; "" when it can.
std::string UnreadableBecause(const std::string& named, const std::string& opened) {
    if (opened.empty()) {
        return named + " is on a drive that maps to no folder";
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(opened, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return opened + " does not exist";
    }
    if (error) {
        return opened + " could not be read: " + error.message();
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return opened + " is not a file";
    }
    std::ifstream file(opened, std::ios::binary);
    if (!file) {
        return opened + " could not be read";
    }
    return {};
}

// `key` of [Driver] as the file holds it, or none where it has no such key: a missing key gives
// the default, and no value can equal both of two different ones.
std::optional<std::string> HeldValue(Profile& profile, const char* key, const std::string& file) {
    std::array<char, kTextBufferSize + 1> buffer{};
    std::optional<std::string> value;
    for (const char* fallback : {"\x01", "\x02"}) {
        buffer.fill('\0');
        profile.GetString(kSection, key, fallback, buffer.data(), kTextBufferSize + 1,
                          file.c_str());
        value = std::string(buffer.data());
        if (*value != fallback) {
            return value;
        }
    }
    return std::nullopt;
}

std::string Held(const std::optional<std::string>& value) {
    return value ? ConsoleText(Escaped(*value)) : std::string("(none)");
}

}  // namespace

ShownSettings ShowSettings(const CommandLine& command, Profile& profile) {
    ShownSettings shown;
    shown.named = command.settings_file;
    const std::string full = FullPath(command.settings_file);
    shown.opened = profile.NativeName(full.c_str());
    shown.decoder = DecoderToLoad();
    shown.failure = UnreadableBecause(full, shown.opened);
    if (shown.failure.empty()) {
        shown.code = HeldValue(profile, kCodeKey, full);
        shown.opt = HeldValue(profile, kOptionKey, full);
    }
    return shown;
}

std::string ShowText(const ShownSettings& shown, bool json) {
    if (json) {
        JsonObject settings;
        settings.String("named", shown.named).String("opened", shown.opened);
        JsonObject object;
        object.Raw("settings", settings.Text())
            .String("code", shown.code)
            .String("opt", shown.opt)
            .String("decoder", shown.decoder)
            .String("reason", shown.failure.empty() ? std::nullopt
                                                    : std::optional<std::string>(shown.failure));
        return object.Text() + "\n";
    }
    std::string text =
        "Settings: " + Escaped(shown.named) + "\nOpened: " + Escaped(shown.opened) + "\n";
    if (shown.failure.empty()) {
        text += std::string(kCodeKey) + ": " + Held(shown.code) + "\n";
        text += std::string(kOptionKey) + ": " + Held(shown.opt) + "\n";
    }
    text += "Decoder: " + (shown.decoder ? Escaped(*shown.decoder) : std::string("(none)")) + "\n";
    return text;
}

int ShowFromCommandLine(const CommandLine& command, Profile& profile, Console& console) {
    const ShownSettings shown = ShowSettings(command, profile);
    if (command.json) {
        console.WriteUtf8(Stream::kOutput, ShowText(shown, true));
    } else {
        console.Write(Stream::kOutput, ShowText(shown, false));
    }
    if (!shown.failure.empty()) {
        console.Write(Stream::kError,
                      std::string(kAppTitle) + ": " + Escaped(shown.failure) + "\n");
        return kExitFailed;
    }
    return kExitCompleted;
}

}  // namespace bx
