// The whole update with a decoder that answers with the fuzzer's bytes (no NUL, line breaks, any
// driver type), real profile files in a scratch folder and a dialog that answers as the input
// says. Exactly one label is made visible; the settings file changes only when the update
// completes, and then holds the first reading's option text; the carrier file never changes.
//
// Input: byte 0 the dialog's answer (bits 0-1: 0 the settings file, 1 a file not there yet,
// 2 cancel, 3 the dialog fails), bit 2: the decoder also writes its answer over the code (no
// further than the code reaches), bit 3: the second call gives the second answer (else the first
// again); bytes 1-2 the length of the first answer (little-endian, at most 257, the text
// buffer's places and its NUL), then its bytes; the same for the second answer; the rest is the
// carrier's option code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "decoder/decoder.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "profile/profile.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/update.h"

namespace {

using bx::fuzz::Require;

constexpr std::size_t kAnswerLimit = 257;
constexpr std::string_view kSettings =
    "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n[Other]\r\nKey=kept\r\n";

enum class Answer { kSettingsFile, kNewFile, kCancel, kFail };

class FuzzDialog final : public bx::FileDialog {
  public:
    FuzzDialog(Answer answer, std::string chosen) : answer_(answer), chosen_(std::move(chosen)) {}
    void ShowOpen() override {
        ++shows;
        if (answer_ == Answer::kFail) {
            throw std::runtime_error("the dialog failed");
        }
        if (answer_ != Answer::kCancel) {
            FileName = chosen_;
        }
    }
    int shows = 0;

  private:
    Answer answer_;
    std::string chosen_;
};

class FuzzDecoder final : public bx::Decoder {
  public:
    FuzzDecoder(std::string first, std::string second, bool rewrites_code)
        : first_(std::move(first)), second_(std::move(second)), rewrites_code_(rewrites_code) {}
    void Varnok(char* code, char* text) override {
        const std::string& answer = calls++ == 0 ? first_ : second_;
        // The answer's bytes as they are, with a NUL or without.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(text, answer.data(), answer.size());
        if (rewrites_code_) {
            std::memcpy(code, answer.data(), std::min(std::strlen(code), answer.size()));
        }
    }
    int calls = 0;

  private:
    std::string first_;
    std::string second_;
    bool rewrites_code_;
};

class CountingMsgBox final : public bx::MsgBox {
  public:
    void Show(std::string_view text, std::string_view caption) override {
        ++shown;
        Require(text == bx::kDriverTypeMismatch || text == bx::kVersionMismatch,
                "a message of its own", text);
        Require(caption == bx::kAppTitle, "a message box with another caption", caption);
    }
    int shown = 0;
};

class CountingLabel final : public bx::OutcomeLabel {
  public:
    void MakeVisible() override { ++made_visible; }
    int made_visible = 0;
};

std::string TakeAnswer(bx::fuzz::Input& input) {
    return input.Bytes(std::min<std::size_t>(input.Word(), kAnswerLimit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bx::fuzz::Input input(data, size);
    const std::uint8_t form = input.Byte();
    const auto answer = static_cast<Answer>(form & 3);
    const bool rewrites_code = (form & 4) != 0;
    const bool second_differs = (form & 8) != 0;
    const std::string first = TakeAnswer(input);
    const std::string second_given = TakeAnswer(input);
    const std::string second = second_differs ? second_given : first;
    const std::string code = input.Rest();

    const std::filesystem::path& folder = bx::fuzz::ScratchFolder();
    const auto carrier = folder / "CODE.INI";
    const auto settings = folder / "DrvK7.ini";
    const auto new_file = folder / "DrvNew.ini";
    const std::string carrier_bytes = "[Driver]\r\nCode=" + code + "\r\n";
    bx::fuzz::WriteFile(carrier, carrier_bytes);
    bx::fuzz::WriteFile(settings, kSettings);
    bx::fuzz::RemoveFile(new_file);

    FuzzDialog dialog(answer, (answer == Answer::kNewFile ? new_file : settings).string());
    FuzzDecoder decoder(first, second, rewrites_code);
    CountingMsgBox msg_box;
    CountingLabel lab_ok;
    CountingLabel lab_err;
    bx::SystemProfile profile;
    bx::UpdateOptions options;
    options.carrier_file = carrier.string();
    const bx::Outcome outcome =
        bx::RunUpdate(dialog, lab_ok, lab_err, {profile, decoder, msg_box}, options);

    Require(lab_ok.made_visible + lab_err.made_visible == 1, "not exactly one label made visible");
    Require(outcome.completed == (lab_ok.made_visible == 1), "the outcome and the label differ");
    Require(msg_box.shown <= 1, "more than one message");
    Require(!outcome.completed || msg_box.shown == 0, "completed after a mismatch message");
    Require(bx::fuzz::ReadFile(carrier) == carrier_bytes, "the carrier file changed");
    if (!first.empty() && first.front() == '\0') {
        Require(dialog.shows == 0 && !outcome.completed, "a dialog without an option text");
    }

    const std::optional<std::string> settings_after = bx::fuzz::ReadFile(settings);
    const std::optional<std::string> new_after = bx::fuzz::ReadFile(new_file);
    if (!outcome.completed) {
        Require(settings_after == kSettings, "a failed update changed the settings file");
        Require(!new_after.has_value(), "a failed update made a settings file");
        return 0;
    }
    Require(answer == Answer::kSettingsFile || answer == Answer::kNewFile,
            "completed without a settings file");
    // When the first answer ends in a NUL of its own, its text is known: it is what "OPT" holds.
    if (const std::size_t nul = first.find('\0'); nul != std::string::npos) {
        const std::string chosen = (answer == Answer::kNewFile ? new_file : settings).string();
        char written[bx::kTextBufferSize + 1];
        const bx::ProfileSize count = bx::GetPrivateProfileStringA(
            bx::kSection, bx::kOptionKey, "", written, sizeof written, chosen.c_str());
        const std::string_view opt(written, count);
        Require(opt == bx::fuzz::AsRead(std::string_view(first).substr(0, nul)),
                "OPT is not the first reading's option text", opt);
    }
    return 0;
}
