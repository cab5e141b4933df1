// Test doubles for the update's outside operations: a scripted file dialog, a recording message
// box and labels, and a profile that reaches the real routines with the carrier file redirected.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "profile/profile.h"
#include "update/update.h"

namespace bx::fakes {

// A dialog whose ShowOpen runs a script: choose a name, cancel, fault, or change the world.
class ScriptedDialog final : public FileDialog {
  public:
    using Script = std::function<void(ScriptedDialog&)>;

    static Script Choose(std::string name) {
        return [name = std::move(name)](ScriptedDialog& d) { d.FileName = name; };
    }
    static Script Cancel() {
        return [](ScriptedDialog&) {};
    }
    static Script Fault() {
        return [](ScriptedDialog&) { throw std::runtime_error("the dialog failed"); };
    }

    explicit ScriptedDialog(Script script) : script_(std::move(script)) {}

    void ShowOpen() override {
        ++shows;
        shown_title = title;
        shown_initial_dir = initial_dir;
        shown_filter = Filter;
        script_(*this);
    }

    int shows = 0;
    std::string shown_title;
    std::string shown_initial_dir;
    std::string shown_filter;

  private:
    Script script_;
};

struct Message {
    std::string text;
    std::string caption;
    bool operator==(const Message&) const = default;
};

class RecordingMsgBox final : public MsgBox {
  public:
    void Show(std::string_view text, std::string_view caption) override {
        shown.push_back({std::string(text), std::string(caption)});
    }
    std::vector<Message> shown;
};

class RecordingLabel final : public OutcomeLabel {
  public:
    void MakeVisible() override { ++made_visible; }
    int made_visible = 0;
};

// How RedirectingProfile treats one put (a WriteString or a WriteKeys call).
enum class PutAct {
    kDo,      // made by the real routines
    kRefuse,  // reported as failed (kRefusedWrite), the file untouched
    kIgnore,  // reported as done, the file untouched: a put that does not hold
};

// The real profile routines, with the carrier file "a:\CODE.INI" redirected to `carrier_path`.
// Puts can be scripted: the n-th put (counting WriteString and WriteKeys calls from 1) is treated
// as `puts[n - 1]` (kDo beyond them), and one that holds `failing_key` is refused; `after_put`
// runs after each, with its number. `one_unit` decides what WritesAsOneUnit says (unset: what the
// real routines say); its puts go to the real WriteProfileKeys.
class RedirectingProfile final : public Profile {
  public:
    static constexpr const char* kRefusedWrite = "the test refused this write";

    explicit RedirectingProfile(std::string carrier_path) : carrier_(std::move(carrier_path)) {}

    ProfileSize GetString(const char* section, const char* key, const char* default_value,
                          char* returned, ProfileSize size, const char* file_name) override {
        refused_ = false;
        return real_.GetString(section, key, default_value, returned, size, Redirect(file_name));
    }
    int WriteString(const char* section, const char* key, const char* value,
                    const char* file_name) override {
        return Put(key != nullptr && key == failing_key,
                   [&] { return real_.WriteString(section, key, value, Redirect(file_name)); });
    }
    int WriteKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                  ProfileReport* report) override {
        bool failing = false;
        for (const ProfileKey& k : keys) {
            failing = failing || (k.key != nullptr && k.key == failing_key);
        }
        return Put(failing,
                   [&] { return real_.WriteKeys(section, keys, Redirect(file_name), report); });
    }
    int PreviewKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                    ProfileReport& report) override {
        refused_ = false;
        return real_.PreviewKeys(section, keys, Redirect(file_name), report);
    }
    bool WritesAsOneUnit(const char* file_name) override {
        return one_unit.value_or(real_.WritesAsOneUnit(Redirect(file_name)));
    }
    std::string NativeName(const char* file_name) override {
        return real_.NativeName(Redirect(file_name));
    }
    std::string LastErrorText() override {
        return refused_ ? kRefusedWrite : real_.LastErrorText();
    }

    std::string failing_key;
    std::vector<PutAct> puts;
    std::function<void(int)> after_put;
    std::optional<bool> one_unit;
    int puts_made = 0;  // puts asked for, whatever became of them

  private:
    const char* Redirect(const char* file_name) const {
        return std::string_view(file_name) == kCarrierFile ? carrier_.c_str() : file_name;
    }

    template <typename Real>
    int Put(bool failing, Real real) {
        const auto n = static_cast<std::size_t>(puts_made++);
        const PutAct act = failing ? PutAct::kRefuse : n < puts.size() ? puts[n] : PutAct::kDo;
        refused_ = act == PutAct::kRefuse;
        const int result = act == PutAct::kDo ? real() : act == PutAct::kIgnore ? 1 : 0;
        if (after_put) {
            after_put(puts_made);
        }
        return result;
    }

    SystemProfile real_;
    std::string carrier_;
    bool refused_ = false;
};

}  // namespace bx::fakes
