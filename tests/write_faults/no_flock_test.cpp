// A file system without flock (ENOLCK, EOPNOTSUPP, as some network file systems give it), made so
// by the interposed library: a put takes the lock file "." + name + ".bxupdate-lock" beside the
// settings file instead. A killed put's lock file is removed by the next put on this machine; one
// whose writer may still be at work makes a put give up and a get read anyway; where no lock file
// can be made, the put fails. (Writers at the same moment: concurrent_writers_test.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace faults {
namespace {

const Lacking kWithoutFlock{"BX_FAULT_FLOCK=ENOLCK"};

fs::path LockFileOf(const Place& place) {
    return place.folder() / ("." + place.file().filename().string() + ".bxupdate-lock");
}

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

struct KilledCase {
    const char* name;
    const char* old_code;  // nullptr: no file before the put
};

std::string NameOfCase(const testing::TestParamInfo<KilledCase>& info) { return info.param.name; }
void PrintTo(const KilledCase& c, std::ostream* out) { *out << c.name; }

class KilledWithoutFlock : public testing::TestWithParam<KilledCase> {};

// A kill before each call of a put: the file is the old or the new one, and the next put gets
// the lock whatever the kill left (a lock file, a temporary), and leaves nothing behind.
TEST_P(KilledWithoutFlock, TheNextPutRemovesWhatAKillLeft) {
    const KilledCase& c = GetParam();
    TempDir dir;
    std::string why_not;
    std::optional<Place> place = Place::Make(dir.path(), WritePath::kAtomic, why_not);
    ASSERT_TRUE(place) << why_not;
    const std::optional<std::string> old =
        c.old_code ? std::optional(SettingsText(std::size_t{64} << 10, c.old_code)) : std::nullopt;
    const Put put{"Driver", "Code", "K7-0042-1234", place->file(), {}};
    const std::optional<std::string> updated = place->Learn(put, old);
    ASSERT_TRUE(updated);

    int kills = 0;
    int lock_files_left = 0;
    int empty_lock_files = 0;
    int damaged = 0;
    long at = 1;
    for (; at <= 500; ++at) {
        place->Reset(old);
        const Traced traced = PutUnderFaults(put, place->writer(), at, "KILL", kWithoutFlock);
        const Call* killed_at = traced.Acted();
        if (killed_at == nullptr) {
            EXPECT_EQ(traced.ended, Ended::kSucceeded) << "the put without a kill";
            break;
        }
        ++kills;
        const std::string what =
            "killed before call " + std::to_string(at) + " (" + killed_at->name + ")";
        const std::optional<std::string> now = ReadIfThere(place->file());
        if (now != old && now != updated) {
            ++damaged;
            ADD_FAILURE() << what << ": " << Difference(now, old);
        }
        if (const std::optional<std::string> lock = ReadIfThere(LockFileOf(*place))) {
            ++lock_files_left;
            if (lock->empty()) {
                // Killed between making the lock file and naming itself in it: it counts as left
                // behind once a few seconds old.
                ++empty_lock_files;
                place->AgeLeftovers();
            }
        }
        EXPECT_EQ(Wait(StartPut(put, place->writer(), nullptr, -1, kWithoutFlock)),
                  Ended::kSucceeded)
            << what << ": the next put";
        EXPECT_EQ(Difference(ReadIfThere(place->file()), updated), "") << what << ": the next put";
        EXPECT_TRUE(place->Leftovers().empty())
            << what << ": the next put left " << place->Leftovers().front();
        place->RemoveLeftovers();
    }
    EXPECT_GT(kills, 0);
    std::printf(
        "kills before each call without flock, %s: %d kills; files damaged: %d; lock files left "
        "by the kill: %d (%d empty, dated back); the next put succeeded and left nothing\n",
        c.name, kills, damaged, lock_files_left, empty_lock_files);
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledWithoutFlock,
                         testing::Values(KilledCase{"FileExists", "K7-0001"},
                                         KilledCase{"NewFile", nullptr}),
                         NameOfCase);

// A lock file whose writer may still be at work (a process of this machine that lives, or any of
// another machine): the put waits a few seconds, then fails and changes nothing; a get waits as
// long and then reads. Both holders at once, each on a file of its own.
TEST(WithoutFlock, ALockFileOfAWriterAtWorkIsRespected) {
    TempDir dir;
    struct Holder {
        const char* what;
        std::string names;
        std::optional<Place> place;
        pid_t putter = -1;
        std::future<std::optional<std::string>> read;
    };
    Holder holders[] = {
        {"a process of this machine that lives",
         std::to_string(getpid()) + " " + ThisMachine(),
         std::nullopt,
         -1,
         {}},
        {"a process of another machine",
         "1 0123456789abcdef0123456789abcdef -",
         std::nullopt,
         -1,
         {}},
    };
    const std::string old = SettingsText(4096, "K7-0001");
    int n = 0;
    for (Holder& h : holders) {
        const fs::path parent = dir.path() / std::to_string(n++);
        fs::create_directory(parent);
        chmod(parent.c_str(), 0755);
        std::string why_not;
        h.place = Place::Make(parent, WritePath::kAtomic, why_not);
        ASSERT_TRUE(h.place) << why_not;
        h.place->Reset(old);
        std::ofstream(LockFileOf(*h.place)) << h.names << "\n";
    }
    for (Holder& h : holders) {
        const Put put{"Driver", "Code", "K7-0042-1234", h.place->file(), {}};
        h.putter = StartPut(put, h.place->writer(), nullptr, -1, kWithoutFlock);
        h.read = std::async(std::launch::async, [file = h.place->file()] {
            return GetUnderFaults("Driver", "Code", file, kWithoutFlock);
        });
    }
    for (Holder& h : holders) {
        SCOPED_TRACE(h.what);
        EXPECT_EQ(Wait(h.putter), Ended::kFailed);
        EXPECT_EQ(h.read.get(), "K7-0001");
        EXPECT_EQ(Difference(ReadIfThere(h.place->file()), old), "");
        EXPECT_EQ(ReadIfThere(LockFileOf(*h.place)), h.names + "\n");
    }
}

// Written in place (a folder that the writer may not write), no lock file can be made either: the
// put fails and changes nothing, rather than write unlocked.
TEST(WithoutFlock, InPlaceThePutFailsRatherThanWriteUnlocked) {
    TempDir dir;
    std::string why_not;
    std::optional<Place> place = Place::Make(dir.path(), WritePath::kInPlace, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::string old = SettingsText(4096, "K7-0001");
    place->Reset(old);
    const Put put{"Driver", "Code", "K7-0042-1234", place->file(), {}};
    EXPECT_EQ(Wait(StartPut(put, place->writer(), nullptr, -1, kWithoutFlock)), Ended::kFailed);
    EXPECT_EQ(Difference(ReadIfThere(place->file()), old), "");
    EXPECT_TRUE(place->Leftovers().empty());
    EXPECT_EQ(GetUnderFaults("Driver", "Code", place->file(), kWithoutFlock), "K7-0001");
}

}  // namespace
}  // namespace faults
