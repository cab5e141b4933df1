// The log of runs on Linux: where it goes under the XDG rules, a FIFO or another user's file in its
// place, and a whole run logged. Needs GoogleTest, POSIX and bxupdate_platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/run_log.h"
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

TEST(RunLogPath, XdgStateHomeOrTheHomeFolder) {
    const struct {
        std::optional<std::string> xdg_state_home;
        std::string path;
    } cases[] = {
        {"/var/lib/tech/state", "/var/lib/tech/state/bxupdate/bxupdate.log"},
        {std::nullopt, "/home/tech/.local/state/bxupdate/bxupdate.log"},
        // Empty or relative: not a valid base folder, the default is used.
        {"", "/home/tech/.local/state/bxupdate/bxupdate.log"},
        {"state", "/home/tech/.local/state/bxupdate/bxupdate.log"},
    };
    const ScopedEnv home("HOME", "/home/tech");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_state_home.value_or("(unset)"));
        const ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home);
        EXPECT_EQ(bx::RunLogPath(), c.path);
    }
}

TEST(RunLogAppend, AFifoInItsPlaceIsSkippedAtOnce) {
    TempFolder temp;
    const std::string fifo = (temp.path() / "bxupdate.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reading: a write would wait for a reader forever.
    EXPECT_FALSE(bx::AppendToRunLog(fifo, "line\n"));
    // Somebody reading: still not a log.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(bx::AppendToRunLog(fifo, "line\n"));
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// A log that another user owns (put there for the user to write into) is not the user's log.
TEST(RunLogAppend, AnotherUsersFileIsSkipped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file to another user";
    }
    TempFolder temp;
    const std::string log = (temp.path() / "bxupdate.log").string();
    bx::test::WriteBytes(log, "theirs\n");
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(bx::AppendToRunLog(log, "line\n"));
    EXPECT_EQ(ReadBytes(log), "theirs\n");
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

TEST(LogRun, NoPlaceForTheLogIsNoFault) {
    TempFolder temp;
    bx::test::WriteBytes(temp.path() / "file", "");
    const ScopedEnv xdg("XDG_STATE_HOME", (temp.path() / "file").string());
    bx::LogRun({bx::kWindowFace, bx::RunOutcome::kCompleted, "K7", "203", "/srv/DrvK7.ini", ""});
    EXPECT_EQ(ReadBytes(temp.path() / "file"), "");
}

}  // namespace
