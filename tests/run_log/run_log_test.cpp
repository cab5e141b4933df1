// The log of runs on every platform: the line's form, appending, moving a full log aside (also by
// runs at once), and logs that cannot or must not be written. Needs GoogleTest and
// bxupdate_run_log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_log/run_log.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using bx::test::ReadBytes;
using bx::test::TempFolder;
using bx::test::WriteBytes;

// The log `name` right in `folder`, or in the folders `below` it.
bx::RunLogPlace Place(const fs::path& folder, const std::string& name = "bxupdate.log",
                      std::vector<std::string> below = {}) {
    return {folder.string(), std::move(below), name};
}

TEST(RunLogLine, TimeWithItsOffset) {
    const struct {
        bx::LocalTime time;
        const char* text;
    } cases[] = {
        {{2025, 3, 14, 9, 26, 53, 60}, "2025-03-14T09:26:53+01:00"},
        {{2025, 10, 1, 23, 5, 0, 0}, "2025-10-01T23:05:00+00:00"},
        {{1999, 12, 31, 0, 0, 9, -300}, "1999-12-31T00:00:09-05:00"},
        {{2024, 2, 29, 12, 0, 0, 330}, "2024-02-29T12:00:00+05:30"},
        {{2024, 7, 4, 1, 2, 3, -210}, "2024-07-04T01:02:03-03:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::FormatLocalTime(c.time), c.text);
    }
}

TEST(RunLogLine, SevenFieldsOnOneLine) {
    const bx::LocalTime at{2025, 3, 14, 9, 26, 53, 60};
    const struct {
        const char* what;
        bx::RunLogEntry entry;
        std::string line;
    } cases[] = {
        {"completed",
         {bx::kWindowFace, bx::RunOutcome::kCompleted, "K7", "203", "/srv/brelvix/DrvK7.ini", ""},
         "2025-03-14T09:26:53+01:00\twindow\tcompleted\tK7\t203\t/srv/brelvix/DrvK7.ini\t\n"},
        {"failed before the dialog",
         {bx::kCommandLineFace, bx::RunOutcome::kFailed, "", "", "",
          "no option code in a:\\CODE.INI"},
         "2025-03-14T09:26:53+01:00\tcommand-line\tfailed\t\t\t\tno option code in "
         "a:\\CODE.INI\n"},
        {"nothing to write",
         {bx::kCommandLineFace, bx::RunOutcome::kUnchanged, "K7", "203", "/srv/DrvK7.ini", ""},
         "2025-03-14T09:26:53+01:00\tcommand-line\tunchanged\tK7\t203\t/srv/DrvK7.ini\t\n"},
        {"left half updated",
         {bx::kWindowFace, bx::RunOutcome::kPartial, "K7", "203", "C:\\DrvK7.ini", "OPT ..."},
         "2025-03-14T09:26:53+01:00\twindow\tpartial\tK7\t203\tC:\\DrvK7.ini\tOPT ...\n"},
        {"a Windows path keeps its backslashes",
         {bx::kWindowFace, bx::RunOutcome::kCompleted, "K7", "203",
          "C:\\Programme\\Brelvix\\DrvK7.ini", ""},
         "2025-03-14T09:26:53+01:00\twindow\tcompleted\tK7\t203\t"
         "C:\\Programme\\Brelvix\\DrvK7.ini\t\n"},
        {"TAB, line breaks and '%' in a file name are escaped",
         {bx::kCommandLineFace, bx::RunOutcome::kFailed, "K\t7", "2%3", "/tmp/a\tb\nc\r.ini",
          "Code could not be written to /tmp/a\tb\nc\r.ini"},
         "2025-03-14T09:26:53+01:00\tcommand-line\tfailed\tK%097\t2%253\t/tmp/a%09b%0Ac%0D.ini\t"
         "Code could not be written to /tmp/a%09b%0Ac%0D.ini\n"},
        {"other control bytes too; bytes above 7F stay",
         {bx::kWindowFace, bx::RunOutcome::kFailed, "", "", "/x/\x1b\x7f\xf6\xc3\xb6", ""},
         "2025-03-14T09:26:53+01:00\twindow\tfailed\t\t\t/x/%1B%7F\xf6\xc3\xb6\t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::RunLogLine(at, c.entry), c.line);
    }
}

TEST(RunLogLine, ReasonWithANulKeepsWhatFollows) {
    bx::RunLogEntry entry{bx::kWindowFace,       bx::RunOutcome::kFailed, "", "", "",
                          std::string("a\0b", 3)};
    EXPECT_EQ(bx::RunLogLine({}, entry),
              "1970-01-01T00:00:00+00:00\twindow\tfailed\t\t\t\ta%00b\n");
}

TEST(RunLogAppend, CreatesItsFoldersAndAppendsLines) {
    TempFolder temp;
    const bx::RunLogPlace place = Place(temp.path(), "bxupdate.log", {"state", "bxupdate"});
    ASSERT_EQ(bx::AppendToRunLog(place, "first\n"), "");
    ASSERT_EQ(bx::AppendToRunLog(place, "second\n"), "");
    EXPECT_EQ(ReadBytes(temp.path() / "state" / "bxupdate" / "bxupdate.log"), "first\nsecond\n");
}

TEST(RunLogAppend, AFullLogIsMovedAsideOnce) {
    TempFolder temp;
    const fs::path log = temp.path() / "bxupdate.log";
    const fs::path old = temp.path() / "bxupdate.log.1";
    WriteBytes(old, "the log before last\n");
    WriteBytes(log, std::string(95, 'x') + "\n");  // 96 bytes

    // Up to the limit the line goes to the same log...
    ASSERT_EQ(bx::AppendToRunLog(Place(temp.path()), "1234\n", 101), "");
    EXPECT_EQ(ReadBytes(log).size(), 101u);
    // ...the line that would take it past the limit starts a new one, the full one replaces ".1".
    ASSERT_EQ(bx::AppendToRunLog(Place(temp.path()), "next\n", 101), "");
    EXPECT_EQ(ReadBytes(log), "next\n");
    EXPECT_EQ(ReadBytes(old), std::string(95, 'x') + "\n1234\n");
}

// Runs that reach the limit at the same moment: one of them moves the log aside, the others
// append to the new log, the history is never replaced by a log just begun, and no line is lost
// (under Wine two handles' appends are not atomic: every write is made in the file's turn).
TEST(RunLogAppend, RunsAtTheLimitAtOnceMoveTheLogAsideOnce) {
    TempFolder temp;
    const fs::path log = temp.path() / "bxupdate.log";
    const fs::path old = temp.path() / "bxupdate.log.1";
    const std::string full = std::string(99, 'h') + "\n";
    constexpr std::size_t kRuns = 4;
    for (int round = 0; round < 200; ++round) {
        WriteBytes(log, full);
        std::error_code ec;
        fs::remove(old, ec);
        // All set off at once (spinning: std::latch can miss its wake-up on mingw-w64's
        // libstdc++, which has no futex to wait on).
        std::atomic<bool> go = false;
        std::vector<std::string> reasons(kRuns);
        std::vector<std::thread> runs;
        runs.reserve(kRuns);
        for (std::size_t k = 0; k < kRuns; ++k) {
            runs.emplace_back([&go, &temp, &reasons, k] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                reasons[k] =
                    bx::AppendToRunLog(Place(temp.path()), "run " + std::to_string(k) + "\n", 100);
            });
        }
        go = true;
        for (std::thread& run : runs) {
            run.join();
        }
        std::string refused;
        for (std::size_t k = 0; k < kRuns; ++k) {
            if (!reasons[k].empty()) {
                refused += " run " + std::to_string(k) + ": " + reasons[k] + ";";
            }
        }
        // Each line once, in the new log or (a run that had no turn in time) after the history.
        const std::string history = ReadBytes(old);
        const std::string both =
            history.substr(std::min(history.size(), full.size())) + ReadBytes(log);
        bool each_once = both.size() == 6 * kRuns;
        for (std::size_t k = 0; k < kRuns; ++k) {
            const std::string line = "run " + std::to_string(k) + "\n";
            const std::size_t at = both.find(line);
            each_once = each_once && at != std::string::npos &&
                        both.find(line, at + 1) == std::string::npos;
        }
        if (!refused.empty() || !history.starts_with(full) || !each_once) {
            ADD_FAILURE() << "round " << round << ": the log holds \"" << ReadBytes(log)
                          << "\", the one before \"" << ReadBytes(old) << "\"," << refused;
            break;
        }
    }
}

TEST(RunLogAppend, ALineLongerThanTheLimitStillGoesIn) {
    TempFolder temp;
    const fs::path log = temp.path() / "bxupdate.log";
    ASSERT_EQ(bx::AppendToRunLog(Place(temp.path()), std::string(50, 'y') + "\n", 10), "");
    EXPECT_EQ(ReadBytes(log).size(), 51u);
    EXPECT_FALSE(fs::exists(temp.path() / "bxupdate.log.1"));
}

TEST(RunLogAppend, ALogThatCannotBeWrittenIsSkipped) {
    TempFolder temp;
    // A file where the log's folder would have to be: the folder cannot be made.
    WriteBytes(temp.path() / "state", "not a folder\n");
    // A folder in the log's own place.
    fs::create_directories(temp.path() / "bxupdate.log");
    const struct {
        const char* what;
        bx::RunLogPlace place;
    } cases[] = {
        {"folder cannot be made", Place(temp.path(), "bxupdate.log", {"state", "bxupdate"})},
        {"a folder in its place", Place(temp.path())},
        {"no place at all", bx::RunLogPlace{}},
        {"a root that is not there", Place(temp.path() / "gone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(bx::AppendToRunLog(c.place, "line\n"), "");
    }
    EXPECT_EQ(ReadBytes(temp.path() / "state"), "not a folder\n");
    EXPECT_TRUE(fs::is_empty(temp.path() / "bxupdate.log"));
}

// A log that is another file by a second name or a link is not written, nor is a link's target
// made: the settings file, say, never gets a log line. (Symbolic links where the system makes
// them: the C++ library of the Windows build makes none.)
TEST(RunLogAppend, OnlyItsOwnFileIsWritten) {
    TempFolder temp;
    const fs::path settings = temp.path() / "DrvK7.ini";
    const std::string bytes = "[Driver]\r\nCode=OLD\r\n";
    WriteBytes(settings, bytes);
    const struct {
        const char* what;
        void (*make)(const fs::path& settings, const fs::path& log, std::error_code& ec);
        bool always;  // every platform makes it
    } cases[] = {
        {"a second name of the settings file",
         [](const fs::path& to, const fs::path& log, std::error_code& ec) {
             fs::create_hard_link(to, log, ec);
         },
         true},
        {"a symbolic link to it",
         [](const fs::path& to, const fs::path& log, std::error_code& ec) {
             fs::create_symlink(to, log, ec);
         },
         false},
        {"a symbolic link to nowhere",
         [](const fs::path& to, const fs::path& log, std::error_code& ec) {
             fs::create_symlink(to.parent_path() / "made.ini", log, ec);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = temp.path() / "bxupdate.log";
        std::error_code ec;
        fs::remove(log, ec);
        c.make(settings, log, ec);
        if (ec && !c.always && ec == std::errc::function_not_supported) {
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_NE(bx::AppendToRunLog(Place(temp.path()), "line\n"), "");
        EXPECT_EQ(ReadBytes(settings), bytes);
        EXPECT_FALSE(fs::exists(temp.path() / "made.ini"));
    }
}

}  // namespace

// A link where one of the log's folders would be is not followed: the folder it leads to (here
// one with a log of its own, as a link into another user's state folder would) gets no line.
TEST(RunLogAppend, ALinkForOneOfItsFoldersIsNotFollowed) {
    TempFolder temp;
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere / "bxupdate");
    WriteBytes(elsewhere / "bxupdate.log", "theirs\n");
    WriteBytes(elsewhere / "bxupdate" / "bxupdate.log", "theirs\n");
    const struct {
        const char* what;
        std::vector<std::string> below;
        fs::path link;
        fs::path followed;  // the log that following the link would write
    } cases[] = {
        {"the log's own folder",
         {"bxupdate"},
         temp.path() / "bxupdate",
         elsewhere / "bxupdate.log"},
        {"a folder on the way",
         {"state", "bxupdate"},
         temp.path() / "state",
         elsewhere / "bxupdate" / "bxupdate.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::create_directory_symlink(elsewhere, c.link, ec);
        if (ec == std::errc::function_not_supported) {
            GTEST_SKIP() << "no symbolic links made here";
        }
        ASSERT_FALSE(ec) << ec.message();
        const std::string reason =
            bx::AppendToRunLog(Place(temp.path(), "bxupdate.log", c.below), "line\n");
        EXPECT_NE(reason.find("is a symbolic link"), std::string::npos) << reason;
        EXPECT_EQ(ReadBytes(c.followed), "theirs\n");
        fs::remove(c.link);
    }
}

TEST(RunLogFaultLine, OneLineWithItsNameAndReason) {
    EXPECT_EQ(bx::RunLogFaultLine("/home/tech/.local/state/bxupdate/bxupdate.log",
                                  "it is a symbolic link"),
              "BxUpdate: the log of runs /home/tech/.local/state/bxupdate/bxupdate.log could not "
              "be written: it is a symbolic link\n");
    // A name with a line break or an escape stays one line and cannot move the terminal.
    EXPECT_EQ(bx::RunLogFaultLine("/x\n\x1b[2J/bxupdate.log", "r"),
              "BxUpdate: the log of runs /x%0A%1B[2J/bxupdate.log could not be written: r\n");
    EXPECT_EQ(bx::RunLogFaultLine("", "no folder"),
              "BxUpdate: the log of runs could not be written: no folder\n");
}
