// The log of runs on Windows: where it goes, and a whole run logged. Needs GoogleTest, <windows.h>
// and bxupdate_platform.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/run_log.h"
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

}  // namespace
