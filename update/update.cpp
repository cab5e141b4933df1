// The option update, run once from the window's load event before the window is shown.
#include "update/update.h"

#include <array>
#include <string>
#include <string_view>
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

// Reads the carrier file's option code into `buffer` and decodes it. Returns false where the
// profile read or the decoder reports nothing; faults propagate.
bool ReadCarrier(TextBuffer& buffer, const UpdateServices& services, Reading& reading) {
    if (services.profile.GetString(kSection, kCodeKey, "", buffer.data(), kTextBufferSize,
                                   kCarrierFile) == 0) {
        return false;
    }
    const std::string code = CutAtNul(buffer.text());

    // The decoder gets storage of exactly the code's characters and a NUL, and may rewrite it.
    std::vector<char> code_storage(code.begin(), code.end());
    code_storage.push_back('\0');
    services.decoder.Varnok(code_storage.data(), buffer.data());
    reading.code = CutAtNul(std::string_view(code_storage.data(), code_storage.size()));

    if (buffer.StartsWithNul()) {
        return false;
    }
    reading.text = CutAtNul(buffer.text());
    reading.driver_type = DriverTypeOf(reading.text);
    reading.version_tag = VersionTagOf(reading.text);
    return true;
}

bool Update(FileDialog& cmDlg, const UpdateServices& services) {
    TextBuffer buffer;

    Reading first;
    if (!ReadCarrier(buffer, services, first)) {
        return false;
    }
    // A line break would split the written value into lines of its own, planting sections and
    // keys in the settings file that the carrier never held.
    if (HasLineBreak(first.code) || HasLineBreak(first.text)) {
        return false;
    }

    cmDlg.title = kDialogTitle;
    cmDlg.initial_dir = kInitialDir;
    cmDlg.Filter = FilterFor(first.driver_type);
    cmDlg.ShowOpen();

    // The carrier file again, not the chosen settings file.
    Reading second;
    if (!ReadCarrier(buffer, services, second)) {
        return false;
    }
    if (first.driver_type != second.driver_type) {
        services.msg_box.Show(kDriverTypeMismatch, kAppTitle);
        return false;
    }
    if (first.version_tag != second.version_tag) {
        services.msg_box.Show(kVersionMismatch, kAppTitle);
        return false;
    }

    if (services.profile.WriteString(kSection, kCodeKey, first.code.c_str(),
                                     cmDlg.FileName.c_str()) == 0) {
        return false;
    }
    return services.profile.WriteString(kSection, kOptionKey, first.text.c_str(),
                                        cmDlg.FileName.c_str()) != 0;
}

}  // namespace

void RunUpdate(FileDialog& cmDlg, OutcomeLabel& labOK, OutcomeLabel& labErr,
               const UpdateServices& services) {
    bool completed = false;
    try {
        completed = Update(cmDlg, services);
    } catch (...) {
        // The one place where a fault of any step becomes the failure outcome.
        completed = false;
    }
    (completed ? labOK : labErr).MakeVisible();
}

}  // namespace bx
