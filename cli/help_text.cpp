// The program's help texts (the whole help for a terminal or a file, the short one for a message
// box), its version text and the line a usage error prints.
#include "cli/command_line.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "bxupdate_version.h"
#include "platform/escaped_text.h"
#include "update/captions.h"

namespace bx {
namespace {

constexpr std::string_view kSynopsis =
    "[--carrier FILE] [--settings FILE [--check] [--diff] [--json] [--backup]] | --settings "
    "FILE --restore BACKUP [--check] [--diff] [--json] [--backup] | --show --settings FILE "
    "[--json] | --help | --version";
constexpr std::size_t kDescriptionColumn = 22;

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

}  // namespace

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

std::string UsageErrorLine(const CommandLine& command, const HelpStyle& style) {
    return std::string(kAppTitle) + ": " + Escaped(command.error) +
           " Usage: " + std::string(style.program) + " " + std::string(kSynopsis) + "\n";
}

}  // namespace bx
