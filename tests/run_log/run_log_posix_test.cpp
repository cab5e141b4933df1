// The log of runs on Linux: where it goes under the XDG rules and for root with another user's
// home, a FIFO or another user's file or folder in its place, another's lock on its folder, and a
// whole run logged or said not to be. Needs GoogleTest, POSIX and bxupdate_run_log.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_log/run_log.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

using bx::test::ReadBytes;
using bx::test::TempFolder;

// Sets an environment variable for the life of the object (unset: none), then puts it back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

bx::RunLogPlace Place(const std::filesystem::path& folder) {
    return {folder.string(), {}, "bxupdate.log"};
}

TEST(RunLogPath, XdgStateHomeOrTheHomeFolder) {
    TempFolder temp;
    const std::string home = (temp.path() / "home").string();
    const std::string state = (temp.path() / "state").string();
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state);
    const struct {
        std::optional<std::string> xdg_state_home;
        std::string path;
        std::vector<std::string> folders;  // made by the run, below the root
    } cases[] = {
        {state, state + "/bxupdate/bxupdate.log", {"bxupdate"}},
        {std::nullopt,
         home + "/.local/state/bxupdate/bxupdate.log",
         {".local", "state", "bxupdate"}},
        // Empty or relative: not a valid base folder, the default is used.
        {"", home + "/.local/state/bxupdate/bxupdate.log", {".local", "state", "bxupdate"}},
        {"state", home + "/.local/state/bxupdate/bxupdate.log", {".local", "state", "bxupdate"}},
        // Not there yet: made from the nearest folder that is.
        {home + "/var/state",
         home + "/var/state/bxupdate/bxupdate.log",
         {"var", "state", "bxupdate"}},
    };
    const ScopedEnv home_env("HOME", home);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_state_home.value_or("(unset)"));
        const ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home);
        EXPECT_EQ(bx::RunLogPath(), c.path);
        EXPECT_EQ(bx::RunLogPlaceNow().folders, c.folders);
    }
}

// Root's run with a technician's HOME and XDG_STATE_HOME (sudo -E) logs in root's own state
// folder: folders of root's in the technician's state folder would stop the technician's own runs
// from being logged.
TEST(RunLogPath, AnotherUsersStateFolderIsNotTaken) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the folders to another user";
    }
    TempFolder temp;
    const std::filesystem::path home = temp.path() / "tech";
    std::filesystem::create_directories(home / ".local" / "state");
    for (const auto& folder : {home, home / ".local", home / ".local" / "state"}) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* root = nullptr;
    ASSERT_EQ(::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &root), 0);
    ASSERT_NE(root, nullptr);
    const std::string own = std::string(root->pw_dir) + "/.local/state";
    const ScopedEnv home_env("HOME", home.string());
    for (const std::optional<std::string>& xdg_state_home :
         {std::optional<std::string>((home / ".local" / "state").string()),
          std::optional<std::string>()}) {
        const ScopedEnv xdg("XDG_STATE_HOME", xdg_state_home);
        const bx::RunLogPlace place = bx::RunLogPlaceNow();
        EXPECT_EQ(bx::RunLogPathOf(place).rfind(own, 0), 0u) << bx::RunLogPathOf(place);
    }
}

TEST(RunLogAppend, AFifoInItsPlaceIsSkippedAtOnce) {
    TempFolder temp;
    const std::string fifo = (temp.path() / "bxupdate.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reading: a write would wait for a reader forever.
    EXPECT_EQ(bx::AppendToRunLog(Place(temp.path()), "line\n"), "it is a FIFO");
    // Somebody reading: still not a log.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(reader, 0);
    EXPECT_EQ(bx::AppendToRunLog(Place(temp.path()), "line\n"),
              reader >= 0 ? "it is not a regular file" : "it is a FIFO");
    if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0);
        ::close(reader);
    }
}

// A log or a folder of the log's that another user owns (put there for the user to write into, or
// made by root's run) is not the user's.
TEST(RunLogAppend, AnotherUsersFileOrFolderIsSkipped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file to another user";
    }
    const struct {
        const char* what;
        const char* owned;  // what another user owns, below the temporary folder
    } cases[] = {
        {"the log", "state/bxupdate/bxupdate.log"},
        {"its folder", "state/bxupdate"},
        {"a folder on the way", "state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::filesystem::path log = temp.path() / "state" / "bxupdate" / "bxupdate.log";
        std::filesystem::create_directories(log.parent_path());
        bx::test::WriteBytes(log, "theirs\n");
        ASSERT_EQ(::chown((temp.path() / c.owned).c_str(), 65534, 65534), 0);
        const std::string reason = bx::AppendToRunLog(
            {temp.path().string(), {"state", "bxupdate"}, "bxupdate.log"}, "line\n");
        EXPECT_NE(reason.find("belongs to another user (uid 65534)"), std::string::npos) << reason;
        EXPECT_EQ(ReadBytes(log), "theirs\n");
    }
}

// Another holder of the lock on the log's folder (another user's process that can open it, a run
// that hangs) does not hold a run back until it lets go: the line goes in while the lock is still
// held, and the full log is not moved aside under another's lock.
TEST(RunLogAppend, AFolderLockedByAnotherDoesNotHoldARunBack) {
    TempFolder temp;
    bx::test::WriteBytes(temp.path() / "bxupdate.log", std::string(99, 'h') + "\n");
    const int holder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
    const bool held = holder >= 0 && ::flock(holder, LOCK_EX) == 0;
    const std::string reason = bx::AppendToRunLog(Place(temp.path()), "next\n", 100);
    if (holder >= 0) {
        ::close(holder);
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(ReadBytes(temp.path() / "bxupdate.log"), std::string(99, 'h') + "\nnext\n");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "bxupdate.log.1"));
}

TEST(LogRun, OneLineInTheStateFolder) {
    TempFolder temp;
    const ScopedEnv xdg("XDG_STATE_HOME", temp.path().string());
    bx::LogRun({bx::kCommandLineFace, bx::RunOutcome::kFailed, "K7", "203", "/srv/DrvK7.ini",
                "the reason"});
    const std::string log = ReadBytes(temp.path() / "bxupdate" / "bxupdate.log");
    // The time first, then the rest as given.
    EXPECT_EQ(log.substr(25), "\tcommand-line\tfailed\tK7\t203\t/srv/DrvK7.ini\tthe reason\n");
    struct stat st {};
    ASSERT_EQ(::stat((temp.path() / "bxupdate").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What standard error gets while `work` runs.
std::string StandardErrorOf(const std::function<void()>& work) {
    TempFolder temp;
    const std::string name = (temp.path() / "stderr").string();
    const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    work();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    return ReadBytes(name);
}

// A log that cannot be written changes nothing else, and is said once.
TEST(LogRun, ALogThatCannotBeWrittenIsSaidOnce) {
    TempFolder temp;
    bx::test::WriteBytes(temp.path() / "bxupdate", "");
    const ScopedEnv xdg("XDG_STATE_HOME", temp.path().string());
    const std::string said = StandardErrorOf([] {
        bx::LogRun(
            {bx::kWindowFace, bx::RunOutcome::kCompleted, "K7", "203", "/srv/DrvK7.ini", ""});
    });
    EXPECT_EQ(said, "BxUpdate: the log of runs " + temp.path().string() +
                        "/bxupdate/bxupdate.log could not be written: " + temp.path().string() +
                        "/bxupdate is not a folder\n");
    EXPECT_EQ(ReadBytes(temp.path() / "bxupdate"), "");
}

}  // namespace
