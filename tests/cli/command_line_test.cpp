// The command line on every platform: the Windows program's parser against the table of cases and
// its own switches, the help and version texts, and the update run from the command line against
// real profile files and test decoders, with its output caught. Needs GoogleTest, bxupdate_cli
// and the test decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/command_line.h"
#include "cli/json_text.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "tests/cli/caught_console.h"
#include "tests/cli/command_line_cases.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "update/captions.h"

namespace fs = std::filesystem;

namespace {

using bx::Action;
using bx::test::ReadBytes;
using bx::test::TempFolder;
using bx::test::WriteBytes;

TEST(ParseArguments, ReadsTheTableOfCases) {
    for (const auto& c : bx::test::kCommandLineCases) {
        SCOPED_TRACE(bx::test::Joined(c.args));
        const bx::CommandLine got = bx::ParseArguments(c.args, false);
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.settings_file, c.settings);
        EXPECT_EQ(got.carrier_file, c.carrier);
        EXPECT_EQ(got.check, c.check);
        EXPECT_EQ(got.diff, c.diff);
        EXPECT_EQ(got.json, c.json);
        EXPECT_EQ(got.backup, c.backup);
        EXPECT_EQ(got.restore_file, c.restore);
        EXPECT_EQ(got.error.empty(), c.action != Action::kUsageError) << got.error;
    }
}

TEST(ParseArguments, FileNamesComeBackByteForByte) {
    const std::string latin1 = "/srv/Ger\xE4te/DrvK7.ini";  // not UTF-8
    const std::string utf8 = "/srv/Ger\xC3\xA4te/DrvK7.ini";
    const bx::CommandLine got =
        bx::ParseArguments({"--settings", latin1, "--carrier", utf8}, false);
    EXPECT_EQ(got.action, Action::kUpdate);
    EXPECT_EQ(got.settings_file, latin1);
    EXPECT_EQ(got.carrier_file, utf8);
}

// The slash forms taken when the second argument is `true`: `/?` and `/version`, the latter in any
// of three spellings of case. `/help` and `/settings` stay usage errors, so a slash is no general
// substitute for the dashes, and a value with a drive and backslashes is still an ordinary file
// name.
TEST(ParseArguments, WindowsSwitches) {
    const struct {
        std::vector<std::string> args;
        Action action;
    } cases[] = {
        {{"/?"}, Action::kHelp},
        {{"/version"}, Action::kVersion},
        {{"/VERSION"}, Action::kVersion},
        {{"/Version", "--settings", "x"}, Action::kVersion},
        {{"/help"}, Action::kUsageError},
        {{"/settings", "x"}, Action::kUsageError},
        {{"--settings", "C:\\Programme\\Brelvix\\DrvK7.ini"}, Action::kUpdate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bx::test::Joined(c.args));
        EXPECT_EQ(bx::ParseArguments(c.args, true).action, c.action);
    }
}

// The window and the update read the carrier that --carrier names, from the current folder;
// without it a:\CODE.INI, which the drive mapping finds.
TEST(CarrierFileOf, NamedFileFromTheCurrentFolderElseDriveA) {
    EXPECT_EQ(bx::CarrierFileOf(bx::ParseArguments({}, false)), bx::kCarrierFile);
    EXPECT_EQ(bx::CarrierFileOf(bx::ParseArguments({"--carrier", "CODE.INI"}, false)),
              bx::FullPath("CODE.INI"));
    EXPECT_NE(bx::FullPath("CODE.INI"), "CODE.INI");
    const std::string absolute = bx::FullPath("CODE.INI");
    EXPECT_EQ(bx::CarrierFileOf(bx::ParseArguments({"--carrier", absolute}, false)), absolute);
}

TEST(UsageError, OneLineNamingTheFault) {
    const bx::CommandLine command = bx::ParseArguments({"--bogus"}, false);
    EXPECT_EQ(bx::UsageErrorLine(command, bx::kLinuxHelp),
              "BxUpdate: Unknown option '--bogus'. Usage: bxupdate [--carrier FILE] [--settings "
              "FILE [--check] [--diff] [--json] [--backup]] | --settings FILE --restore BACKUP "
              "[--check] [--diff] [--json] [--backup] | --show --settings FILE [--json] | --help | "
              "--version\n");
}

TEST(UsageError, UnknownOptionsKeepTheirDashes) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "Unknown option '--bogus'."},
        {{"--bogus=1"}, "Unknown option '--bogus'."},
        {{"-x"}, "Unknown option '-x'."},
        {{"-hx"}, "Unknown option '-x'."},
        {{"--x"}, "Unknown option '--x'."},
        {{"--bogus", "-xy"}, "Unknown options: --bogus, -x, -y."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bx::test::Joined(c.args));
        EXPECT_EQ(bx::ParseArguments(c.args, false).error, c.error);
    }
}

TEST(HelpText, EveryOptionExitStatusAndTheLog) {
    for (const bx::HelpStyle& style : {bx::kLinuxHelp, bx::kWindowsHelp}) {
        SCOPED_TRACE(std::string(style.program));
        const std::string help = bx::HelpText(style);
        EXPECT_EQ(help.rfind("Usage: " + std::string(style.program) + " [--carrier FILE]", 0), 0u);
        for (const char* needle :
             {"--settings FILE", "--carrier FILE", "--check ", "--diff ", "--json ", "--show ",
              "with --json", "-h, --help", "-v, --version", "already holds this option update",
              "unchanged", "partial", "\n  0  ", "\n  1  ", "\n  2  ",
              "\"Option Update completed!\"", "\"Update nicht m\xF6glich - Update failed\"",
              "\"Illegal Driver type!\""}) {
            EXPECT_NE(help.find(needle), std::string::npos) << needle;
        }
        EXPECT_NE(help.find(style.log_place), std::string::npos);
        EXPECT_EQ(help.find("/?") != std::string::npos, style.windows_switches);
        // Every line fits a terminal of 80 columns.
        std::size_t start = 0;
        while (start < help.size()) {
            const std::size_t end = help.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "the text ends without a line end";
            EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
            start = end + 1;
        }
    }
    EXPECT_NE(bx::HelpText(bx::kWindowsHelp).find("/?, -h, --help"), std::string::npos);
    EXPECT_NE(bx::HelpText(bx::kWindowsHelp).find("/version, -v, --version"), std::string::npos);
}

TEST(HelpText, UnbrokenForAMessageBox) {
    const std::string help = bx::HelpText(bx::kWindowsHelp, 0);
    // Each option on one line, its text after a TAB; the box breaks the lines itself.
    EXPECT_NE(help.find("\n  --carrier FILE\tRead the option code from FILE instead of "
                        "a:\\CODE.INI (in the window too).\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n  /?, -h, --help\tShow this help and exit.\n"), std::string::npos);
    EXPECT_NE(help.find("\nWith --settings the same update runs without a window, a dialog or a "
                        "display, so that scripts can update many machines. Both readings"),
              std::string::npos);
}

// The box names every option and says how to get the whole text; the e2e table measures the box.
TEST(HelpBoxText, EveryOptionInShortAndWhereTheWholeHelpIs) {
    const std::string box = bx::HelpBoxText(bx::kWindowsHelp);
    EXPECT_EQ(box.rfind("Usage: BxUpdate.exe [--carrier FILE] [--settings FILE", 0), 0u);
    for (const char* needle :
         {"--settings FILE: ", "--carrier FILE: ", "--check: ", "--diff: ", "--json: ", "--show: ",
          "/?, -h, --help: ", "/version, -v, --version: ", "0 completed, 1 failed, 2 usage",
          "The whole help: BxUpdate.exe /? > help.txt\n"}) {
        EXPECT_NE(box.find(needle), std::string::npos) << needle;
    }
    EXPECT_LT(box.size() * 3, bx::HelpText(bx::kWindowsHelp).size()) << "not a short form";
}

TEST(VersionText, NameVersionTextAndFourPartVersion) {
    EXPECT_EQ(bx::VersionText(), "BxUpdate 1.00 (1.0.0.0)");
}

using bx::test::CaughtConsole;  // standard output and error, caught

// The carrier's Code value. With the `echo` decoder the tests expect it unchanged as both Code and
// OPT in the settings file.
const std::string kOptionText = "K7,ver=203,opt=A1";
// Same driver type as kOptionText, K7, but version 100 instead of 203, so the update has something
// to write.
const std::string kOldSettings = "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n";
std::string Caption(std::string_view caption) { return bx::ConsoleText(caption) + "\n"; }

class CommandLineUpdate : public ::testing::Test {
  protected:
    // GoogleTest runs this before each test of the fixture.
    // FailuresWithTheirMessagesAndReasonOnStandardError also calls it between its rows to put both
    // files back.
    void SetUp() override {
        WriteBytes(carrier, "[Driver]\r\nCode=" + kOptionText + "\r\n");
        WriteBytes(settings, kOldSettings);
    }

    // Takes the path from arguments to outcome: parse, then update with a profile and a decoder
    // made for this run alone. Only the files and `console` carry over from one run to the next
    // within a test.
    bx::Outcome Run(const char* decoder_kind, const std::vector<std::string>& args) {
        bx::SystemProfile profile;
        bx::LibraryDecoder decoder(bx::test::TestDecoderPath(decoder_kind));
        const bx::CommandLine command = bx::ParseArguments(args, false);
        // An ASSERT cannot be used here, as it returns without a value and this function returns
        // an Outcome.
        EXPECT_EQ(command.action, Action::kUpdate);
        return bx::RunUpdateFromCommandLine(command, profile, decoder, console);
    }

    // Must stay ahead of `carrier` and `settings`: members are initialised in the order of
    // declaration, and both paths are built from it.
    TempFolder temp;
    const fs::path carrier = temp.path() / "CODE.INI";
    const fs::path settings = temp.path() / "DrvK7.ini";
    CaughtConsole console;
};

TEST_F(CommandLineUpdate, CompletesWithTheLabelOnStandardOutput) {
    const bx::Outcome outcome =
        Run("echo", {"--settings", settings.string(), "--carrier", carrier.string()});
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_EQ(bx::ExitStatusOf(outcome), bx::kExitCompleted);
    EXPECT_EQ(console.output, Caption(bx::kCompletedCaption));
    EXPECT_EQ(console.error, "");
    EXPECT_NE(ReadBytes(settings).find("OPT=" + kOptionText), std::string::npos);
    EXPECT_EQ(outcome.settings_file, settings.string());
    EXPECT_EQ(outcome.driver_type, "K7");
}

TEST_F(CommandLineUpdate, RelativeNamesAreTakenFromTheCurrentFolder) {
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the run,
    // before anything is checked.
    fs::current_path(temp.path());
    const bx::Outcome outcome = Run("echo", {"--settings", "DrvK7.ini", "--carrier", "CODE.INI"});
    fs::current_path(before);
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    // Compares the files rather than the spellings, so a temporary folder reached through a link
    // still matches. By now the current folder is the old one, so a relative name in the outcome
    // would no longer lead to the file.
    EXPECT_TRUE(fs::equivalent(outcome.settings_file, settings)) << outcome.settings_file;
    EXPECT_TRUE(fs::path(outcome.settings_file).is_absolute()) << outcome.settings_file;
    EXPECT_NE(ReadBytes(settings).find("OPT=" + kOptionText), std::string::npos);
}

TEST_F(CommandLineUpdate, FailuresWithTheirMessagesAndReasonOnStandardError) {
    const struct {
        const char* what;
        const char* decoder;
        bool carrier;
        std::string messages;  // what precedes the reason on standard error
    } cases[] = {
        {"no carrier", "echo", false, ""},
        {"no decoder", "missing", true, ""},
        {"driver type changes", "type_changes", true, "BxUpdate: Illegal Driver type!\n"},
        {"version changes", "version_changes", true, "BxUpdate: Illegal version!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The console collects by appending; without this a row would also see the output of the
        // rows before it.
        console = {};
        if (!c.carrier) {
            fs::remove(carrier);
        }
        const bx::Outcome outcome =
            Run(c.decoder, {"--settings", settings.string(), "--carrier", carrier.string()});
        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(bx::ExitStatusOf(outcome), bx::kExitFailed);
        EXPECT_EQ(console.output, Caption(bx::kFailedCaption));
        ASSERT_FALSE(outcome.reason.empty());
        // Standard error holds the row's messages first and the reason last. For the first two
        // rows the messages are empty, so the reason's line is all there is.
        EXPECT_EQ(console.error, c.messages + bx::ReasonLine(outcome));
        EXPECT_EQ(bx::ReasonLine(outcome).rfind("BxUpdate: ", 0), 0u);
        // A failed update must leave the settings file as it was, byte for byte.
        EXPECT_EQ(ReadBytes(settings), kOldSettings);
        // The first row removed the carrier; the next one needs it again.
        SetUp();
    }
}

// --check, --diff, and a file that already holds the update: what goes to each stream, the exit
// status, and what the settings file holds after (nothing written means not even its time).
TEST_F(CommandLineUpdate, CheckDiffAndNothingToWrite) {
    const std::string name = settings.string();
    const std::string updated =
        "[Driver]\r\nCode=" + kOptionText + "\r\nOPT=" + kOptionText + "\r\n";
    // One hunk of three lines on each side: `[Driver]` is context, Code and OPT are replaced. The
    // lines taken from the file keep their CR LF, while the header lines end in LF alone.
    const std::string diff =
        "--- " + name + "\n+++ " + name +
        "\n@@ -1,3 +1,3 @@\n [Driver]\r\n-Code=OLD\r\n-OPT=K7,ver=100\r\n+Code=" + kOptionText +
        "\r\n+OPT=" + kOptionText + "\r\n";
    const std::string would = "BxUpdate: --check: " + name + " would be updated; nothing written\n";
    const std::string holds =
        "BxUpdate: " + name + " already holds this option update; nothing written\n";
    const std::string ok = Caption(bx::kCompletedCaption);
    const std::string err = Caption(bx::kFailedCaption);
    const struct {
        const char* what;
        std::vector<std::string> options;
        const std::string& before;
        const char* decoder;
        int status;
        std::string output;
        std::string error;  // "<reason>" stands for the reason's line
        const std::string& after;
    } cases[] = {
        {"check", {"--check"}, kOldSettings, "echo", 0, ok, would, kOldSettings},
        {"check and diff",
         {"--check", "--diff"},
         kOldSettings,
         "echo",
         0,
         ok + diff,
         would,
         kOldSettings},
        {"diff", {"--diff"}, kOldSettings, "echo", 0, ok + diff, "", updated},
        {"already holds it", {}, updated, "echo", 0, ok, holds, updated},
        {"already holds it, checked with a diff",
         {"--check", "--diff"},
         updated,
         "echo",
         0,
         ok,
         holds,
         updated},
        {"check of an update that would fail",
         {"--check", "--diff"},
         kOldSettings,
         "version_changes",
         1,
         err,
         "BxUpdate: Illegal version!\n<reason>",
         kOldSettings},
        {"diff of an update that failed",
         {"--diff"},
         kOldSettings,
         "type_changes",
         1,
         err,
         "BxUpdate: Illegal Driver type!\n<reason>",
         kOldSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console = {};
        WriteBytes(settings, c.before);
        // Set back an hour so that a rewrite with the same contents shows up as a newer time. A
        // time of just now could equal that of the rewrite on a file system with coarse times.
        fs::last_write_time(settings, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto hour_ago = fs::last_write_time(settings);  // as the file system keeps it
        std::vector<std::string> args = {"--settings", name, "--carrier", carrier.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const bx::Outcome outcome = Run(c.decoder, args);

        EXPECT_EQ(bx::ExitStatusOf(outcome), c.status) << outcome.reason;
        EXPECT_EQ(console.output, c.output);
        std::string error = c.error;
        // The reason is known only after the run, so its line is put in here, over the 8
        // characters of the placeholder. Rows without the placeholder are compared as they stand.
        if (const std::size_t at = error.find("<reason>"); at != std::string::npos) {
            error.replace(at, 8, bx::ReasonLine(outcome));
        }
        EXPECT_EQ(console.error, error);
        EXPECT_EQ(ReadBytes(settings), c.after);
        // In the `diff` row the contents change, so its time is not compared; `already holds it`
        // starts and ends with `updated`, so its time must stay.
        if (c.after == c.before) {
            EXPECT_EQ(fs::last_write_time(settings), hour_ago) << "nothing may be written";
        }
    }
}

// --json: one object on standard output in place of the caption and the diff, standard error as
// without it, the exit status as without it.
TEST_F(CommandLineUpdate, JsonInPlaceOfTheOutcomeLine) {
    const std::string name = settings.string();
    const std::string named = bx::JsonString(name);
    const std::string updated =
        "[Driver]\r\nCode=" + kOptionText + "\r\nOPT=" + kOptionText + "\r\n";
    const std::string code = bx::JsonString(kOptionText);
    const std::string diff = bx::JsonString(
        "--- " + name + "\n+++ " + name +
        "\n@@ -1,3 +1,3 @@\n [Driver]\r\n-Code=OLD\r\n-OPT=K7,ver=100\r\n+Code=" + kOptionText +
        "\r\n+OPT=" + kOptionText + "\r\n");
    const struct {
        const char* what;
        std::vector<std::string> options;
        const std::string& before;
        const char* decoder;
        int status;
        std::string json;  // "<reason>" stands for the reason as a JSON string
        const std::string& after;
    } cases[] = {
        {"completed",
         {},
         kOldSettings,
         "echo",
         0,
         R"({"outcome": "completed", "changed": true, "check": false, "settings": {"named": )" +
             named + R"(, "opened": )" + named + R"(}, "reason": null, "backup": null, "code": )" +
             code + R"(, "opt": )" + code +
             R"(, "driver_type": "K7", "version_tag": "203", "partial": false, "diff": null})",
         updated},
        {"already up to date",
         {},
         updated,
         "echo",
         0,
         R"({"outcome": "completed", "changed": false, "check": false, "settings": {"named": )" +
             named + R"(, "opened": )" + named + R"(}, "reason": null, "backup": null, "code": )" +
             code + R"(, "opt": )" + code +
             R"(, "driver_type": "K7", "version_tag": "203", "partial": false, "diff": null})",
         updated},
        {"check with a diff",
         {"--check", "--diff"},
         kOldSettings,
         "echo",
         0,
         R"({"outcome": "completed", "changed": true, "check": true, "settings": {"named": )" +
             named + R"(, "opened": )" + named + R"(}, "reason": null, "backup": null, "code": )" +
             code + R"(, "opt": )" + code +
             R"(, "driver_type": "K7", "version_tag": "203", "partial": false, "diff": )" + diff +
             "}",
         kOldSettings},
        {"failed",
         {"--diff"},
         kOldSettings,
         "version_changes",
         1,
         R"({"outcome": "failed", "changed": false, "check": false, "settings": {"named": )" +
             named + R"(, "opened": )" + named +
             R"(}, "reason": <reason>, "backup": null, "code": null, "opt": null, "driver_type": "K7", "version_tag": "203", "partial": false, "diff": null})",
         kOldSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console = {};
        WriteBytes(settings, c.before);
        std::vector<std::string> args = {"--settings", name, "--carrier", carrier.string(),
                                         "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const bx::Outcome outcome = Run(c.decoder, args);

        EXPECT_EQ(bx::ExitStatusOf(outcome), c.status) << outcome.reason;
        std::string json = c.json;
        if (const std::size_t at = json.find("<reason>"); at != std::string::npos) {
            json.replace(at, 8, bx::JsonString(outcome.reason));
        }
        EXPECT_EQ(console.output, json + "\n");
        EXPECT_EQ(console.error.find("Option Update"), std::string::npos) << console.error;
        EXPECT_EQ(ReadBytes(settings), c.after);
    }
}

// --show: the file's Code and OPT as it holds them, read without writing anything.
TEST_F(CommandLineUpdate, ShowReadsWithoutWriting) {
    const std::string name = settings.string();
    const struct {
        const char* what;
        std::string bytes;  // none: no file
        bool exists;
        int status;
        std::string code;  // "(none)" for a missing key
        std::string opt;
    } cases[] = {
        {"both keys", "[Driver]\r\nCode=\"ABC\"  \r\nOPT=K7,caf\xE9\r\n", true, 0, "ABC",
         "K7,caf\xE9"},
        {"no OPT, an empty Code", "[Driver]\r\nCode=\r\n", true, 0, "", "(none)"},
        {"no section", "[Other]\r\nCode=X\r\n", true, 0, "(none)", "(none)"},
        {"no file", "", false, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console = {};
        fs::remove(settings);
        if (c.exists) {
            WriteBytes(settings, c.bytes);
        }
        bx::SystemProfile profile;
        const bx::CommandLine command = bx::ParseArguments({"--show", "--settings", name}, false);
        ASSERT_EQ(command.action, Action::kShow);
        EXPECT_EQ(bx::ShowFromCommandLine(command, profile, console), c.status);
        EXPECT_EQ(fs::exists(settings), c.exists) << "nothing may be created";
        std::string head = "Settings: " + name;
        head += "\nOpened: " + name + "\n";
        ASSERT_EQ(console.output.rfind(head, 0), 0u) << console.output;
        if (c.exists) {
            EXPECT_EQ(ReadBytes(settings), c.bytes);
            EXPECT_EQ(
                console.output.substr(head.size(), console.output.find("Decoder: ") - head.size()),
                "Code: " + bx::ConsoleText(c.code) + "\nOPT: " + bx::ConsoleText(c.opt) + "\n");
            EXPECT_EQ(console.error, "");
        } else {
            EXPECT_EQ(console.error, "BxUpdate: " + name + " does not exist\n");
        }
    }
}

TEST(ShowText, JsonHoldsNullForWhatIsMissing) {
    bx::ShownSettings shown;
    shown.named = "Drv\"K7\".ini";
    shown.opened = "/srv/Drv\"K7\".ini";
    shown.code = "A\\B";
    EXPECT_EQ(bx::ShowText(shown, true),
              R"({"settings": {"named": "Drv\"K7\".ini", "opened": "/srv/Drv\"K7\".ini"}, )"
              R"("code": "A\\B", "opt": null, "decoder": null, "reason": null})"
              "\n");
    shown.failure = "/srv/x does not exist";
    shown.code.reset();
    shown.decoder = "/usr/lib/bxupdate/libVarnok.so";
    EXPECT_EQ(bx::ShowText(shown, true),
              R"({"settings": {"named": "Drv\"K7\".ini", "opened": "/srv/Drv\"K7\".ini"}, )"
              R"("code": null, "opt": null, "decoder": "/usr/lib/bxupdate/libVarnok.so", )"
              R"("reason": "/srv/x does not exist"})"
              "\n");
}

// Whether `text` could act on a terminal: a control byte other than TAB and LF, a CR but the one
// of a CR LF line end, or DEL.
bool ActsOnATerminal(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const bool line_end = byte == '\n' || (byte == '\r' && text.substr(at + 1, 1) == "\n");
        if ((byte < 0x20 && byte != '\t' && !line_end) || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

TEST(ReasonLine, OneLineWithItsControlBytesEscaped) {
    const struct {
        const char* what;
        std::string reason;
        std::string line;
    } cases[] = {
        {"the platform's line end goes",
         "Code could not be written to x.ini: Zugriff verweigert.\r\n",
         "BxUpdate: Code could not be written to x.ini: Zugriff verweigert.\n"},
        {"a line break inside", "two\nlines", "BxUpdate: two%0Alines\n"},
        {"CR LF inside", "two\r\nlines \r\n", "BxUpdate: two%0D%0Alines\n"},
        {"a CR that would overwrite the line", "failed\rcompleted",
         "BxUpdate: failed%0Dcompleted\n"},
        {"ESC and BEL of an OSC 52 sequence (the terminal's clipboard)",
         "no option code in /m/\x1b]52;c;ZXZpbA==\x07/CODE.INI",
         "BxUpdate: no option code in /m/%1B]52;c;ZXZpbA==%07/CODE.INI\n"},
        {"DEL and NUL-like bytes",
         std::string("a\x7f"
                     "b\x01"
                     "c",
                     5),
         "BxUpdate: a%7Fb%01c\n"},
        {"a TAB stays", "a\tb", "BxUpdate: a\tb\n"},
        {"bytes from 80 hex on are text", "C:\\Ger\xe4te\\DrvK7.ini",
         "BxUpdate: C:\\Ger\xe4te\\DrvK7.ini\n"},
        {"a percent sign stays", "100% full", "BxUpdate: 100% full\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bx::Outcome outcome;
        outcome.reason = c.reason;
        EXPECT_EQ(bx::ReasonLine(outcome), c.line);
    }
    bx::Outcome outcome;
    outcome.completed = true;
    EXPECT_EQ(bx::ReasonLine(outcome), "");
}

TEST(ReasonLine, NotesNameTheFileWithItsControlBytesEscaped) {
    bx::Outcome outcome;
    outcome.completed = true;
    outcome.settings_file = "/srv/a\n+++ b\x1b[2J/DrvK7.ini";
    const std::string shown = "/srv/a%0A+++ b%1B[2J/DrvK7.ini";
    EXPECT_EQ(bx::CheckLine(outcome, true),
              "BxUpdate: --check: " + shown + " would be updated; nothing written\n");
    outcome.unchanged = true;
    EXPECT_EQ(bx::ReasonLine(outcome),
              "BxUpdate: " + shown + " already holds this option update; nothing written\n");
    // A usage error quotes an argument, which may be a name too.
    const bx::CommandLine command = bx::ParseArguments({"a\x1b]0;x\x07.ini"}, false);
    ASSERT_EQ(command.action, Action::kUsageError);
    const std::string line = bx::UsageErrorLine(command, bx::kLinuxHelp);
    EXPECT_EQ(line.rfind("BxUpdate: Unexpected argument 'a%1B]0;x%07.ini'. Usage: ", 0), 0u)
        << line;
}

// What a file, a folder's name or the decoder can put before a terminal, through the whole update
// run from the command line: whatever they hold, nothing printed acts on the terminal, and what
// they hold shows escaped where it is printed. The settings file's bytes are written as they are.
TEST_F(CommandLineUpdate, NothingFromAFileANameOrTheDecoderActsOnTheTerminal) {
    const std::string osc52 = "\x1b]52;c;ZXZpbA==\x07";
    const struct {
        const char* what;
        std::string folder;  // where the carrier and the settings file are, in the temporary one
        std::string settings_line;  // a line of the settings file before [Driver]'s
        const char* carrier_code;
        const char* decoder;
        std::vector<std::string> options;
        std::vector<std::string> shown;  // pieces of standard output and error; "<dir>": folder
    } cases[] = {
        {"an OSC 52 sequence in OPT from the decoder",
         "",
         "",
         "K7,ver=203,opt=1%1B]52;c;ZXZpbA==%07",
         "unescapes",
         {"--check", "--diff"},
         {"\n+OPT=K7,ver=203,opt=1%1B]52;c;ZXZpbA==%07\r\n"}},
        {"the same, written: the file holds it as it is",
         "",
         "",
         "K7,ver=203,opt=1%1B]52;c;ZXZpbA==%07",
         "unescapes",
         {"--diff"},
         {"\n+OPT=K7,ver=203,opt=1%1B]52;c;ZXZpbA==%07\r\n"}},
        {"ESC in a neighbouring line",
         "",
         "Port=\x1b[2J\x1b[H\r\n",
         "K7,ver=203,opt=A1",
         "echo",
         {"--check", "--diff"},
         {"\n Port=%1B[2J%1B[H\r\n"}},
        {"a lone CR and DEL in a neighbouring line",
         "",
         "Port=LPT1\rForged=1\x7f\r\n",
         "K7,ver=203,opt=A1",
         "echo",
         {"--check", "--diff"},
         {"\n Port=LPT1%0DForged=1%7F\r\n"}},
        {"line breaks in a folder's name would forge the diff's headers",
         "a\n+++ forged\n@@ -1 +1 @@",
         "",
         "K7,ver=203,opt=A1",
         "echo",
         {"--check", "--diff"},
         {"\n--- \"<dir>/a\\n+++ forged\\n@@ -1 +1 @@/DrvK7.ini\"\n",
          "BxUpdate: --check: <dir>/a%0A+++ forged%0A@@ -1 +1 @@/DrvK7.ini would be updated"}},
        {"an OSC 52 sequence in a folder's name, in a reason",
         "m" + osc52,
         "",
         nullptr,
         "echo",
         {},
         {"BxUpdate: no option code in <dir>/m%1B]52;c;ZXZpbA==%07/CODE.INI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console = {};
        const fs::path folder = c.folder.empty() ? temp.path() : temp.path() / c.folder;
        if (std::error_code error; !fs::create_directories(folder, error) && error) {
            // Windows: a name holds no control byte, so none can reach the console.
            continue;
        }
        const fs::path there_carrier = folder / "CODE.INI";
        const fs::path there_settings = folder / "DrvK7.ini";
        fs::remove(there_carrier);
        if (c.carrier_code != nullptr) {
            WriteBytes(there_carrier, std::string("[Driver]\r\nCode=") + c.carrier_code + "\r\n");
        }
        const std::string old_settings = c.settings_line + kOldSettings;
        WriteBytes(there_settings, old_settings);
        std::vector<std::string> args = {"--settings", there_settings.string(), "--carrier",
                                         there_carrier.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const bx::Outcome outcome = Run(c.decoder, args);

        const std::string printed = console.output + console.error;
        EXPECT_FALSE(ActsOnATerminal(printed)) << testing::PrintToString(printed);
        for (std::string piece : c.shown) {
            if (const std::size_t at = piece.find("<dir>"); at != std::string::npos) {
                piece.replace(at, 5, temp.path().string());
            }
            EXPECT_NE(printed.find(piece), std::string::npos)
                << testing::PrintToString(piece) << " not in " << testing::PrintToString(printed);
        }
        if (outcome.completed &&
            std::find(c.options.begin(), c.options.end(), "--check") == c.options.end()) {
            // Written as the decoder gave it: only what is shown is escaped.
            EXPECT_NE(ReadBytes(there_settings).find("OPT=K7,ver=203,opt=1" + osc52 + "\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(ReadBytes(there_settings), old_settings);
        }
    }
}

}  // namespace
