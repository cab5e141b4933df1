// --backup and --restore run from the command line against real profile files and the echo test
// decoder: when a backup is made and when not, a name that stands already (a file, a link) failing
// the update with the file unchanged, and a restore's round trip, refusals, --check and --json.
// Needs GoogleTest, bxupdate_cli and the test decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/json_text.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "profile/backup.h"
#include "tests/cli/caught_console.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using bx::test::CaughtConsole;
using bx::test::ReadBytes;
using bx::test::TempFolder;
using bx::test::WriteBytes;

const std::string kOptionText = "K7,ver=203,opt=A1";
const std::string kOld =
    "; the technician's note\r\n[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n"
    "Port=2\r\n\r\n[Other]\r\nx=1\r\n";
const std::string kUpdated = "; the technician's note\r\n[Driver]\r\nCode=" + kOptionText +
                             "\r\nOPT=" + kOptionText + "\r\nPort=2\r\n\r\n[Other]\r\nx=1\r\n";

class BackupFromCommandLine : public ::testing::Test {
  protected:
    void SetUp() override { WriteBytes(carrier, "[Driver]\r\nCode=" + kOptionText + "\r\n"); }

    // Runs the update with `options` after --settings (and --carrier unless restoring).
    bx::Outcome Run(const std::vector<std::string>& options) {
        console = {};
        std::vector<std::string> args = {"--settings", settings.string()};
        if (std::find(options.begin(), options.end(), "--restore") == options.end()) {
            args.insert(args.end(), {"--carrier", carrier.string()});
        }
        args.insert(args.end(), options.begin(), options.end());
        bx::SystemProfile profile;
        bx::LibraryDecoder decoder(bx::test::TestDecoderPath("echo"));
        const bx::CommandLine command = bx::ParseArguments(args, false);
        EXPECT_EQ(command.action, bx::Action::kUpdate) << command.error;
        return bx::RunUpdateFromCommandLine(command, profile, decoder, console);
    }

    // The backups of the settings file in its folder.
    std::vector<fs::path> Backups() const {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("DrvK7.ini.", 0) == 0 && name.back() == '~') {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    TempFolder temp;
    const fs::path carrier = temp.path() / "CODE.INI";
    const fs::path settings = temp.path() / "DrvK7.ini";
    CaughtConsole console;
};

// The backup name of this process for each second from a second ago to a few ahead: a run within
// them picks one of these. The process's number comes from a backup it made (`made`).
std::vector<std::string> NamesAround(const fs::path& made) {
    const std::string name = made.filename().string();
    const std::size_t dot = name.rfind('.');
    const unsigned long pid = std::stoul(name.substr(dot + 1, name.size() - dot - 2));
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 4; ++t) {
        // One thread here; localtime_r is not on every platform the test runs on.
        // cppcheck-suppress localtimeCalled
        const std::tm local = *std::localtime(&t);
        names.push_back(
            bx::SettingsBackupName("DrvK7.ini",
                                   {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec},
                                   pid));
    }
    return names;
}

TEST(SettingsBackupName, SortsByTimeAndHoldsNoColon) {
    const std::string a = bx::SettingsBackupName("DrvK7.ini", {2025, 3, 14, 9, 26, 53}, 98765);
    const std::string b = bx::SettingsBackupName("DrvK7.ini", {2025, 3, 14, 10, 0, 0}, 4);
    EXPECT_EQ(a, "DrvK7.ini.2025-03-14@09-26-53.98765~");
    EXPECT_LT(a, b) << "a later backup sorts after, whatever the process";
    EXPECT_EQ(a.find(':'), std::string::npos);
}

// When --backup makes a backup, and what it holds: the old bytes, named on standard error, in
// --json and nowhere else.
TEST_F(BackupFromCommandLine, MadeOnlyBeforeAChange) {
    const struct {
        const char* what;
        std::optional<std::string> before;  // none: no settings file yet
        std::vector<std::string> options;
        bool made;
        std::string after;
    } cases[] = {
        {"a change", kOld, {"--backup"}, true, kUpdated},
        {"a change, with --json", kOld, {"--backup", "--json"}, true, kUpdated},
        {"already up to date", kUpdated, {"--backup"}, false, kUpdated},
        {"--check", kOld, {"--backup", "--check", "--json"}, false, kOld},
        {"a new file",
         std::nullopt,
         {"--backup"},
         false,
         "[Driver]\r\nCode=" + kOptionText + "\r\nOPT=" + kOptionText + "\r\n"},
        {"without --backup", kOld, {}, false, kUpdated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : Backups()) {
            fs::remove(old);
        }
        fs::remove(settings);
        if (c.before) {
            WriteBytes(settings, *c.before);
        }
        const bool json =
            std::find(c.options.begin(), c.options.end(), "--json") != c.options.end();

        const bx::Outcome outcome = Run(c.options);

        EXPECT_TRUE(outcome.completed) << outcome.reason;
        EXPECT_EQ(ReadBytes(settings), c.after);
        const std::vector<fs::path> backups = Backups();
        ASSERT_EQ(backups.size(), c.made ? 1u : 0u);
        if (c.made) {
            EXPECT_EQ(ReadBytes(backups[0]), kOld);
            EXPECT_EQ(outcome.backup_file, backups[0].string());
            EXPECT_NE(console.error.find("BxUpdate: backup: " + backups[0].string() + "\n"),
                      std::string::npos)
                << console.error;
        } else {
            EXPECT_EQ(console.error.find("backup"), std::string::npos) << console.error;
        }
        if (json) {
            const std::string member =
                "\"backup\": " +
                (c.made ? bx::JsonString(backups[0].string()) : std::string("null")) + ",";
            EXPECT_NE(console.output.find(member), std::string::npos) << console.output;
        }
    }
}

// A name that stands already is never written over or through: the update fails before writing.
TEST_F(BackupFromCommandLine, ANameThatStandsFailsTheUpdateUnchanged) {
    WriteBytes(settings, kOld);
    ASSERT_TRUE(Run({"--backup"}).completed);
    const std::vector<std::string> names = NamesAround(Backups().at(0));
    const fs::path elsewhere = temp.path() / "elsewhere";
    const struct {
        const char* what;
        std::function<bool(const fs::path&)> plant;  // false: cannot be made here
    } cases[] = {
        {"a file",
         [](const fs::path& at) {
             WriteBytes(at, "someone's file");
             return true;
         }},
        {"a link to nothing",
         [&elsewhere](const fs::path& at) {
             std::error_code error;
             fs::create_symlink(elsewhere, at, error);
             return !error;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : Backups()) {
            fs::remove(old);
        }
        WriteBytes(settings, kOld);
        bool planted = true;
        for (const std::string& name : names) {
            planted = planted && c.plant(temp.path() / name);
        }
        if (!planted) {
            GTEST_LOG_(INFO) << "no such name can be made here; skipped";
            continue;
        }

        const bx::Outcome outcome = Run({"--backup", "--json"});

        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(bx::ExitStatusOf(outcome), bx::kExitFailed);
        EXPECT_NE(outcome.reason.find("no backup of " + settings.string() + " could be made"),
                  std::string::npos)
            << outcome.reason;
        EXPECT_EQ(ReadBytes(settings), kOld);
        EXPECT_FALSE(fs::exists(elsewhere)) << "a link was followed";
        EXPECT_EQ(Backups().size(), names.size()) << "a planted name went";
        EXPECT_NE(console.output.find("\"backup\": null,"), std::string::npos) << console.output;
        for (const std::string& name : names) {
            if (!fs::is_symlink(temp.path() / name)) {
                EXPECT_EQ(ReadBytes(temp.path() / name), "someone's file");
            }
        }
    }
}

// --restore: the backup's Code and OPT back into the settings file as one update.
TEST_F(BackupFromCommandLine, RestorePutsTheBackupBack) {
    WriteBytes(settings, kOld);
    ASSERT_TRUE(Run({"--backup"}).completed);
    ASSERT_EQ(ReadBytes(settings), kUpdated);
    const fs::path backup = Backups().at(0);

    // --check and --json first: what it would write, nothing written.
    bx::Outcome outcome = Run({"--restore", backup.string(), "--check", "--json"});
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_EQ(ReadBytes(settings), kUpdated);
    for (const std::string& member :
         {std::string(R"("outcome": "completed", "changed": true, "check": true)"),
          std::string(R"("backup": null, "code": "OLD", "opt": "K7,ver=100", "driver_type": )"
                      R"("K7", "version_tag": "100")")}) {
        EXPECT_NE(console.output.find(member), std::string::npos) << console.output;
    }

    // The round trip, itself backed up: the file's bytes as they were before the update. The
    // backup's name holds the second, and this process made one already.
    for (const std::time_t made = std::time(nullptr); std::time(nullptr) == made;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome = Run({"--restore", backup.string(), "--backup"});
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_EQ(ReadBytes(settings), kOld);
    ASSERT_EQ(Backups().size(), 2u);
    EXPECT_NE(outcome.backup_file, backup.string());
    EXPECT_EQ(ReadBytes(fs::path(outcome.backup_file)), kUpdated);
    EXPECT_EQ(outcome.driver_type, "K7");
    EXPECT_EQ(outcome.version_tag, "100");

    // Again: already up to date, nothing written, no backup.
    outcome = Run({"--restore", backup.string(), "--backup"});
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_TRUE(outcome.unchanged);
    EXPECT_EQ(Backups().size(), 2u);

    // A value in quotes comes back as the routines read it, without them.
    WriteBytes(backup, "[Driver]\r\nCode=\"QUOTED\"\r\nOPT=K7,ver=101\r\n");
    outcome = Run({"--restore", backup.string(), "--diff"});
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_EQ(ReadBytes(settings),
              "; the technician's note\r\n[Driver]\r\nCode=QUOTED\r\n"
              "OPT=K7,ver=101\r\nPort=2\r\n\r\n[Other]\r\nx=1\r\n");
    EXPECT_NE(console.output.find("+Code=QUOTED\r\n"), std::string::npos) << console.output;
}

// A restore that cannot be done fails before writing, with the settings file unchanged.
TEST_F(BackupFromCommandLine, RestoreRefusals) {
    const fs::path backup = temp.path() / "saved~";
    const struct {
        const char* what;
        std::optional<std::string> backup;  // none: no such file
        const char* reason;
    } cases[] = {
        {"another driver type", "[Driver]\r\nCode=X\r\nOPT=K9,ver=1\r\n",
         "is of another driver type: the settings file"},
        {"no Code", "[Driver]\r\nOPT=K7,ver=1\r\n", "holds no Code in [Driver]"},
        {"an empty OPT", "[Driver]\r\nCode=X\r\nOPT=\r\n", "holds no OPT in [Driver]"},
        {"no such file", std::nullopt, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(settings, kOld);
        fs::remove(backup);
        if (c.backup) {
            WriteBytes(backup, *c.backup);
        }

        const bx::Outcome outcome = Run({"--restore", backup.string(), "--backup", "--json"});

        EXPECT_EQ(bx::ExitStatusOf(outcome), bx::kExitFailed);
        EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
        EXPECT_NE(console.error.find("BxUpdate: the backup " + backup.string()), std::string::npos)
            << console.error;
        EXPECT_NE(console.output.find(R"("outcome": "failed")"), std::string::npos);
        EXPECT_EQ(ReadBytes(settings), kOld);
        EXPECT_TRUE(Backups().empty());
    }
}

}  // namespace
