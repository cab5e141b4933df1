// --check against the real run: each condition that the program can know without writing is run
// once with --check and once for real, each from a fresh copy of its files, as a user whom
// permissions stop; both must end with the same exit status, outcome line and reason, and the
// check must leave the settings file as it was (its bytes and its time). Needs GoogleTest,
// bxupdate_cli, the test decoders and check_truth.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

const std::string kCarrier = "[Driver]\r\nCode=K7,ver=203,opt=A1\r\n";
const std::string kOld = "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n";
const std::string kCurrent = "[Driver]\r\nCode=K7,ver=203,opt=A1\r\nOPT=K7,ver=203,opt=A1\r\n";
constexpr int kCannotReach = 77;

using bx::test::CaughtConsole;  // standard output and error, caught

// One condition's files: the carrier, and the settings file in its folder.
struct Place {
    fs::path root;
    fs::path carrier = root / "CODE.INI";
    fs::path folder = root / "Brelvix";
    fs::path settings = folder / "DrvK7.ini";
    fs::path named = settings;  // what --settings names
};

struct Condition {
    const char* what;
    bool needs_other_users;  // the unprivileged user's rights make the condition
    int status;              // of both runs
    const char* reason;      // a piece of standard error of both runs ("" for none)
    std::function<void(Place&)> make;
    const char* decoder = "echo";
    bool locked = false;  // another program holds the settings file locked during the run
};

// What a run gave.
struct Ran {
    int status = -1;
    std::string output;
    std::string error;
    bool file_kept = true;  // the settings file's bytes and time as before the run
};

// The settings file's bytes and time, or nothing when there is none.
std::string StateOf(const fs::path& file) {
    std::error_code error;
    const auto time = fs::last_write_time(file, error);
    if (error) {
        return "none";
    }
    return std::to_string(time.time_since_epoch().count()) + "\n" + ReadBytes(file);
}

// Makes the condition's files afresh under `root` and runs the update as the unprivileged user,
// with --check or for real; the run's results pass back through files in `root`.
Ran RunOnce(const Condition& c, const fs::path& root, bool check) {
    std::error_code ignored;
    fs::permissions(root / "Brelvix", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root / "Brelvix", ignored);
    fs::remove_all(root / "out", ignored);
    fs::create_directories(root / "Brelvix");
    fs::create_directories(root / "out");
    fs::permissions(root / "out", fs::perms::all);
    Place place{root};
    WriteBytes(place.carrier, kCarrier);
    c.make(place);
    std::vector<std::string> args = {"--settings", place.named.string(), "--carrier",
                                     place.carrier.string()};
    if (check) {
        args.emplace_back("--check");
    }
    const std::string before = StateOf(place.settings);
    std::optional<bx::test::HeldLock> lock;
    if (c.locked) {
        lock.emplace(place.settings);
    }
    const int ran = bx::test::RunUnprivileged(root, [&] {
        // A short budget: a lock held by another is not had, whatever the wait.
        bx::SystemProfile profile(std::chrono::milliseconds(300));
        bx::LibraryDecoder decoder(bx::test::TestDecoderPath(c.decoder));
        CaughtConsole console;
        const bx::Outcome outcome = bx::RunUpdateFromCommandLine(bx::ParseArguments(args, false),
                                                                 profile, decoder, console);
        WriteBytes(root / "out" / "output", console.output);
        WriteBytes(root / "out" / "error", console.error);
        return bx::ExitStatusOf(outcome);
    });
    lock.reset();
    Ran result;
    result.status = ran;
    result.file_kept = StateOf(place.settings) == before;
    if (ran != kCannotReach && ran >= 0) {
        result.output = ReadBytes(root / "out" / "output");
        result.error = ReadBytes(root / "out" / "error");
    }
    fs::permissions(place.folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(place.settings, fs::perms::owner_write, fs::perm_options::add, ignored);
    return result;
}

// Standard error without the line that only a check writes: that it wrote nothing where the run
// would.
std::string WithoutCheckLine(const std::string& error) {
    std::string kept;
    for (std::size_t at = 0; at < error.size();) {
        const std::size_t end = std::min(error.find('\n', at), error.size() - 1) + 1;
        const std::string_view line(error.data() + at, end - at);
        if (!line.starts_with("BxUpdate: --check: ")) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

TEST(CheckTruth, TheCheckEndsAsTheRealRun) {
    const auto old = [](Place& p) { WriteBytes(p.settings, kOld); };
    const auto mine = [](const fs::path& file) {
        bx::test::GiveToUnprivileged(file);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    const Condition conditions[] = {
        {"a file that may be written, needing the update", false, 0, "",
         [&](Place& p) {
             old(p);
             mine(p.settings);
         }},
        {"a read-only file that holds the update", false, 0, "already holds this option update",
         [](Place& p) {
             WriteBytes(p.settings, kCurrent);
             bx::test::MakeReadOnly(p.settings);
         }},
        {"a read-only file that needs the update", false, 1, "could not be written to",
         [&](Place& p) {
             old(p);
             bx::test::MakeReadOnly(p.settings);
         }},
        {"another user's file that holds the update", true, 0, "already holds this option update",
         [](Place& p) { WriteBytes(p.settings, kCurrent); }},
        {"another user's file that needs the update", true, 1, "Permission denied", old},
        {"a folder that takes no new file, its file ours", true, 0, "",
         [&](Place& p) {
             old(p);
             mine(p.settings);
             bx::test::KeepNewFilesOut(p.folder);
         }},
        {"a folder that takes no new file, no file yet", true, 1, "could not be written to",
         [](Place& p) { bx::test::KeepNewFilesOut(p.folder); }},
        {"a file that another program holds locked", false, 1, "could not be written to",
         [&](Place& p) {
             old(p);
             mine(p.settings);
         },
         "echo", true},
        {"a folder that does not exist", false, 1, "does not exist",
         [](Place& p) { p.named = p.root / "Fehlt" / "DrvK7.ini"; }},
        {"a link the program refuses", true, 1, "not followed",
         [](Place& p) {
             fs::create_directories(p.root / "elsewhere");
             WriteBytes(p.root / "elsewhere" / "DrvK7.ini", kOld);
             bx::test::PlantOthersLink(p.settings, p.root / "elsewhere" / "DrvK7.ini");
         }},
        {"a settings file of another name", false, 1, "is not named",
         [&](Place& p) {
             old(p);
             p.named = p.folder / "Other.ini";
         }},
        {"no carrier", false, 1, "no option code",
         [&](Place& p) {
             old(p);
             fs::remove(p.carrier);
         }},
        {"a decoder that writes past the option text", false, 1, "wrote past", old, "overruns_32"},
    };
    bx::test::TempFolder temp("check_truth");
    int run = 0;
    int agreed = 0;
    for (const Condition& c : conditions) {
        SCOPED_TRACE(c.what);
        if (c.needs_other_users && !bx::test::HasOtherUsers()) {
            continue;
        }
        const fs::path root = temp / ("case" + std::to_string(run));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::all);
        ++run;

        const Ran checked = RunOnce(c, root, true);
        const Ran real = RunOnce(c, root, false);
        if (checked.status == kCannotReach) {
            GTEST_SKIP() << "the unprivileged user cannot reach " << root;
        }

        const bool agree = checked.status == real.status && checked.output == real.output &&
                           WithoutCheckLine(checked.error) == real.error;
        agreed += agree ? 1 : 0;
        EXPECT_EQ(checked.status, real.status);
        EXPECT_EQ(checked.output, real.output);
        EXPECT_EQ(WithoutCheckLine(checked.error), real.error);
        EXPECT_EQ(real.status, c.status) << real.error;
        EXPECT_NE(real.error.find(c.reason), std::string::npos) << real.error;
        std::fprintf(stderr, "%-50s check %d, real %d: %s\n", c.what, checked.status, real.status,
                     agree ? "agree" : "DISAGREE");
        if (!agree) {
            std::fprintf(stderr, "  check: %s  real:  %s", checked.error.c_str(),
                         real.error.c_str());
        }
        EXPECT_TRUE(checked.file_kept) << "the check wrote to the settings file";
    }
    std::fprintf(stderr, "the check and the real run agree on %d of %d conditions\n", agreed, run);
}

}  // namespace
