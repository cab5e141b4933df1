// The whole update against real profile files in a temporary folder, real library loads of test
// decoders, and scripted dialog, message box and labels. Portable: runs on Linux and Windows.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/fakes/fakes.h"
#include "update/update.h"
#include "varnok/varnok_code.h"

namespace fs = std::filesystem;
using bx::fakes::Message;
using bx::fakes::RecordingLabel;
using bx::fakes::RecordingMsgBox;
using bx::fakes::RedirectingProfile;
using bx::fakes::ScriptedDialog;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Carrier(const std::string& code) { return "[Driver]\r\nCode=" + code + "\r\n"; }

std::string Settings(const std::string& code, const std::string& opt) {
    return "[Driver]\r\nCode=" + code + "\r\nOPT=" + opt + "\r\n[Ports]\r\nCom=1\r\n";
}

const std::string kOldSettings = Settings("OLD", "K7,ver=100");

enum class Dialog {
    kChoose,                 // the settings file
    kChooseInMissingFolder,  // a name whose folder does not exist
    kCancel,                 // FileName stays empty
    kFault,                  // the dialog call throws
    kChooseThenPullMedium,   // the settings file, and the carrier vanishes meanwhile
};

struct Case {
    const char* name;
    std::optional<std::string> carrier;  // CODE.INI's bytes; none: no carrier file
    const char* decoder;                 // a test decoder's kind; "missing": no library
    Dialog dialog = Dialog::kChoose;
    bool settings_exist = true;    // DrvK7.ini there before the update
    const char* failing_key = "";  // writes of this key fail
    // Expected:
    bool completed = false;
    int dialog_shows = 0;
    std::vector<Message> messages = {};
    std::optional<std::string> settings = kOldSettings;  // none: the file must not exist
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const std::string kCode = "K7,ver=203,opt=A1";
const std::string kLong(300, 'x');  // a code longer than a profile read gives back

// One row a case.
// clang-format off
const Case kCases[] = {
    {.name = "completes",
     .carrier = Carrier(kCode), .decoder = "echo",
     .completed = true, .dialog_shows = 1, .settings = Settings(kCode, kCode)},
    {.name = "creates_missing_settings_file",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_exist = false,
     .completed = true, .dialog_shows = 1,
     .settings = "[Driver]\r\nCode=" + kCode + "\r\nOPT=" + kCode + "\r\n"},
    {.name = "stores_code_as_decoder_rewrote_it",
     .carrier = Carrier("k7,ver=203"), .decoder = "rewrites_code",
     .completed = true, .dialog_shows = 1, .settings = Settings("K7,VER=203", "k7,ver=203")},
    {.name = "cuts_long_code_to_255",
     .carrier = Carrier("K7," + kLong), .decoder = "echo",
     .completed = true, .dialog_shows = 1,
     .settings = Settings(("K7," + kLong).substr(0, 255), ("K7," + kLong).substr(0, 255))},
    {.name = "without_ver_tag_from_positions_4_to_6",
     .carrier = Carrier("K7,abcdef"), .decoder = "echo",
     .completed = true, .dialog_shows = 1, .settings = Settings("K7,abcdef", "K7,abcdef")},
    {.name = "empty_driver_type",
     .carrier = Carrier(",ver=203"), .decoder = "echo",
     .completed = true, .dialog_shows = 1, .settings = Settings(",ver=203", ",ver=203")},

    {.name = "no_carrier_file", .carrier = std::nullopt, .decoder = "echo"},
    {.name = "no_driver_section", .carrier = "[Other]\r\nCode=" + kCode + "\r\n", .decoder = "echo"},
    {.name = "no_code_key", .carrier = "[Driver]\r\nKode=" + kCode + "\r\n", .decoder = "echo"},
    {.name = "empty_code", .carrier = Carrier(""), .decoder = "echo"},
    {.name = "no_decoder_library", .carrier = Carrier(kCode), .decoder = "missing"},
    {.name = "decoder_without_entry", .carrier = Carrier(kCode), .decoder = "no_entry"},
    {.name = "decoder_gives_nothing", .carrier = Carrier(kCode), .decoder = "empty"},
    {.name = "decoder_fills_buffer_without_nul", .carrier = Carrier(kCode), .decoder = "no_nul"},
    {.name = "option_text_without_comma", .carrier = Carrier("K7ver=203"), .decoder = "echo"},

    {.name = "dialog_cancelled",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kCancel, .dialog_shows = 1},
    {.name = "dialog_fails",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kFault, .dialog_shows = 1},
    {.name = "medium_pulled_before_second_reading",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kChooseThenPullMedium,
     .dialog_shows = 1},
    {.name = "driver_type_changes",
     .carrier = Carrier(kCode), .decoder = "type_changes",
     .dialog_shows = 1, .messages = {{"Illegal Driver type!", "BxUpdate"}}},
    {.name = "version_changes",
     .carrier = Carrier(kCode), .decoder = "version_changes",
     .dialog_shows = 1, .messages = {{"Illegal version!", "BxUpdate"}}},
    // Without "ver=" both the type and the tag move when the text gains a first character:
    // only the driver type is reported.
    {.name = "type_and_version_change",
     .carrier = Carrier("K7,abcdef"), .decoder = "type_changes",
     .dialog_shows = 1, .messages = {{"Illegal Driver type!", "BxUpdate"}}},

    {.name = "code_write_fails",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kChooseInMissingFolder,
     .dialog_shows = 1},
    {.name = "opt_write_fails_after_code",
     .carrier = Carrier(kCode), .decoder = "echo", .failing_key = "OPT",
     .dialog_shows = 1, .settings = Settings(kCode, "K7,ver=100")},
};
// clang-format on

fs::path TestDecoder(const std::string& kind) {
    return fs::path(BX_TEST_DECODER_DIR) /
           (std::string(BX_LIBRARY_PREFIX) + "decoder_" + kind + BX_LIBRARY_SUFFIX);
}

// What the user saw of one update.
struct Seen {
    int lab_ok = 0;
    int lab_err = 0;
    std::vector<Message> messages;
};

Seen RunOnce(ScriptedDialog& dialog, bx::Profile& profile, bx::Decoder& decoder) {
    RecordingMsgBox msg_box;
    RecordingLabel lab_ok;
    RecordingLabel lab_err;
    bx::RunUpdate(dialog, lab_ok, lab_err, {profile, decoder, msg_box});
    return {lab_ok.made_visible, lab_err.made_visible, msg_box.shown};
}

void ExpectOutcome(const Seen& seen, bool completed) {
    EXPECT_EQ(seen.lab_ok, completed ? 1 : 0);
    EXPECT_EQ(seen.lab_err, completed ? 0 : 1);
}

// A drive A: and a drive C: of the test's own, in a temporary folder.
class Drives {
  protected:
    Drives() {
        fs::create_directories(root_ / "A");
        fs::create_directories(root_ / "C");
    }
    ~Drives() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static fs::path NewRoot() {
        std::random_device random;
        return fs::temp_directory_path() / ("bxupdate-" + std::to_string(random()));
    }

    const fs::path root_ = NewRoot();
    const fs::path carrier_ = root_ / "A" / "CODE.INI";
    const fs::path settings_ = root_ / "C" / "DrvK7.ini";
};

class UpdateTest : public Drives, public testing::TestWithParam<Case> {
  protected:
    // A copy of the decoder under a name of this test's own, so that every test gets a freshly
    // loaded library (call counters start anew).
    std::string DecoderPath(const std::string& kind) const {
        if (kind == "missing") {
            return (root_ / "no-such-decoder").string();
        }
        const fs::path copy = root_ / TestDecoder(kind).filename();
        fs::copy_file(TestDecoder(kind), copy);
        return copy.string();
    }
};

TEST_P(UpdateTest, EndsInExactlyOneOutcome) {
    const Case& c = GetParam();
    if (c.carrier) {
        WriteFile(carrier_, *c.carrier);
    }
    if (c.settings_exist) {
        WriteFile(settings_, kOldSettings);
    }

    ScriptedDialog::Script script;
    switch (c.dialog) {
        case Dialog::kChoose:
            script = ScriptedDialog::Choose(settings_.string());
            break;
        case Dialog::kChooseInMissingFolder:
            script = ScriptedDialog::Choose((root_ / "C" / "gone" / "DrvK7.ini").string());
            break;
        case Dialog::kCancel:
            script = ScriptedDialog::Cancel();
            break;
        case Dialog::kFault:
            script = ScriptedDialog::Fault();
            break;
        case Dialog::kChooseThenPullMedium:
            script = [&](ScriptedDialog& d) {
                d.FileName = settings_.string();
                fs::remove(carrier_);
            };
            break;
    }
    ScriptedDialog dialog(script);
    RedirectingProfile profile(carrier_.string());
    profile.failing_key = c.failing_key;
    bx::LibraryDecoder decoder(DecoderPath(c.decoder));

    const Seen seen = RunOnce(dialog, profile, decoder);

    ExpectOutcome(seen, c.completed);
    EXPECT_EQ(dialog.shows, c.dialog_shows);
    EXPECT_EQ(seen.messages, c.messages);
    if (c.settings) {
        EXPECT_EQ(ReadFile(settings_), *c.settings);
    } else {
        EXPECT_FALSE(fs::exists(settings_));
    }
    EXPECT_FALSE(fs::exists(root_ / "C" / "gone"));
    if (c.carrier && c.dialog != Dialog::kChooseThenPullMedium) {
        EXPECT_EQ(ReadFile(carrier_), *c.carrier) << "the carrier is only read";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

class UpdateOnDrives : public Drives, public testing::Test {};

// The dialog is set up by the update before it is shown.
TEST_F(UpdateOnDrives, DialogShowsFixedTitleFolderAndFilterOfDriverType) {
    WriteFile(carrier_, Carrier("Q12,ver=001"));
    ScriptedDialog dialog(ScriptedDialog::Cancel());
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(TestDecoder("echo").string());

    RunOnce(dialog, profile, decoder);

    EXPECT_EQ(dialog.shown_title, "Select your Brelvix directory");
    EXPECT_EQ(dialog.shown_initial_dir, "C:\\Programme\\Brelvix");
    EXPECT_EQ(dialog.shown_filter, "Brelvix Settings (DrvQ12.ini)|DrvQ12.ini|");
}

// A decoder inside the test, for results that a profile read could never deliver.
class FixedDecoder final : public bx::Decoder {
  public:
    FixedDecoder(std::string code, std::string text)
        : code_(std::move(code)), text_(std::move(text)) {}
    void Varnok(char* code, char* text) override {
        code_.copy(code, code_.size());
        code[code_.size()] = '\0';
        text_.copy(text, text_.size());
        text[text_.size()] = '\0';
    }

  private:
    std::string code_;
    std::string text_;
};

// A value with a line break would be written as lines of its own, planting sections and keys in
// the settings file: such an update fails before anything is written or asked.
TEST_F(UpdateOnDrives, LineBreaksRefusedBeforeAnyWrite) {
    struct {
        const char* name;
        std::string code;
        std::string text;
    } const cases[] = {
        {"text with CRLF", "K7", "K7,ver=203\r\n[evil]\r\nadmin=1"},
        {"text with LF", "K7", "K7,ver=203\nadmin=1"},
        {"text with CR", "K7", "K7,ver=203\radmin=1"},
        {"code with LF", "K\n", "K7,ver=203"},
    };
    WriteFile(carrier_, Carrier("K7"));
    WriteFile(settings_, kOldSettings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
        RedirectingProfile profile(carrier_.string());
        FixedDecoder decoder(c.code, c.text);

        ExpectOutcome(RunOnce(dialog, profile, decoder), false);
        EXPECT_EQ(dialog.shows, 0);
        EXPECT_EQ(ReadFile(settings_), kOldSettings);
    }
}

// The reference decoder, as the program loads it: a code typed in lower case with group dashes is
// stored in its normalised form; a mistyped code never reaches the dialog.
TEST_F(UpdateOnDrives, ReferenceDecoderStoresNormalisedCodeAndRefusesMistypedOne) {
    const std::string text = "K7,ver=203,opt=A1";
    char code[varnok::kMaxCodeLength + 1];
    ASSERT_GT(varnok::Encode(text, code), 0u);
    std::string typed = varnok::Grouped(code);
    for (char& ch : typed) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    std::string mistyped = code;
    mistyped[3] = mistyped[3] == 'Z' ? 'Y' : 'Z';

    struct {
        std::string carrier_code;
        bool completed;
        std::string settings;
    } const cases[] = {
        {typed, true, Settings(code, text)},
        {mistyped, false, kOldSettings},
    };
    bx::LibraryDecoder decoder(BX_REFERENCE_DECODER);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carrier_code);
        WriteFile(carrier_, Carrier(c.carrier_code));
        WriteFile(settings_, kOldSettings);
        ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
        RedirectingProfile profile(carrier_.string());

        ExpectOutcome(RunOnce(dialog, profile, decoder), c.completed);
        EXPECT_EQ(dialog.shows, c.completed ? 1 : 0);
        EXPECT_EQ(ReadFile(settings_), c.settings);
    }
}

}  // namespace
