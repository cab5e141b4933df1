// A file system without flock (ENOLCK, EOPNOTSUPP, as some network file systems give it), made so
// by the interposed library: a put takes the lock file "." + name + ".bxupdate-lock" beside the
// settings file instead. A lock file whose writer may still be at work makes a put give up and a
// get read anyway; where no lock file can be made, the put fails. (Kills and writers at the same
// moment without flock are rows of the write contract's table, contract.py.)
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>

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
        h.putter = StartPut(put, h.place->writer(), kWithoutFlock);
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
    EXPECT_EQ(Wait(StartPut(put, place->writer(), kWithoutFlock)), Ended::kFailed);
    EXPECT_EQ(Difference(ReadIfThere(place->file()), old), "");
    EXPECT_TRUE(place->Leftovers().empty());
    EXPECT_EQ(GetUnderFaults("Driver", "Code", place->file(), kWithoutFlock), "K7-0001");
}

}  // namespace
}  // namespace faults
