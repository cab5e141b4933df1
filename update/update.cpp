// The option update, run once per start: from the window's load event before the window is shown,
// or from the command line with a named settings file in place of the dialog's choice.
#include "update/update.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/native_text.h"
#include "profile/case_blind_name.h"
#include "update/text_rules.h"

namespace bx {
namespace {

// Room behind the text buffer's NUL for a decoder that writes further than it may.
constexpr std::size_t kTextSlack = 4096;

// The fixed-length text through which profile reads and decoder results pass: 256 characters and
// a terminating NUL behind them. Never cleared between uses. Behind the NUL lies slack in a known
// fill, so that a decoder that writes past the NUL's place writes into storage of our own, and the
// update can tell that it did before it uses anything the decoder gave.
class TextBuffer {
  public:
    TextBuffer() {
        std::fill_n(bytes_.begin(), kTextBufferSize, ' ');
        bytes_[kTextBufferSize] = '\0';
        for (std::size_t i = kTextBufferSize + 1; i < bytes_.size(); ++i) {
            bytes_[i] = FillAt(i);
        }
    }
    char* data() { return bytes_.data(); }
    // The 256 characters, without the terminator that only guards the platform calls.
    std::string_view text() const { return {bytes_.data(), kTextBufferSize}; }
    bool StartsWithNul() const { return bytes_[0] == '\0'; }
    bool HoldsNul() const { return Search(text(), std::string_view("\0", 1)) != 0; }
    // True when a byte behind the NUL's place no longer holds its fill.
    bool Overrun() const {
        for (std::size_t i = kTextBufferSize + 1; i < bytes_.size(); ++i) {
            if (bytes_[i] != FillAt(i)) {
                return true;
            }
        }
        return false;
    }

  private:
    // A fill that changes from byte to byte, so that no decoder's run of one byte matches it.
    static char FillAt(std::size_t i) { return static_cast<char>(0xA5 ^ (i * 7)); }

    std::array<char, kTextBufferSize + 1 + kTextSlack> bytes_{};
};

struct Reading {
    std::string code;
    std::string text;
    std::string driver_type;
    std::string version_tag;
};

// `file`, and beside it the name that the profile routines open for it where that is another.
std::string FileNamed(Profile& profile, const std::string& file) {
    const std::string native = profile.NativeName(file.c_str());
    if (native == file) {
        return file;
    }
    return file + (native.empty() ? " (its drive maps to no folder)" : " (" + native + ")");
}

// `sentence`, followed by what the platform said where it said anything.
std::string Because(const std::string& sentence, const std::string& why) {
    return why.empty() ? sentence : sentence + ": " + why;
}

// A byte of a driver type as a reason shows it: the character in quotes, a control byte by number.
std::string Shown(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        return std::string("the control byte 0x") + kHex[value >> 4] + kHex[value & 0xF];
    }
    return std::string("'") + byte + "'";
}

// Reads the carrier file's option code into `buffer` and decodes it. Returns an empty reason on
// success, else why there is no reading; `again` for the second reading. Faults propagate.
std::string ReadCarrier(TextBuffer& buffer, const UpdateServices& services,
                        const std::string& carrier_file, bool again, Reading& reading) {
    if (services.profile.GetString(kSection, kCodeKey, "", buffer.data(), kTextBufferSize,
                                   carrier_file.c_str()) == 0) {
        // Before anything else, which may change the platform's last error.
        const std::string why = services.profile.LastErrorText();
        return Because(
            "no option code in " + FileNamed(services.profile, carrier_file) +
                (again ? " at the second reading (the medium may have been taken out)" : ""),
            why);
    }
    const std::string code = CutAtNul(buffer.text());

    // The decoder gets storage of exactly the code's characters and a NUL, and may rewrite it.
    std::vector<char> code_storage(code.begin(), code.end());
    code_storage.push_back('\0');
    services.decoder.Varnok(code_storage.data(), buffer.data());
    if (buffer.Overrun()) {
        return "the decoder wrote past the 256 places and the NUL of the option text";
    }
    const std::string_view code_left(code_storage.data(), code_storage.size());
    if (Search(code_left, std::string_view("\0", 1)) == 0) {
        return "the decoder left the option code without its NUL";
    }
    reading.code = CutAtNul(code_left);
    if (reading.code.empty()) {
        // "Code=" would be written in place of the carrier's code.
        return "the decoder left the option code empty";
    }

    if (buffer.StartsWithNul()) {
        return "the decoder gave no option text";
    }
    if (!buffer.HoldsNul()) {
        return "the decoder filled all 256 places of the option text without a NUL";
    }
    reading.text = CutAtNul(buffer.text());
    reading.driver_type = DriverTypeOf(reading.text);
    reading.version_tag = VersionTagOf(reading.text);
    return {};
}

// Why the first reading cannot be written, or "" when it can.
std::string LineBreakReason(const Reading& first) {
    // A line break would split the written value into lines of its own, planting sections and
    // keys in the settings file that the carrier never held.
    if (HasLineBreak(first.code)) {
        return "the option code holds a line break";
    }
    if (HasLineBreak(first.text)) {
        return "the option text holds a line break";
    }
    return {};
}

// Why the first reading's driver type cannot be offered in the dialog, or "" when it can. The
// filter must stay one description and one pattern that names one file in the folder shown: no
// second entry, no wildcard, no other folder.
std::string FilterReason(const Reading& first) {
    if (const std::size_t at = FilterBreakingPosition(first.driver_type); at != 0) {
        return "the driver type holds " + Shown(first.driver_type[at - 1]) +
               ", which the settings file's filter cannot carry";
    }
    return {};
}

// Makes the dialog's choice the settings file it stands for (profile/case_blind_name.h). Returns
// "", or why there is no one such file.
std::string FindSettingsFile(FileDialog& cmDlg, Outcome& outcome) {
    const SettingsName found = FindSettingsName(cmDlg.FileName);
    if (!found.several.empty()) {
        std::string names;
        for (const std::string& name : found.several) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return "the settings file " + cmDlg.FileName +
               " does not exist, and several files match its name in another letter case: " + names;
    }
    cmDlg.FileName = found.name;
    outcome.settings_file = found.name;
    return {};
}

// A key's value as a read gives it, and whether the key is there at all.
struct KeyValue {
    bool present = false;
    std::string value;
    bool operator==(const KeyValue&) const = default;
};

// Reads `key` of the section from `file` whole (however long) and tells a missing key from an
// empty one. A file that cannot be read counts as holding no key. Faults propagate.
KeyValue ReadKey(Profile& profile, const char* key, const std::string& file) {
    // A missing key gives the default: a key that holds one default is found by the other.
    static constexpr const char* kDefaults[] = {"-", "+"};
    std::vector<char> buffer(kTextBufferSize);
    for (const char* default_value : kDefaults) {
        for (;;) {
            const auto size = static_cast<ProfileSize>(buffer.size());
            const ProfileSize n =
                profile.GetString(kSection, key, default_value, buffer.data(), size, file.c_str());
            if (n + 1 >= size && size < (ProfileSize{1} << 24)) {
                buffer.resize(buffer.size() * 4);  // perhaps cut: read it again in more room
                continue;
            }
            const std::string value(buffer.data(), std::min<std::size_t>(n, size - 1));
            if (value != default_value) {
                return {true, value};
            }
            break;
        }
    }
    return {false, {}};
}

// What a read of a key gives back after `written` was put: blanks at both ends removed, then
// one pair of matching quotes around the rest.
std::string AsReadBack(std::string_view written) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A';
    };
    while (!written.empty() && blank(written.front())) {
        written.remove_prefix(1);
    }
    while (!written.empty() && blank(written.back())) {
        written.remove_suffix(1);
    }
    if (written.size() >= 2 && (written.front() == '"' || written.front() == '\'') &&
        written.back() == written.front()) {
        written = written.substr(1, written.size() - 2);
    }
    return std::string(written);
}

// The values that `file` holds, and the first reading's values as a read would give them back.
struct Keys {
    KeyValue code;
    KeyValue opt;
    bool operator==(const Keys&) const = default;
};

Keys ReadKeys(Profile& profile, const std::string& file) {
    return {ReadKey(profile, kCodeKey, file), ReadKey(profile, kOptionKey, file)};
}

Keys AsReadBack(const Reading& first) {
    return {{true, AsReadBack(first.code)}, {true, AsReadBack(first.text)}};
}

// Reads the Code and OPT of the backup `backup` (UpdateOptions::restore_from) into `reading`, as
// the first reading of a carrier would give them. Returns "", or why they cannot be restored.
std::string ReadBackup(Profile& profile, const std::string& backup, Reading& reading) {
    const Keys keys = ReadKeys(profile, backup);
    for (const auto& [key, value] :
         {std::pair{kCodeKey, &keys.code}, std::pair{kOptionKey, &keys.opt}}) {
        if (!value->present || value->value.empty()) {
            return "the backup " + FileNamed(profile, backup) + " holds no " + key + " in [" +
                   kSection + "]";
        }
    }
    reading.code = keys.code.value;
    reading.text = keys.opt.value;
    reading.driver_type = DriverTypeOf(reading.text);
    reading.version_tag = VersionTagOf(reading.text);
    return {};
}

// Code and OPT in one put. Returns true when it succeeded (or, checking, when its outcome is
// known).
bool WriteAsOneUnit(const std::string& file, const Reading& first, Profile& profile,
                    bool check_only, bool backup, Outcome& outcome) {
    const ProfileKey keys[] = {{kCodeKey, first.code.c_str()}, {kOptionKey, first.text.c_str()}};
    outcome.step = Step::kWrite;
    ProfileReport report;
    report.backup = backup;
    // A check fails with the reason of the write it stands for: the preview takes the write's
    // steps up to the write itself.
    if (check_only ? profile.PreviewKeys(kSection, keys, file.c_str(), report) == 0
                   : profile.WriteKeys(kSection, keys, file.c_str(), &report) == 0) {
        const std::string why = profile.LastErrorText();
        if (report.backup_failed) {
            // A check does not know the backup's name, which holds the time of the write.
            const std::string where =
                report.backup_file.empty() ? "in its folder" : "as " + report.backup_file;
            outcome.reason = Because(
                "no backup of " + file + " could be made " + where + " (" + file + " is unchanged)",
                why);
            return false;
        }
        // A backup made before a write that then failed holds the old bytes all the same.
        outcome.backup_file = report.backup_file;
        if (!report.missing_folder.empty()) {
            outcome.reason = "Code and OPT could not be written to " + file + ": the folder " +
                             report.missing_folder + " does not exist";
            return false;
        }
        // A failure, not a completed update: a completed one is on disk, and this may not be.
        switch (report.unconfirmed) {
            case Unconfirmed::kNewText:
                outcome.reason = Because(file +
                                             " holds the new Code and OPT, but the disk did not "
                                             "confirm them",
                                         why) +
                                 "; a power cut may bring the old ones back: check the disk, then "
                                 "run the update again";
                break;
            case Unconfirmed::kOldTextBack:
                outcome.reason = Because("Code and OPT could not be written to " + file +
                                             ": the disk did not confirm the write",
                                         why) +
                                 "; the old text was written back, but a power cut may leave parts "
                                 "of either: check the disk, then run the update again";
                break;
            case Unconfirmed::kNo:
                outcome.reason = Because(
                    "Code and OPT could not be written to " + file + " (it is unchanged)", why);
                break;
        }
        return false;
    }
    outcome.unchanged = report.existed && report.before == report.after;
    outcome.backup_file = report.backup_file;
    outcome.file_known = true;
    outcome.file = std::move(report);
    return true;
}

// Code, then OPT, each in a put of its own, after reading what `file` holds into `old`; OPT
// failing puts Code back as it was. Returns true when both were written (or, checking, would
// be; or the file holds them already).
bool WriteOneByOne(const std::string& file, const Reading& first, Profile& profile, bool check_only,
                   Keys& old, Outcome& outcome) {
    outcome.step = Step::kWriteCode;
    old = ReadKeys(profile, file);
    outcome.unchanged = old == AsReadBack(first);
    if (outcome.unchanged || check_only) {
        return true;
    }
    if (profile.WriteString(kSection, kCodeKey, first.code.c_str(), file.c_str()) == 0) {
        const std::string why = profile.LastErrorText();
        outcome.reason = Because("Code could not be written to " + file, why);
        return false;
    }
    outcome.step = Step::kWriteOpt;
    if (profile.WriteString(kSection, kOptionKey, first.text.c_str(), file.c_str()) != 0) {
        return true;
    }
    const std::string why = profile.LastErrorText();
    outcome.reason = Because("OPT could not be written to " + file, why);
    // Code as it was: its old value, or no key where there was none; and it must read so.
    std::string undo_why;
    if (profile.WriteString(kSection, kCodeKey, old.code.present ? old.code.value.c_str() : nullptr,
                            file.c_str()) == 0) {
        undo_why = profile.LastErrorText();
        if (undo_why.empty()) {
            undo_why = "its write failed";
        }
    } else if (ReadKey(profile, kCodeKey, file) != old.code) {
        undo_why = "it does not read back as it was";
    }
    if (undo_why.empty()) {
        outcome.reason += "; Code was put back";
    } else {
        outcome.partial = true;
        outcome.reason += "; Code could not be put back (" + undo_why + "), so " + file +
                          " holds the new Code with the old OPT";
    }
    return false;
}

// Why the keys that `file` holds after the write are not the first reading's, or "" when they
// are. `old` (where known) tells a file left with the new Code and the old OPT.
std::string ReadBackReason(const std::string& file, const Keys& now, const Keys& written,
                           const Keys* old, bool& partial) {
    for (const auto& [key, got, want] : {std::tuple{kCodeKey, &now.code, &written.code},
                                         std::tuple{kOptionKey, &now.opt, &written.opt}}) {
        if (*got == *want) {
            continue;
        }
        std::string why =
            std::string(key) + " was written to " + file +
            (got->present ? " but reads back as another value" : " but is missing when read back");
        if (old != nullptr && now.code == written.code && now.opt == old->opt) {
            partial = true;
            return why + ", so it holds the new Code with the old OPT";
        }
        return why + " (another program may have changed the file meanwhile)";
    }
    return {};
}

// Writes the first reading to `file` and reads it back, or with `check_only` finds out what the
// write would do. Returns true when the update completed (or would).
bool Write(const std::string& file, const Reading& first, Profile& profile,
           const UpdateOptions& options, Outcome& outcome) {
    const bool check_only = options.check_only;
    const bool one_unit = profile.WritesAsOneUnit(file.c_str());
    outcome.code = first.code;
    outcome.text = first.text;
    if (options.backup && !one_unit) {
        outcome.step = Step::kWriteCode;
        outcome.reason = "no backup of " + file +
                         " can be made: its keys are kept in the registry, not in the file (it "
                         "is unchanged)";
        return false;
    }
    Keys old;
    if (!(one_unit ? WriteAsOneUnit(file, first, profile, check_only, options.backup, outcome)
                   : WriteOneByOne(file, first, profile, check_only, old, outcome))) {
        return false;
    }
    if (!check_only) {
        outcome.step = Step::kReadBack;
        if (std::string why = ReadBackReason(file, ReadKeys(profile, file), AsReadBack(first),
                                             one_unit ? nullptr : &old, outcome.partial);
            !why.empty()) {
            outcome.reason = std::move(why);
            return false;
        }
    }
    outcome.step = Step::kCompleted;
    outcome.reason.clear();
    return true;
}

bool Update(FileDialog& cmDlg, const UpdateServices& services, const UpdateOptions& options,
            Outcome& outcome) {
    TextBuffer buffer;

    outcome.step = Step::kFirstReading;
    Reading first;
    const bool restoring = !options.restore_from.empty();
    if (std::string why = restoring
                              ? ReadBackup(services.profile, options.restore_from, first)
                              : ReadCarrier(buffer, services, options.carrier_file, false, first);
        !why.empty()) {
        outcome.reason = std::move(why);
        return false;
    }
    if (std::string why = LineBreakReason(first); !why.empty()) {
        outcome.reason = std::move(why);
        return false;
    }
    outcome.driver_type = first.driver_type;
    outcome.version_tag = first.version_tag;
    if (std::string why = FilterReason(first); !why.empty()) {
        outcome.reason = std::move(why);
        return false;
    }

    outcome.step = Step::kDialog;
    cmDlg.title = kDialogTitle;
    cmDlg.initial_dir = kInitialDir;
    cmDlg.Filter = FilterFor(first.driver_type);
    cmDlg.ShowOpen();
    outcome.settings_file = cmDlg.FileName;
    // Without a choice the readings still run and may end the update with a message of their
    // own; otherwise it ends at the write, which is not tried.
    const bool chosen = !cmDlg.FileName.empty();
    if (!chosen) {
        outcome.reason = "no settings file was chosen";
    } else if (options.settings_must_match_filter &&
               !IsSettingsFileNameFor(cmDlg.FileName, NativeText(first.driver_type))) {
        // The named file is in the platform's own form, as the dialog's choice would be.
        outcome.reason =
            (restoring ? "the backup " + options.restore_from + " is of another driver type: "
                       : std::string()) +
            "the settings file " + cmDlg.FileName + " is not named " +
            NativeText(SettingsFileNameFor(first.driver_type)) +
            " (in any letter case), the name the dialog offers for driver type \"" +
            NativeText(first.driver_type) + "\"";
        return false;
    }
    if (chosen) {
        // A name in another letter case is the driver's file, not a second one beside it.
        if (std::string why = FindSettingsFile(cmDlg, outcome); !why.empty()) {
            outcome.reason = std::move(why);
            return false;
        }
    }

    if (restoring) {
        // A backup is read once: there is no medium to be taken out.
        return chosen && Write(cmDlg.FileName, first, services.profile, options, outcome);
    }

    // The carrier file again, not the chosen settings file.
    outcome.step = Step::kSecondReading;
    Reading second;
    if (std::string why = ReadCarrier(buffer, services, options.carrier_file, true, second);
        !why.empty()) {
        outcome.reason = std::move(why);
        return false;
    }
    outcome.step = Step::kComparison;
    if (first.driver_type != second.driver_type) {
        services.msg_box.Show(kDriverTypeMismatch, kAppTitle);
        outcome.reason = "the driver type changed between the two readings";
        return false;
    }
    if (first.version_tag != second.version_tag) {
        services.msg_box.Show(kVersionMismatch, kAppTitle);
        outcome.reason = "the version tag changed between the two readings";
        return false;
    }
    if (!chosen) {
        outcome.step = Step::kDialog;
        return false;
    }

    // Only the first reading is written; the second served the comparison alone.
    return Write(cmDlg.FileName, first, services.profile, options, outcome);
}

}  // namespace

Outcome RunUpdate(FileDialog& cmDlg, OutcomeLabel& labOK, OutcomeLabel& labErr,
                  const UpdateServices& services, const UpdateOptions& options) {
    Outcome outcome;
    try {
        outcome.completed = Update(cmDlg, services, options, outcome);
    } catch (const std::exception& fault) {
        // The one place where a fault of any step becomes the failure outcome.
        outcome.completed = false;
        outcome.reason = *fault.what() != '\0' ? fault.what() : "an unknown fault";
    } catch (...) {
        outcome.completed = false;
        outcome.reason = "an unknown fault";
    }
    (outcome.completed ? labOK : labErr).MakeVisible();
    return outcome;
}

}  // namespace bx
