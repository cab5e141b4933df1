// The option update, run once from the window's load event before the window is shown.
#include "update/update.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "update/text_rules.h"

namespace bx {
namespace {

// The fixed-length text through which profile reads and decoder results pass: 256 characters and
// a terminating NUL behind them. Never cleared between uses.
class TextBuffer {
  public:
    TextBuffer() {
        bytes_.fill(' ');
        bytes_[kTextBufferSize] = '\0';
    }
    char* data() { return bytes_.data(); }
    // The 256 characters, without the terminator that only guards the platform calls.
    std::string_view text() const { return {bytes_.data(), kTextBufferSize}; }
    bool StartsWithNul() const { return bytes_[0] == '\0'; }

  private:
    std::array<char, kTextBufferSize + 1> bytes_{};
};

struct Reading {
    std::string code;
    std::string text;
    std::string driver_type;
    std::string version_tag;
};

// Reads the carrier file's option code into `buffer` and decodes it. Returns an empty reason on
// success, else why there is no reading; faults propagate.
std::string ReadCarrier(TextBuffer& buffer, const UpdateServices& services,
                        const std::string& carrier_file, Reading& reading) {
    if (services.profile.GetString(kSection, kCodeKey, "", buffer.data(), kTextBufferSize,
                                   carrier_file.c_str()) == 0) {
        return "no option code in " + carrier_file;
    }
    const std::string code = CutAtNul(buffer.text());

    // The decoder gets storage of exactly the code's characters and a NUL, and may rewrite it.
    std::vector<char> code_storage(code.begin(), code.end());
    code_storage.push_back('\0');
    services.decoder.Varnok(code_storage.data(), buffer.data());
    reading.code = CutAtNul(std::string_view(code_storage.data(), code_storage.size()));

    if (buffer.StartsWithNul()) {
        return "the decoder gave no option text";
    }
    reading.text = CutAtNul(buffer.text());
    reading.driver_type = DriverTypeOf(reading.text);
    reading.version_tag = VersionTagOf(reading.text);
    return {};
}

bool Update(FileDialog& cmDlg, const UpdateServices& services, const UpdateOptions& options,
            Outcome& outcome) {
    TextBuffer buffer;

    outcome.step = Step::kFirstReading;
    Reading first;
    if (std::string why = ReadCarrier(buffer, services, options.carrier_file, first);
        !why.empty()) {
        outcome.reason = std::move(why);
        return false;
    }
    outcome.driver_type = first.driver_type;
    outcome.version_tag = first.version_tag;
    // A line break would split the written value into lines of its own, planting sections and
    // keys in the settings file that the carrier never held.
    if (HasLineBreak(first.code) || HasLineBreak(first.text)) {
        outcome.reason = "the option code or the option text holds a line break";
        return false;
    }

    outcome.step = Step::kDialog;
    cmDlg.title = kDialogTitle;
    cmDlg.initial_dir = kInitialDir;
    cmDlg.Filter = FilterFor(first.driver_type);
    cmDlg.ShowOpen();
    outcome.settings_file = cmDlg.FileName;
    if (cmDlg.FileName.empty()) {
        outcome.reason = "no settings file was chosen";
    }

    // The carrier file again, not the chosen settings file.
    outcome.step = Step::kSecondReading;
    Reading second;
    if (std::string why = ReadCarrier(buffer, services, options.carrier_file, second);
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

    outcome.step = Step::kWriteCode;
    if (services.profile.WriteString(kSection, kCodeKey, first.code.c_str(),
                                     cmDlg.FileName.c_str()) == 0) {
        if (outcome.reason.empty()) {
            outcome.reason = "Code could not be written to " + cmDlg.FileName;
        }
        return false;
    }
    outcome.step = Step::kWriteOpt;
    if (services.profile.WriteString(kSection, kOptionKey, first.text.c_str(),
                                     cmDlg.FileName.c_str()) == 0) {
        outcome.reason = "OPT could not be written to " + cmDlg.FileName +
                         " after Code was (Code is already new)";
        return false;
    }
    outcome.step = Step::kCompleted;
    outcome.reason.clear();
    return true;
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
        outcome.reason = fault.what();
    } catch (...) {
        outcome.completed = false;
        outcome.reason = "an unknown fault";
    }
    (outcome.completed ? labOK : labErr).MakeVisible();
    return outcome;
}

}  // namespace bx
