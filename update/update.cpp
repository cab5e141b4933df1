// The option update, run once per start: from the window's load event before the window is shown,
// or from the command line with a named settings file in place of the dialog's choice.
#include "update/update.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/native_text.h"
#include "profile/case_blind_name.h"
#include "update/settings_keys.h"
#include "update/text_rules.h"

namespace bx {
namespace {

using settings_keys::Because;
using settings_keys::FileNamed;
using settings_keys::ReadBackup;
using settings_keys::Reading;
using settings_keys::Write;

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
