// --backup on POSIX: the backup takes the settings file's owner, group and mode, so that a
// backup of a file that others may not read is not readable by them either, and a folder that
// takes no new file fails a backed-up update that could otherwise write the file in place.
// Needs GoogleTest, bxupdate_cli, the test decoders and, for the folder, a user other than root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "tests/cli/caught_console.h"
#include "tests/cli/check_truth.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using bx::test::ReadBytes;
using bx::test::WriteBytes;

const std::string kOld = "[Driver]\nCode=OLD\nOPT=K7,ver=100\n";

bx::Outcome RunBackedUp(const fs::path& settings, const fs::path& carrier, bool backup,
                        bool check = false) {
    std::vector<std::string> args = {"--settings", settings.string(), "--carrier",
                                     carrier.string()};
    if (backup) {
        args.emplace_back("--backup");
    }
    if (check) {
        args.emplace_back("--check");
    }
    bx::SystemProfile profile;
    bx::LibraryDecoder decoder(bx::test::TestDecoderPath("echo"));
    bx::test::CaughtConsole console;
    return bx::RunUpdateFromCommandLine(bx::ParseArguments(args, false), profile, decoder, console);
}

TEST(BackupPosix, TakesTheFilesOwnerAndMode) {
    const struct {
        mode_t mode;
        bool to_nobody;  // the file belongs to another user (run as root only)
    } cases[] = {{0600, false}, {0640, false}, {0644, false}, {0660, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.to_nobody ? " of another user" : ""));
        if (c.to_nobody && geteuid() != 0) {
            continue;
        }
        bx::test::TempFolder temp;
        const fs::path settings = temp / "DrvK7.ini";
        WriteBytes(temp / "CODE.INI", "[Driver]\nCode=K7,ver=203\n");
        WriteBytes(settings, kOld);
        ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
        if (c.to_nobody) {
            bx::test::GiveToUnprivileged(settings);
        }
        struct stat original {};
        ASSERT_EQ(::stat(settings.c_str(), &original), 0);

        const bx::Outcome outcome = RunBackedUp(settings, temp / "CODE.INI", true);

        ASSERT_TRUE(outcome.completed) << outcome.reason;
        struct stat backup {};
        ASSERT_EQ(::lstat(outcome.backup_file.c_str(), &backup), 0) << outcome.backup_file;
        EXPECT_TRUE(S_ISREG(backup.st_mode));
        EXPECT_EQ(backup.st_mode & 07777, c.mode);
        EXPECT_EQ(backup.st_uid, original.st_uid);
        EXPECT_EQ(backup.st_gid, original.st_gid);
        EXPECT_EQ(ReadBytes(fs::path(outcome.backup_file)), kOld);
    }
}

// A folder that takes no new file: the update writes the file in place, but no backup can be
// made beside it, and with --backup the update fails before writing; --check says so too.
TEST(BackupPosix, AFolderThatTakesNoNewFileFailsTheUpdateUnchanged) {
    if (!bx::test::HasOtherUsers()) {
        GTEST_SKIP() << "needs a user other than root";
    }
    bx::test::TempFolder temp;
    const fs::path folder = temp / "Brelvix";
    fs::create_directories(folder);
    fs::permissions(temp.path(), fs::perms::all);
    const fs::path settings = folder / "DrvK7.ini";
    const fs::path carrier = temp / "CODE.INI";
    WriteBytes(carrier, "[Driver]\nCode=K7,ver=203\n");
    fs::permissions(carrier, fs::perms::all);
    const struct {
        const char* what;
        bool backup;
        bool check;
    } cases[] = {{"--backup", true, false},
                 {"--backup --check", true, true},
                 {"without --backup", false, false}};
    for (const auto& [what, backup, check] : cases) {
        SCOPED_TRACE(what);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        WriteBytes(settings, kOld);
        fs::permissions(settings, fs::perms::all);
        bx::test::GiveToUnprivileged(settings);
        bx::test::GiveToUnprivileged(folder);
        bx::test::KeepNewFilesOut(folder);

        // A lambda cannot capture the bindings themselves (clang: C++20 before P1091).
        const bool with_backup = backup;
        const bool checking = check;
        const int status = bx::test::RunUnprivileged(temp.path(), [&] {
            const bx::Outcome outcome = RunBackedUp(settings, carrier, with_backup, checking);
            const bool said = outcome.reason.find("no backup of " + settings.string() +
                                                  " could be made") != std::string::npos;
            return outcome.completed ? 0 : said ? 1 : 2;
        });

        EXPECT_EQ(status, backup ? 1 : 0);
        EXPECT_EQ(ReadBytes(settings) == kOld, backup || check);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace
