// The lock file that stands in for flock on a file system without it, taken by writers at the
// same moment while a lock file left behind by a killed writer is in the way: every writer that
// finds it removes it, and one of them gets the lock. No two writers may hold the lock at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd_posix.h"
#include "profile/file_posix.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using bx::posix::Clock;
using bx::posix::LockFile;

constexpr const char* kSettings = "DrvK7.ini";
constexpr const char* kLockFile = ".DrvK7.ini.bxupdate-lock";

// This machine and boot as a lock file names them after the process id.
std::string ThisMachine() {
    std::string machine;
    std::ifstream("/etc/machine-id") >> machine;
    if (machine.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        machine = std::string("host:") + host;
    }
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
    return machine + " " + (boot.empty() ? "-" : boot);
}

// Round after round, a lock file of a writer that is gone (a process id that none has) is put in
// the way, and eight writers, released together, each take the lock, hold it a moment and let it
// go. Each counts the takes while another writer held the lock; nothing may be left in the
// folder at the end of a round.
TEST(LockFile, WritersThatSweepALeftBehindLockFileNeverHoldItTogether) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 1000;
    const bx::test::TempFolder folder("bxupdate-lock-file");
    const bx::Fd dir(open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.ok());
    const std::string gone = "2147483646 " + ThisMachine() + "\n";

    std::atomic<int> holding{0};
    std::atomic<int> together{0};   // takes while another writer held the lock
    std::atomic<int> not_taken{0};  // takes that failed
    std::barrier start(kWriters + 1);
    std::barrier done(kWriters + 1);
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                LockFile lock;
                if (lock.Take(dir.get(), kSettings, Clock::now() + std::chrono::seconds(20))) {
                    if (holding.fetch_add(1) != 0) {
                        ++together;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    holding.fetch_sub(1);
                    lock.Release();
                } else {
                    ++not_taken;
                }
                done.arrive_and_wait();
            }
        });
    }
    int left = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::ofstream(folder / kLockFile) << gone;
        start.arrive_and_wait();
        done.arrive_and_wait();
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
            ++left;
            ADD_FAILURE() << "round " << round << " left " << entry.path().filename();
            fs::remove(entry.path());
        }
    }
    for (std::thread& t : writers) {
        t.join();
    }
    std::printf(
        "%d rounds of %d writers against a lock file left behind: %d takes while another "
        "writer held the lock, %d takes failed, %d files left\n",
        kRounds, kWriters, together.load(), not_taken.load(), left);
    EXPECT_EQ(together.load(), 0);
    EXPECT_EQ(not_taken.load(), 0);
}

// A writer killed while it removed a lock file left behind leaves its claim to the removal: the
// next writer passes over it and takes the lock, and leaves neither behind. A claim of a writer
// that lives is waited for, and the lock file stays.
TEST(LockFile, AClaimOfAKilledSweeperIsPassedOverAndOneOfALiveOneWaitedFor) {
    struct Case {
        const char* what;
        std::string claimant;
        bool taken;
    };
    const Case cases[] = {
        {"killed", "2147483646 " + ThisMachine(), true},
        {"alive", std::to_string(getpid()) + " " + ThisMachine(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bx::test::TempFolder folder("bxupdate-lock-file");
        const bx::Fd dir(open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.ok());
        const std::string gone = "2147483646 " + ThisMachine() + "\n";
        std::ofstream(folder / kLockFile) << gone;
        struct stat st {};
        ASSERT_EQ(stat((folder / kLockFile).c_str(), &st), 0);
        const std::string claim = std::string(kLockFile) + "-" + std::to_string(st.st_ino) + ".0";
        std::ofstream(folder / claim) << c.claimant << "\n";

        LockFile lock;
        EXPECT_EQ(lock.Take(dir.get(), kSettings, Clock::now() + std::chrono::milliseconds(300)),
                  c.taken);
        lock.Release();
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        const std::vector<std::string> stays =
            c.taken ? std::vector<std::string>{} : std::vector<std::string>{kLockFile, claim};
        EXPECT_EQ(left, stays);
    }
}

}  // namespace
