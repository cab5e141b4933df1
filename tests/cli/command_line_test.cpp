// The command line on every platform: the Windows program's parser against the table of cases and
// its own switches, the help and version texts, and the update run from the command line against
// real profile files and test decoders, with its output caught. Needs GoogleTest, bxupdate_cli
// and the test decoders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "platform/decoder.h"
#include "platform/profile.h"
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

// Each row is parsed afresh and compared field by field, so a row that leaves a field out also
// checks that field's default. The expectations are not fatal: one bad row does not hide the ones
// after it, and the trace names the row by its arguments.
TEST(ParseArguments, ReadsTheTableOfCases) {
    for (const auto& c : bx::test::kCommandLineCases) {
        SCOPED_TRACE(bx::test::Joined(c.args));
        // The second argument leaves the Windows switches off. The table needs that: its `/?` row
        // expects a usage error, while WindowsSwitches below expects help for the same argument
        // with `true`.
        const bx::CommandLine got = bx::ParseArguments(c.args, false);
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.settings_file, c.settings);
        EXPECT_EQ(got.carrier_file, c.carrier);
        EXPECT_EQ(got.check, c.check);
        EXPECT_EQ(got.diff, c.diff);
        // An error text must be there exactly when the action is kUsageError. For `--bogus` the
        // right side is false, so an empty text fails; for `--help` it is true, so a stray text
        // fails.
        EXPECT_EQ(got.error.empty(), c.action != Action::kUsageError) << got.error;
    }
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

// The whole line is compared, so a change to the usage summary or to the wording of the error must
// be made here too. The option is quoted without its dashes, and the text ends in a single line
// end.
TEST(UsageError, OneLineNamingTheFault) {
    const bx::CommandLine command = bx::ParseArguments({"--bogus"}, false);
    EXPECT_EQ(bx::UsageErrorLine(command, bx::kLinuxHelp),
              "BxUpdate: Unknown option 'bogus'. Usage: bxupdate [--settings FILE [--carrier "
              "FILE] [--check] [--diff]] | --help | --version\n");
}

TEST(HelpText, EveryOptionExitStatusAndTheLog) {
    for (const bx::HelpStyle& style : {bx::kLinuxHelp, bx::kWindowsHelp}) {
        SCOPED_TRACE(std::string(style.program));
        const std::string help = bx::HelpText(style);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix:
        // 0 when the help begins with the usage line, npos otherwise.
        EXPECT_EQ(help.rfind("Usage: " + std::string(style.program) + " [--settings FILE", 0), 0u);
        for (const char* needle :
             {"--settings FILE", "--carrier FILE", "--check ", "--diff ", "-h, --help",
              "-v, --version", "already holds this option update", "unchanged", "partial",
              "\n  0  ", "\n  1  ", "\n  2  ", "\"Option Update completed!\"",
              "\"Update nicht m\xF6glich - Update failed\"", "\"Illegal Driver type!\""}) {
            EXPECT_NE(help.find(needle), std::string::npos) << needle;
        }
        EXPECT_NE(help.find(style.log_place), std::string::npos);
        // Holds in both directions: the Windows style must mention `/?`, and a style without the
        // switches must not.
        EXPECT_EQ(help.find("/?") != std::string::npos, style.windows_switches);
        // Every line fits a terminal of 80 columns.
        std::size_t start = 0;
        while (start < help.size()) {
            const std::size_t end = help.find('\n', start);
            // This has to be fatal. With no line end found, `end + 1` would wrap from npos to 0
            // and the loop would start again at the first line for ever.
            ASSERT_NE(end, std::string::npos) << "the text ends without a line end";
            // The length excludes the line end, so 79 leaves the last of the 80 columns free.
            // Bytes are counted, which suits this text since its umlaut is the single byte F6.
            EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
            start = end + 1;
        }
    }
    EXPECT_NE(bx::HelpText(bx::kWindowsHelp).find("/?, -h, --help"), std::string::npos);
    EXPECT_NE(bx::HelpText(bx::kWindowsHelp).find("/version, -v, --version"), std::string::npos);
}

// A width of 0 turns the wrapping off. The needles start at one line end and, for the options, run
// to the next, so a break put anywhere within an option's text would make the search fail.
TEST(HelpText, UnbrokenForAMessageBox) {
    const std::string help = bx::HelpText(bx::kWindowsHelp, 0);
    // Each option on one line, its text after a TAB; the box breaks the lines itself.
    EXPECT_NE(help.find("\n  --carrier FILE\tRead the option code from FILE instead of "
                        "a:\\CODE.INI (needs --settings).\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n  /?, -h, --help\tShow this help and exit.\n"), std::string::npos);
    EXPECT_NE(help.find("\nWith --settings the same update runs without a window, a dialog or a "
                        "display, so that scripts can update many machines. Both readings"),
              std::string::npos);
}

TEST(VersionText, NameVersionTextAndFourPartVersion) {
    EXPECT_EQ(bx::VersionText(), "BxUpdate 1.00 (1.0.0.0)");
}

// Standard output and error, caught.
class CaughtConsole final : public bx::Console {
  public:
    // Appends, so several writes to one stream add up in order, while the order between the two
    // streams is not kept. A test that runs more than one update has to empty the console between
    // them.
    void Write(bx::Stream stream, std::string_view text) override {
        (stream == bx::Stream::kOutput ? output : error) += text;
    }
    std::string output;
    std::string error;
};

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

// A CR LF at the end of the reason is dropped, a line end inside it becomes a space, and one LF
// closes the line. A completed outcome without a reason gives no line, not even the `BxUpdate: `
// prefix.
TEST(ReasonLine, OneLineWhateverTheReasonHolds) {
    bx::Outcome outcome;
    outcome.reason = "Code could not be written to x.ini: Zugriff verweigert.\r\n";
    EXPECT_EQ(bx::ReasonLine(outcome),
              "BxUpdate: Code could not be written to x.ini: Zugriff verweigert.\n");
    outcome.reason = "two\nlines";
    EXPECT_EQ(bx::ReasonLine(outcome), "BxUpdate: two lines\n");
    outcome.completed = true;
    outcome.reason.clear();
    EXPECT_EQ(bx::ReasonLine(outcome), "");
}

}  // namespace
