// The whole update against real profile files in a temporary folder, real library loads of test
// decoders, and scripted dialog, message box and labels. Portable: runs on Linux and Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_text.h"
#include "tests/fakes/fakes.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"
#include "varnok/varnok_code.h"

namespace fs = std::filesystem;
using bx::fakes::Message;
using bx::fakes::RecordingLabel;
using bx::fakes::RecordingMsgBox;
using bx::fakes::RedirectingProfile;
using bx::fakes::ScriptedDialog;

namespace {

// Files by path, or by the narrow names that the profile routines take (files.h says why).
using bx::test::ReadBytes;
using bx::test::WriteBytes;

// The narrow name of `relative` ('/'-separated) under `root`.
std::string Under(const fs::path& root, std::string relative) {
    const auto separator = static_cast<char>(fs::path::preferred_separator);
    std::replace(relative.begin(), relative.end(), '/', separator);
    return root.string() + separator + relative;
}

std::string Carrier(const std::string& code) { return "[Driver]\r\nCode=" + code + "\r\n"; }

std::string Settings(const std::string& code, const std::string& opt) {
    return "[Driver]\r\nCode=" + code + "\r\nOPT=" + opt + "\r\n[Ports]\r\nCom=1\r\n";
}

const std::string kOldSettings = Settings("OLD", "K7,ver=100");

// The two faces of the program: the window, whose dialog the user answers, and the command line,
// which names the settings file (and the carrier's native file) itself.
enum class Face { kWindow, kCommandLine };

enum class Dialog {
    kChoose,                 // the settings file
    kChooseInMissingFolder,  // a name whose folder does not exist
    kCancel,                 // FileName stays empty (the window only)
    kFault,                  // the dialog call throws (the window only)
    kChooseThenPullMedium,   // the settings file, and the carrier vanishes meanwhile
};

enum class Faces { kBoth, kCommandLineOnly };

struct Case {
    const char* name;
    std::optional<std::string> carrier;  // CODE.INI's bytes; none: no carrier file
    const char* decoder;                 // a test decoder's kind; "missing": no library
    Dialog dialog = Dialog::kChoose;
    const char* settings_at = "C/DrvK7.ini";  // the settings file under the drives' root
    bool settings_exist = true;               // there before the update
    Faces faces = Faces::kBoth;
    // Expected:
    bool completed = false;
    bx::Step step = bx::Step::kFirstReading;
    // Pieces of the reason; "{carrier}" stands for the carrier's native path, "{chosen}" for the
    // settings file chosen or named.
    std::vector<std::string> reason = {};
    int dialog_shows = 0;
    std::vector<Message> messages = {};
    std::optional<std::string> settings = kOldSettings;  // none: the file must not exist
    std::optional<std::string> filter = {};              // the dialog's filter as shown
};

const std::string kCode = "K7,ver=203,opt=A1";
const std::string kLong(300, 'x');      // a code longer than a profile read gives back
const std::string kHigh = "K\xE4\xDF";  // K, a umlaut, sharp s in 1252

using bx::Step;

// One row a case.
// clang-format off
const Case kCases[] = {
    {.name = "completes",
     .carrier = Carrier(kCode), .decoder = "echo",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(kCode, kCode)},
    {.name = "creates_missing_settings_file",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_exist = false,
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = "[Driver]\r\nCode=" + kCode + "\r\nOPT=" + kCode + "\r\n"},
    {.name = "stores_code_as_decoder_rewrote_it",
     .carrier = Carrier("k7,ver=203"), .decoder = "rewrites_code",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings("K7,VER=203", "k7,ver=203")},
    // The second reading agrees in driver type and version tag but not behind them: what is
    // written is the first reading's code and text.
    {.name = "writes_first_reading_when_tail_changes",
     .carrier = Carrier(kCode), .decoder = "tail_changes",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(kCode, kCode)},
    {.name = "cuts_long_code_to_255",
     .carrier = Carrier("K7," + kLong), .decoder = "echo",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(("K7," + kLong).substr(0, 255), ("K7," + kLong).substr(0, 255))},
    {.name = "without_ver_tag_from_positions_4_to_6",
     .carrier = Carrier("K7,abcdef"), .decoder = "echo",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings("K7,abcdef", "K7,abcdef")},
    {.name = "empty_driver_type",
     .carrier = Carrier(",ver=203"), .decoder = "echo", .settings_at = "C/Drv.ini",
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(",ver=203", ",ver=203"),
     .filter = "Brelvix Settings (Drv.ini)|Drv.ini|"},
    {.name = "driver_type_of_bytes_from_0x80",
     .carrier = Carrier(kHigh + ",ver=203"), .decoder = "echo",
     .settings_at = "C/DrvK\xE4\xDF.ini",  // 1252, as kHigh; named as the platform names it
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(kHigh + ",ver=203", kHigh + ",ver=203"),
     .filter = "Brelvix Settings (Drv" + kHigh + ".ini)|Drv" + kHigh + ".ini|"},

    {.name = "no_carrier_file", .carrier = std::nullopt, .decoder = "echo",
     .reason = {"no option code in", "{carrier}"}},
    {.name = "no_driver_section", .carrier = "[Other]\r\nCode=" + kCode + "\r\n", .decoder = "echo",
     .reason = {"no option code in", "{carrier}"}},
    {.name = "no_code_key", .carrier = "[Driver]\r\nKode=" + kCode + "\r\n", .decoder = "echo",
     .reason = {"no option code in", "{carrier}"}},
    {.name = "empty_code", .carrier = Carrier(""), .decoder = "echo",
     .reason = {"no option code in", "{carrier}"}},
    {.name = "no_decoder_library", .carrier = Carrier(kCode), .decoder = "missing",
     .reason = {"cannot load the decoder library", "no-such-decoder: "}},
    {.name = "decoder_without_entry", .carrier = Carrier(kCode), .decoder = "no_entry",
     .reason = {"has no entry Varnok"}},
    {.name = "decoder_gives_nothing", .carrier = Carrier(kCode), .decoder = "empty",
     .reason = {"gave no option text"}},
    {.name = "decoder_fills_buffer_without_nul", .carrier = Carrier(kCode), .decoder = "no_nul",
     .reason = {"all 256 places", "without a NUL"}},
    {.name = "decoder_overruns_by_32", .carrier = Carrier(kCode), .decoder = "overruns_32",
     .reason = {"wrote past the 256 places and the NUL"}},
    {.name = "decoder_overruns_by_300", .carrier = Carrier(kCode), .decoder = "overruns_300",
     .reason = {"wrote past the 256 places and the NUL"}},
    {.name = "option_text_without_comma", .carrier = Carrier("K7ver=203"), .decoder = "echo",
     .reason = {"no comma"}},
    {.name = "option_text_with_line_breaks",
     .carrier = Carrier("K7,ver=203%0D%0A[evil]%0D%0Aadmin=1"), .decoder = "unescapes",
     .reason = {"option text holds a line break"}},

    // Driver types that would make the filter more than one description and one pattern for
    // one file name in the folder shown.
    {.name = "driver_type_with_bar", .carrier = Carrier("K|*,ver=203"), .decoder = "echo",
     .reason = {"driver type holds '|'", "filter"}},
    {.name = "driver_type_with_semicolon", .carrier = Carrier("K7;*,ver=203"), .decoder = "echo",
     .reason = {"driver type holds ';'"}},
    {.name = "driver_type_with_star", .carrier = Carrier("*,ver=203"), .decoder = "echo",
     .reason = {"driver type holds '*'"}},
    {.name = "driver_type_with_question_mark", .carrier = Carrier("K?,ver=203"), .decoder = "echo",
     .reason = {"driver type holds '?'"}},
    {.name = "driver_type_with_slash", .carrier = Carrier("/../K7,ver=203"), .decoder = "echo",
     .reason = {"driver type holds '/'"}},
    {.name = "driver_type_with_backslash", .carrier = Carrier("\\..\\K7,ver=203"),
     .decoder = "echo", .reason = {"driver type holds '\\'"}},
    {.name = "driver_type_with_control_byte", .carrier = Carrier("K%097,ver=203"),
     .decoder = "unescapes", .reason = {"driver type holds the control byte 0x09"}},

    {.name = "dialog_cancelled",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kCancel,
     .step = Step::kDialog, .reason = {"no settings file was chosen"}, .dialog_shows = 1},
    // Without a choice the second reading is still made and compared.
    {.name = "dialog_cancelled_then_driver_type_changes",
     .carrier = Carrier(kCode), .decoder = "type_changes", .dialog = Dialog::kCancel,
     .step = Step::kComparison, .reason = {"driver type changed"}, .dialog_shows = 1,
     .messages = {{"Illegal Driver type!", "BxUpdate"}}},
    {.name = "dialog_fails",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kFault,
     .step = Step::kDialog, .reason = {"the dialog failed"}, .dialog_shows = 1},
    {.name = "medium_pulled_before_second_reading",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kChooseThenPullMedium,
     .step = Step::kSecondReading,
     .reason = {"no option code in", "{carrier}", "at the second reading", "medium"},
     .dialog_shows = 1},
    {.name = "driver_type_changes",
     .carrier = Carrier(kCode), .decoder = "type_changes",
     .step = Step::kComparison, .reason = {"driver type changed"}, .dialog_shows = 1,
     .messages = {{"Illegal Driver type!", "BxUpdate"}}},
    {.name = "version_changes",
     .carrier = Carrier(kCode), .decoder = "version_changes",
     .step = Step::kComparison, .reason = {"version tag changed"}, .dialog_shows = 1,
     .messages = {{"Illegal version!", "BxUpdate"}}},
    // Without "ver=" both the type and the tag move when the text gains a first character:
    // only the driver type is reported.
    {.name = "type_and_version_change",
     .carrier = Carrier("K7,abcdef"), .decoder = "type_changes",
     .step = Step::kComparison, .reason = {"driver type changed"}, .dialog_shows = 1,
     .messages = {{"Illegal Driver type!", "BxUpdate"}}},

    // The platform says why behind the name. (WriteTest has the write's other failures.)
    {.name = "write_fails",
     .carrier = Carrier(kCode), .decoder = "echo", .dialog = Dialog::kChooseInMissingFolder,
     .step = Step::kWrite, .reason = {"could not be written to {chosen}"},
     .dialog_shows = 1},

    // A named settings file must bear the name that the dialog would offer.
    {.name = "named_in_other_letter_case",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_at = "C/dRVk7.INI",
     .faces = Faces::kCommandLineOnly,
     .completed = true, .step = Step::kCompleted, .dialog_shows = 1,
     .settings = Settings(kCode, kCode)},
    {.name = "named_for_another_driver",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_at = "C/DrvQ12.ini",
     .faces = Faces::kCommandLineOnly,
     .step = Step::kDialog, .reason = {"{chosen} is not named DrvK7.ini"}, .dialog_shows = 1},
    {.name = "named_longer_than_the_driver_name",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_at = "C/DrvK7.ini.bak",
     .faces = Faces::kCommandLineOnly,
     .step = Step::kDialog, .reason = {"{chosen} is not named DrvK7.ini"}, .dialog_shows = 1},
    {.name = "named_in_a_folder_of_the_driver_name",
     .carrier = Carrier(kCode), .decoder = "echo", .settings_at = "C/DrvK7.ini/Other.ini",
     .faces = Faces::kCommandLineOnly,
     .step = Step::kDialog, .reason = {"{chosen} is not named DrvK7.ini"}, .dialog_shows = 1},
};
// clang-format on

// One case run through one face.
struct Run {
    Face face;
    Case c;
};

std::vector<Run> RunsOf(Face face) {
    std::vector<Run> runs;
    for (const Case& c : kCases) {
        const bool window_only = c.dialog == Dialog::kCancel || c.dialog == Dialog::kFault;
        if (face == Face::kWindow ? c.faces == Faces::kBoth : !window_only) {
            runs.push_back({face, c});
        }
    }
    return runs;
}

std::ostream& operator<<(std::ostream& out, const Run& run) { return out << run.c.name; }

const char* StepName(Step step) {
    switch (step) {
        case Step::kFirstReading:
            return "kFirstReading";
        case Step::kDialog:
            return "kDialog";
        case Step::kSecondReading:
            return "kSecondReading";
        case Step::kComparison:
            return "kComparison";
        case Step::kWrite:
            return "kWrite";
        case Step::kReadBack:
            return "kReadBack";
        case Step::kWriteCode:
            return "kWriteCode";
        case Step::kWriteOpt:
            return "kWriteOpt";
        case Step::kCompleted:
            return "kCompleted";
    }
    return "?";
}

// `pattern` with "{carrier}" and "{chosen}" put in.
std::string Filled(std::string pattern, const std::string& carrier, const std::string& chosen) {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"{carrier}", carrier}, {"{chosen}", chosen}}) {
        for (std::size_t at = pattern.find(token); at != std::string::npos;
             at = pattern.find(token, at + value.size())) {
            pattern.replace(at, token.size(), value);
        }
    }
    return pattern;
}

testing::AssertionResult Holds(const std::string& reason, const std::string& piece) {
    if (reason.find(piece) != std::string::npos) {
        return testing::AssertionSuccess() << "\"" << reason << "\" holds \"" << piece << "\"";
    }
    return testing::AssertionFailure() << "\"" << reason << "\" lacks \"" << piece << "\"";
}

fs::path TestDecoder(const std::string& kind) { return bx::test::TestDecoderPath(kind); }

// What the user saw of one update, and what it came to.
struct Seen {
    int lab_ok = 0;
    int lab_err = 0;
    std::vector<Message> messages;
    bx::Outcome outcome;
};

Seen RunOnce(ScriptedDialog& dialog, bx::Profile& profile, bx::Decoder& decoder,
             const bx::UpdateOptions& options = {}) {
    RecordingMsgBox msg_box;
    RecordingLabel lab_ok;
    RecordingLabel lab_err;
    bx::Outcome outcome =
        bx::RunUpdate(dialog, lab_ok, lab_err, {profile, decoder, msg_box}, options);
    return {lab_ok.made_visible, lab_err.made_visible, msg_box.shown, std::move(outcome)};
}

void ExpectOutcome(const Seen& seen, bool completed) {
    EXPECT_EQ(seen.lab_ok, completed ? 1 : 0);
    EXPECT_EQ(seen.lab_err, completed ? 0 : 1);
    EXPECT_EQ(seen.outcome.completed, completed);
    if (completed) {
        EXPECT_EQ(seen.outcome.reason, "");
    } else {
        EXPECT_NE(seen.outcome.reason, "");
    }
}

// A drive A: and a drive C: of the test's own, in a temporary folder.
class Drives {
  protected:
    Drives() {
        fs::create_directories(root_ / "A");
        fs::create_directories(root_ / "C");
    }

    const bx::test::TempFolder temp_;
    const fs::path root_ = temp_.path();
    const fs::path carrier_ = root_ / "A" / "CODE.INI";
    const fs::path settings_ = root_ / "C" / "DrvK7.ini";
};

class UpdateTest : public Drives, public testing::TestWithParam<Run> {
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

TEST_P(UpdateTest, EndsInExactlyOneOutcomeWithItsReason) {
    const Face face = GetParam().face;
    const Case& c = GetParam().c;
    // As the platform names the file: the dialog's choice and the file system's name (UTF-8 on
    // Linux for the driver type's bytes from 0x80 up).
    const std::string settings = Under(root_, bx::NativeText(c.settings_at));
    const std::string chosen =
        c.dialog == Dialog::kChooseInMissingFolder ? Under(root_, "C/gone/DrvK7.ini") : settings;
    if (c.carrier) {
        WriteBytes(carrier_, *c.carrier);
    }
    if (c.settings_exist) {
        fs::create_directories(fs::path(settings).parent_path());
        WriteBytes(settings, kOldSettings);
    }

    ScriptedDialog::Script script;
    switch (c.dialog) {
        case Dialog::kChoose:
        case Dialog::kChooseInMissingFolder:
            script = ScriptedDialog::Choose(chosen);
            break;
        case Dialog::kCancel:
            script = ScriptedDialog::Cancel();
            break;
        case Dialog::kFault:
            script = ScriptedDialog::Fault();
            break;
        case Dialog::kChooseThenPullMedium:
            script = [&](ScriptedDialog& d) {
                d.FileName = chosen;
                fs::remove(carrier_);
            };
            break;
    }
    // The command line's dialog gives the named file; it names the carrier's native file too.
    bx::UpdateOptions options;
    if (face == Face::kCommandLine) {
        options.carrier_file = carrier_.string();
        options.settings_must_match_filter = true;
    }
    ScriptedDialog dialog(script);
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(DecoderPath(c.decoder));

    const Seen seen = RunOnce(dialog, profile, decoder, options);

    ExpectOutcome(seen, c.completed);
    // A write that fails ends at kWrite where the two keys go as one unit, else at the first.
    const Step step = c.step == Step::kWrite && !profile.WritesAsOneUnit(chosen.c_str())
                          ? Step::kWriteCode
                          : c.step;
    EXPECT_STREQ(StepName(seen.outcome.step), StepName(step));
    for (const std::string& piece : c.reason) {
        EXPECT_TRUE(Holds(seen.outcome.reason, Filled(piece, carrier_.string(), chosen)));
    }
    EXPECT_FALSE(Holds(seen.outcome.reason, "ver="))
        << "the reason names neither the option code nor the option text";
    EXPECT_EQ(dialog.shows, c.dialog_shows);
    if (c.filter) {
        EXPECT_EQ(dialog.shown_filter, *c.filter);
    }
    EXPECT_EQ(seen.messages, c.messages);
    if (c.settings) {
        EXPECT_EQ(ReadBytes(settings), *c.settings);
    } else {
        EXPECT_FALSE(fs::exists(settings));
    }
    EXPECT_FALSE(fs::exists(root_ / "C" / "gone"));
    if (c.carrier && c.dialog != Dialog::kChooseThenPullMedium) {
        EXPECT_EQ(ReadBytes(carrier_), *c.carrier) << "the carrier is only read";
    }
}

std::string RunName(const testing::TestParamInfo<Run>& param_info) {
    return param_info.param.c.name;
}

INSTANTIATE_TEST_SUITE_P(Window, UpdateTest, testing::ValuesIn(RunsOf(Face::kWindow)), RunName);
INSTANTIATE_TEST_SUITE_P(CommandLine, UpdateTest, testing::ValuesIn(RunsOf(Face::kCommandLine)),
                         RunName);

class UpdateOnDrives : public Drives, public testing::Test {};

// The dialog is set up by the update before it is shown.
TEST_F(UpdateOnDrives, DialogShowsFixedTitleFolderAndFilterOfDriverType) {
    WriteBytes(carrier_, Carrier("Q12,ver=001"));
    ScriptedDialog dialog(ScriptedDialog::Cancel());
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(TestDecoder("echo").string());

    RunOnce(dialog, profile, decoder);

    EXPECT_EQ(dialog.shown_title, "Select your Brelvix directory");
    EXPECT_EQ(dialog.shown_initial_dir, "C:\\Programme\\Brelvix");
    EXPECT_EQ(dialog.shown_filter, "Brelvix Settings (DrvQ12.ini)|DrvQ12.ini|");
}

// The faces show and log what the first reading held and which file was written.
TEST_F(UpdateOnDrives, OutcomeNamesFirstReadingAndSettingsFile) {
    WriteBytes(carrier_, Carrier(kCode));
    ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(TestDecoder("version_changes").string());

    const Seen seen = RunOnce(dialog, profile, decoder);

    EXPECT_EQ(seen.outcome.driver_type, "K7");
    EXPECT_EQ(seen.outcome.version_tag, "203") << "the first reading's, not the second's";
    EXPECT_EQ(seen.outcome.settings_file, settings_.string());
}

// The names in the folder `dir`, in order.
std::vector<std::string> NamesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A settings file named in another letter case than the driver's file beside it is that file: it
// is updated, and no second file is made beside it (Linux finds it so, as Windows' file system
// does itself).
TEST_F(UpdateOnDrives, NamedInAnotherLetterCaseIsTheFileThere) {
    WriteBytes(carrier_, Carrier(kCode));
    WriteBytes(settings_, kOldSettings);
    ScriptedDialog dialog(ScriptedDialog::Choose(Under(root_, "C/DRVK7.INI")));
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(TestDecoder("echo").string());

    const Seen seen = RunOnce(dialog, profile, decoder);

    ExpectOutcome(seen, true);
    EXPECT_EQ(ReadBytes(settings_), Settings(kCode, kCode));
    EXPECT_EQ(NamesIn(root_ / "C"), std::vector<std::string>{"DrvK7.ini"});
    EXPECT_TRUE(fs::equivalent(seen.outcome.settings_file, settings_))
        << seen.outcome.settings_file;
}

// Several files that match the name in another letter case, on a file system that keeps them
// apart: the update fails naming them, and writes none.
TEST_F(UpdateOnDrives, SeveralFilesInAnotherLetterCaseFailNamingThem) {
    WriteBytes(carrier_, Carrier(kCode));
    WriteBytes(settings_, kOldSettings);
    WriteBytes(root_ / "C" / "drvk7.ini", kOldSettings);
    if (NamesIn(root_ / "C").size() != 2) {
        GTEST_SKIP() << "the file system finds names without regard to case itself";
    }
    ScriptedDialog dialog(ScriptedDialog::Choose(Under(root_, "C/DRVK7.INI")));
    RedirectingProfile profile(carrier_.string());
    bx::LibraryDecoder decoder(TestDecoder("echo").string());

    const Seen seen = RunOnce(dialog, profile, decoder);

    ExpectOutcome(seen, false);
    EXPECT_STREQ(StepName(seen.outcome.step), StepName(Step::kDialog));
    EXPECT_TRUE(Holds(seen.outcome.reason, "several files match its name"));
    EXPECT_TRUE(Holds(seen.outcome.reason, Under(root_, "C/DrvK7.ini")));
    EXPECT_TRUE(Holds(seen.outcome.reason, Under(root_, "C/drvk7.ini")));
    EXPECT_EQ(ReadBytes(settings_), kOldSettings);
    EXPECT_EQ(ReadBytes(root_ / "C" / "drvk7.ini"), kOldSettings);
    EXPECT_EQ(NamesIn(root_ / "C").size(), 2U);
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
        const char* reason;
    } const cases[] = {
        {"text with CRLF", "K7", "K7,ver=203\r\n[evil]\r\nadmin=1", "option text holds a line"},
        {"text with LF", "K7", "K7,ver=203\nadmin=1", "option text holds a line break"},
        {"text with CR", "K7", "K7,ver=203\radmin=1", "option text holds a line break"},
        {"code with LF", "K\n", "K7,ver=203", "option code holds a line break"},
    };
    WriteBytes(carrier_, Carrier("K7"));
    WriteBytes(settings_, kOldSettings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
        RedirectingProfile profile(carrier_.string());
        FixedDecoder decoder(c.code, c.text);

        const Seen seen = RunOnce(dialog, profile, decoder);

        ExpectOutcome(seen, false);
        EXPECT_STREQ(StepName(seen.outcome.step), StepName(Step::kFirstReading));
        EXPECT_TRUE(Holds(seen.outcome.reason, c.reason));
        EXPECT_EQ(seen.outcome.driver_type, "") << "a value with a line break goes nowhere";
        EXPECT_EQ(dialog.shows, 0);
        EXPECT_EQ(ReadBytes(settings_), kOldSettings);
    }
}

// A decoder that writes over the code's NUL (within its storage) leaves no code to write.
TEST_F(UpdateOnDrives, CodeWithoutItsNulRefusedBeforeTheDialog) {
    class OverwritesCodeNul final : public bx::Decoder {
      public:
        void Varnok(char* code, char* text) override {
            const std::size_t n = std::strlen(code);
            std::memcpy(text, code, n + 1);
            code[n] = 'x';
        }
    } decoder;
    WriteBytes(carrier_, Carrier(kCode));
    WriteBytes(settings_, kOldSettings);
    ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
    RedirectingProfile profile(carrier_.string());

    const Seen seen = RunOnce(dialog, profile, decoder);

    ExpectOutcome(seen, false);
    EXPECT_TRUE(Holds(seen.outcome.reason, "option code without its NUL"));
    EXPECT_EQ(dialog.shows, 0);
    EXPECT_EQ(ReadBytes(settings_), kOldSettings);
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
    bx::LibraryDecoder decoder(bx::test::ReferenceDecoderPath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carrier_code);
        WriteBytes(carrier_, Carrier(c.carrier_code));
        WriteBytes(settings_, kOldSettings);
        ScriptedDialog dialog(ScriptedDialog::Choose(settings_.string()));
        RedirectingProfile profile(carrier_.string());

        ExpectOutcome(RunOnce(dialog, profile, decoder), c.completed);
        EXPECT_EQ(dialog.shows, c.completed ? 1 : 0);
        EXPECT_EQ(ReadBytes(settings_), c.settings);
    }
}

// The write and what follows it, on both ways of writing: as one unit (one put for both keys)
// and one by one (Code, then OPT, as the routines must where Windows maps the file's name into
// the registry). Each row scripts the puts (PutAct, in order) or changes the file behind the
// update's back after a put, and says what the update came to and what the file holds.
enum class Route { kOneUnit, kOneByOne };

using bx::fakes::PutAct;

const std::string kNewCode = "K7-C0DE-0001";
const std::string kNewText = "K7,ver=203,opt=A1";
const std::string kNewSettings = Settings(kNewCode, kNewText);
const std::string kHalfSettings = Settings(kNewCode, "K7,ver=100");  // new Code, old OPT

struct WriteCase {
    const char* name;
    Route route;
    std::vector<PutAct> puts = {};
    std::optional<std::string> before = kOldSettings;  // none: no settings file yet
    std::string text = kNewText;                       // the option text the decoder gives
    bool check_only = false;
    // After put number `replace_after`, another program replaces the file with `replacement`.
    int replace_after = 0;
    std::string replacement = kOldSettings;
    // Expected:
    bool completed = false;
    bool unchanged = false;
    bool partial = false;
    Step step = Step::kCompleted;
    std::vector<std::string> reason = {};             // "{chosen}" stands for the settings file
    std::optional<std::string> after = kNewSettings;  // none: the file must not exist
};

// clang-format off
const WriteCase kWriteCases[] = {
    {.name = "one_unit_writes_both", .route = Route::kOneUnit, .completed = true},
    {.name = "one_by_one_writes_both", .route = Route::kOneByOne, .completed = true},
    {.name = "one_unit_creates_the_file", .route = Route::kOneUnit, .before = std::nullopt,
     .completed = true, .after = "[Driver]\r\nCode=" + kNewCode + "\r\nOPT=" + kNewText + "\r\n"},
    // Blanks at a value's ends and the quotes around it are not read back: they do not count.
    {.name = "one_unit_value_with_blanks_and_quotes", .route = Route::kOneUnit,
     .text = "  '" + kNewText + "' \t", .completed = true, .after = std::nullopt},
    {.name = "one_by_one_value_with_blanks_and_quotes", .route = Route::kOneByOne,
     .text = " '" + kNewText + "' ", .completed = true, .after = std::nullopt},

    // Nothing to write.
    {.name = "one_unit_already_holds_it", .route = Route::kOneUnit, .before = kNewSettings,
     .completed = true, .unchanged = true},
    {.name = "one_by_one_already_holds_it", .route = Route::kOneByOne, .before = kNewSettings,
     .completed = true, .unchanged = true},

    // A put that fails.
    {.name = "one_unit_put_refused", .route = Route::kOneUnit, .puts = {PutAct::kRefuse},
     .step = Step::kWrite,
     .reason = {"Code and OPT could not be written to {chosen} (it is unchanged): ",
                RedirectingProfile::kRefusedWrite},
     .after = kOldSettings},
    {.name = "one_by_one_code_refused", .route = Route::kOneByOne, .puts = {PutAct::kRefuse},
     .step = Step::kWriteCode,
     .reason = {"Code could not be written to {chosen}: ", RedirectingProfile::kRefusedWrite},
     .after = kOldSettings},
    {.name = "one_by_one_opt_refused_code_put_back", .route = Route::kOneByOne,
     .puts = {PutAct::kDo, PutAct::kRefuse}, .step = Step::kWriteOpt,
     .reason = {"OPT could not be written to {chosen}: ", RedirectingProfile::kRefusedWrite,
                "; Code was put back"},
     .after = kOldSettings},
    // Where there was no Code, putting it back removes it.
    {.name = "one_by_one_opt_refused_new_code_removed", .route = Route::kOneByOne,
     .puts = {PutAct::kDo, PutAct::kRefuse}, .before = "[Driver]\r\nOPT=K7,ver=100\r\n",
     .step = Step::kWriteOpt, .reason = {"; Code was put back"},
     .after = "[Driver]\r\nOPT=K7,ver=100\r\n"},
    {.name = "one_by_one_opt_refused_code_not_put_back", .route = Route::kOneByOne,
     .puts = {PutAct::kDo, PutAct::kRefuse, PutAct::kRefuse}, .partial = true,
     .step = Step::kWriteOpt,
     .reason = {"OPT could not be written to {chosen}: ", "Code could not be put back (",
                "), so {chosen} holds the new Code with the old OPT"},
     .after = kHalfSettings},
    {.name = "one_by_one_opt_refused_code_put_back_does_not_hold", .route = Route::kOneByOne,
     .puts = {PutAct::kDo, PutAct::kRefuse, PutAct::kIgnore}, .partial = true,
     .step = Step::kWriteOpt,
     .reason = {"Code could not be put back (it does not read back as it was)",
                "holds the new Code with the old OPT"},
     .after = kHalfSettings},

    // Puts that say they were made but do not hold, and files changed behind the update's back.
    {.name = "one_unit_put_does_not_hold", .route = Route::kOneUnit, .puts = {PutAct::kIgnore},
     .step = Step::kReadBack, .reason = {"Code was written to {chosen} but reads back as another "},
     .after = kOldSettings},
    {.name = "one_by_one_code_does_not_hold", .route = Route::kOneByOne,
     .puts = {PutAct::kIgnore}, .step = Step::kReadBack,
     .reason = {"Code was written to {chosen} but reads back as another value"},
     .after = Settings("OLD", kNewText)},
    {.name = "one_by_one_opt_does_not_hold", .route = Route::kOneByOne,
     .puts = {PutAct::kDo, PutAct::kIgnore}, .partial = true, .step = Step::kReadBack,
     .reason = {"OPT was written to {chosen} but reads back as another value, so it holds the new "
                "Code with the old OPT"},
     .after = kHalfSettings},
    {.name = "one_unit_file_replaced_after_the_put", .route = Route::kOneUnit,
     .replace_after = 1, .step = Step::kReadBack,
     .reason = {"Code was written to {chosen} but reads back as another value"},
     .after = kOldSettings},
    {.name = "one_by_one_file_replaced_after_the_puts", .route = Route::kOneByOne,
     .replace_after = 2, .replacement = "[Ports]\r\nCom=1\r\n", .step = Step::kReadBack,
     .reason = {"Code was written to {chosen} but is missing when read back"},
     .after = "[Ports]\r\nCom=1\r\n"},

    // Checks: what the update would do, nothing written.
    {.name = "one_unit_check", .route = Route::kOneUnit, .check_only = true,
     .completed = true, .after = kOldSettings},
    {.name = "one_by_one_check", .route = Route::kOneByOne, .check_only = true,
     .completed = true, .after = kOldSettings},
    {.name = "one_unit_check_already_holds_it", .route = Route::kOneUnit, .before = kNewSettings,
     .check_only = true, .completed = true, .unchanged = true},
    {.name = "one_by_one_check_already_holds_it", .route = Route::kOneByOne,
     .before = kNewSettings, .check_only = true, .completed = true, .unchanged = true},
    {.name = "one_unit_check_creates_nothing", .route = Route::kOneUnit, .before = std::nullopt,
     .check_only = true, .completed = true, .after = std::nullopt},
};
// clang-format on

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteTest : public Drives, public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, EndsAsTheRowSays) {
    const WriteCase& c = GetParam();
    const std::string file = settings_.string();
    // As long as the code that the decoder leaves: it rewrites the code's storage in place.
    WriteBytes(carrier_, Carrier(kNewCode));
    if (c.before) {
        WriteBytes(settings_, *c.before);
    }
    // An hour ago, so that a write of the same bytes would still show; as the file system keeps
    // it.
    std::optional<fs::file_time_type> hour_ago;
    if (c.before) {
        fs::last_write_time(settings_, fs::file_time_type::clock::now() - std::chrono::hours(1));
        hour_ago = fs::last_write_time(settings_);
    }
    RedirectingProfile profile(carrier_.string());
    profile.one_unit = c.route == Route::kOneUnit;
    profile.puts = c.puts;
    profile.after_put = [&](int n) {
        if (n == c.replace_after) {
            WriteBytes(settings_.string() + ".new", c.replacement);
            fs::rename(settings_.string() + ".new", settings_);
        }
    };
    FixedDecoder decoder(kNewCode, c.text);
    ScriptedDialog dialog(ScriptedDialog::Choose(file));
    bx::UpdateOptions options;
    options.check_only = c.check_only;

    const Seen seen = RunOnce(dialog, profile, decoder, options);

    ExpectOutcome(seen, c.completed);
    EXPECT_STREQ(StepName(seen.outcome.step), StepName(c.step));
    EXPECT_EQ(seen.outcome.unchanged, c.unchanged);
    EXPECT_EQ(seen.outcome.partial, c.partial);
    for (const std::string& piece : c.reason) {
        EXPECT_TRUE(Holds(seen.outcome.reason, Filled(piece, "", file)));
    }
    EXPECT_FALSE(Holds(seen.outcome.reason, "ver=")) << "no option text in the reason";
    if (c.after) {
        EXPECT_EQ(ReadBytes(settings_), *c.after);
    } else if (!c.completed || c.check_only) {
        EXPECT_FALSE(fs::exists(settings_));
    }
    if (c.check_only || c.unchanged) {
        EXPECT_EQ(profile.puts_made, c.route == Route::kOneUnit && !c.check_only ? 1 : 0);
        if (hour_ago) {
            EXPECT_EQ(fs::last_write_time(settings_), *hour_ago) << "nothing may be written";
        }
    }
    // As one unit the faces get the file's bytes for a diff: as they were and are (or, checking,
    // would be).
    EXPECT_EQ(seen.outcome.file_known,
              c.route == Route::kOneUnit && seen.outcome.step >= Step::kReadBack);
    if (seen.outcome.file_known && c.puts.empty() && c.replace_after == 0) {
        EXPECT_EQ(seen.outcome.file.existed, c.before.has_value());
        EXPECT_EQ(seen.outcome.file.before, c.before.value_or(""));
        if (c.after) {
            EXPECT_EQ(seen.outcome.file.after, c.check_only ? kNewSettings : *c.after);
        }
    }
}

std::string WriteCaseName(const testing::TestParamInfo<WriteCase>& param_info) {
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Routes, WriteTest, testing::ValuesIn(kWriteCases), WriteCaseName);

}  // namespace
