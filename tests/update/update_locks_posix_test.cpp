// The update against settings and carrier files that another program holds locked (flock), with
// the profile routines the program uses. Linux: Kernel32 waits for its own locks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "decoder/decoder.h"
#include "profile/profile.h"
#include "tests/fakes/fakes.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace {

const std::string kCarrier = "[Driver]\r\nCode=K7,ver=203,opt=1\r\n";
const std::string kSettings = "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n";

using bx::test::ReadBytes;

// Another program's exclusive lock on `path`, for the life of the object.
class HeldLock {
  public:
    explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_;
};

class LockedFiles : public testing::Test {
  protected:
    LockedFiles() {
        bx::test::WriteBytes(carrier_, kCarrier);
        bx::test::WriteBytes(settings_, kSettings);
    }

    bx::Outcome Run(bx::Profile& profile) {
        bx::fakes::ScriptedDialog dialog(bx::fakes::ScriptedDialog::Choose(settings_.string()));
        bx::fakes::RecordingMsgBox msg_box;
        bx::fakes::RecordingLabel lab_ok;
        bx::fakes::RecordingLabel lab_err;
        bx::LibraryDecoder decoder(bx::test::TestDecoderPath("echo"));
        bx::UpdateOptions options;
        options.carrier_file = carrier_.string();
        return bx::RunUpdate(dialog, lab_ok, lab_err, {profile, decoder, msg_box}, options);
    }

    const bx::test::TempFolder temp_{"bxupdate-locks"};
    const fs::path root_ = temp_.path();
    const fs::path carrier_ = root_ / "CODE.INI";
    const fs::path settings_ = root_ / "DrvK7.ini";
};

// The first reading waits out the whole budget and reads without the lock; the second finds none
// left and reads at once, rather than waiting as long again.
TEST_F(LockedFiles, TheTwoReadingsOfTheCarrierShareOneBudget) {
    const HeldLock held(carrier_);
    bx::SystemProfile profile(std::chrono::milliseconds(200));
    const bx::Outcome outcome = Run(profile);
    EXPECT_TRUE(outcome.completed) << outcome.reason;
    EXPECT_EQ(profile.LockWaitsLeft().count(), 0);
    EXPECT_NE(ReadBytes(settings_).find("OPT=K7,ver=203,opt=1"), std::string::npos);
}

// The write spends from the same budget: once the carrier's readings have used it up, the write
// tries the lock once and fails, rather than wait for a holder that lets go a moment later.
TEST_F(LockedFiles, TheWriteSharesTheReadingsBudget) {
    const HeldLock carrier_held(carrier_);
    HeldLock settings_held(settings_);
    std::thread let_go([&settings_held] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        settings_held.Release();
    });
    bx::SystemProfile profile(std::chrono::milliseconds(200));
    const bx::Outcome outcome = Run(profile);
    let_go.join();
    EXPECT_FALSE(outcome.completed);
    EXPECT_NE(outcome.reason.find(settings_.string()), std::string::npos) << outcome.reason;
    EXPECT_TRUE(outcome.reason.ends_with(": another program holds it locked")) << outcome.reason;
    EXPECT_EQ(ReadBytes(settings_), kSettings);
}

// A settings file that stays locked fails the update with a reason that names it and says why.
TEST_F(LockedFiles, ALockedSettingsFileIsNamedInTheReason) {
    const HeldLock held(settings_);
    bx::SystemProfile profile;
    const bx::Outcome outcome = Run(profile);
    EXPECT_FALSE(outcome.completed);
    EXPECT_NE(outcome.reason.find(settings_.string()), std::string::npos) << outcome.reason;
    EXPECT_TRUE(outcome.reason.ends_with(": another program holds it locked")) << outcome.reason;
    EXPECT_EQ(ReadBytes(settings_), kSettings);
}

}  // namespace
