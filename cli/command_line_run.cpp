// The update and --show run from the command line, with a file named in place of the dialog's
// choice: what they print on standard output and error, the --json object and the exit status.
// Needs the update and the platform libraries; no toolkit.
#include "cli/command_line.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/decoder_place.h"
#include "cli/json_text.h"
#include "cli/unified_diff.h"
#include "platform/escaped_text.h"
#include "update/captions.h"

namespace bx {
namespace {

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
