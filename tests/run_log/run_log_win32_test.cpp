// The log of runs on Windows: where it goes, another's hold on its turn, and a whole run logged
// or said not to be. Needs GoogleTest, <windows.h> and bxupdate_run_log.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_log/run_log.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

using bx::test::ReadBytes;
using bx::test::TempFolder;

// Sets LOCALAPPDATA for the life of the object, then puts it back.
class ScopedLocalAppData {
  public:
    // An empty `value` removes the variable instead of setting it to "".
    explicit ScopedLocalAppData(const std::string& value) {
        char old[MAX_PATH + 1] = {};
        const DWORD n = ::GetEnvironmentVariableA("LOCALAPPDATA", old, sizeof(old));
        // On success the count leaves out the NUL, so it stays below sizeof(old); 0 means that
        // there was no value to keep.
        had_ = n > 0 && n < sizeof(old);
        old_ = had_ ? old : "";
        ::SetEnvironmentVariableA("LOCALAPPDATA", value.empty() ? nullptr : value.c_str());
    }
    ~ScopedLocalAppData() {
        ::SetEnvironmentVariableA("LOCALAPPDATA", had_ ? old_.c_str() : nullptr);
    }
    // A copy would put the old value back a second time, at the end of its own life.
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

TEST(RunLogPath, LocalAppData) {
    {
        const ScopedLocalAppData local("C:\\Users\\tech\\AppData\\Local");
        EXPECT_EQ(bx::RunLogPath(), "C:\\Users\\tech\\AppData\\Local\\BxUpdate\\BxUpdate.log");
    }
    {
        // Here "" stands for a missing LOCALAPPDATA, which must give an empty log path.
        const ScopedLocalAppData local("");
        EXPECT_EQ(bx::RunLogPath(), "");
    }
}

TEST(LogRun, OneLineInLocalAppData) {
    TempFolder temp;
    // Declared after `temp`, so it is destroyed first: the variable is back before the folder
    // goes.
    const ScopedLocalAppData local(temp.path().string());
    bx::LogRun({bx::kCommandLineFace, bx::RunOutcome::kCompleted, "K7", "203",
                "C:\\Programme\\Brelvix\\DrvK7.ini", ""});
    const std::string log = ReadBytes(temp.path() / "BxUpdate" / "BxUpdate.log");
    // Compares from offset 25 to the end, so a second line would fail too. With no log file
    // ReadBytes gives "", and substr throws, which also fails the test. The last tab stands before
    // the empty last field.
    EXPECT_EQ(log.substr(25),
              "\tcommand-line\tcompleted\tK7\t203\tC:\\Programme\\Brelvix\\DrvK7.ini\t\n");
}

// A log that cannot be written changes nothing else, and is said once on standard error.
TEST(LogRun, ALogThatCannotBeWrittenIsSaidOnce) {
    TempFolder temp;
    bx::test::WriteBytes(temp.path() / "BxUpdate", "");
    const ScopedLocalAppData local(temp.path().string());
    const std::string said = (temp.path() / "stderr").string();
    HANDLE file = ::CreateFileA(said.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, file);
    bx::LogRun({bx::kWindowFace, bx::RunOutcome::kCompleted, "K7", "203", "C:\\DrvK7.ini", ""});
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    ::CloseHandle(file);
    const std::string log = temp.path().string() + "\\BxUpdate\\BxUpdate.log";
    EXPECT_EQ(ReadBytes(said), "BxUpdate: the log of runs " + log + " could not be written: " +
                                   temp.path().string() + "\\BxUpdate is not a folder\n");
    EXPECT_EQ(ReadBytes(temp.path() / "BxUpdate"), "");
}

// Another holder of the log's turn (a run that hangs, another user's program that opened it)
// does not hold a run back until it lets go: the line goes in while the turn is still held, and
// the full log is not moved aside.
TEST(RunLogAppend, ATurnHeldByAnotherDoesNotHoldARunBack) {
    TempFolder temp;
    const std::string log = (temp.path() / "BxUpdate.log").string();
    bx::test::WriteBytes(log, std::string(99, 'h') + "\n");
    HANDLE holder = ::CreateFileA(log.c_str(), FILE_READ_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFF0000;  // the turn's byte
    ASSERT_TRUE(::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
    EXPECT_EQ(bx::AppendToRunLog({temp.path().string(), {}, "BxUpdate.log"}, "next\n", 100), "");
    ::CloseHandle(holder);
    EXPECT_EQ(ReadBytes(log), std::string(99, 'h') + "\nnext\n");
    EXPECT_FALSE(std::filesystem::exists(log + ".1"));
}

}  // namespace
