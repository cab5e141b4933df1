// SIGKILL during a put, at every moment of it, on either path: the file is afterwards byte for
// byte the old or the new text, at most one temporary file is left beside it, and the next put
// removes such a leftover, however new it is.
//
// The in-place cases change Code in [Driver], the file's last section, as the update does.
// Writing in place cannot be atomic. A kill while bytes are being written leaves new bytes up to
// some offset and old ones after it (a line cut in two); a kill after the file was made longer
// but before its new tail is written leaves the old text followed by zero bytes. So the routines
// must keep it to one short write: reserve the room without changing the size, and write only
// from the first byte that differs. With the change near the end that write is a few bytes in
// one page of the file, which a kill cannot split, and the file must be the old or the new one. (A
// put that makes the file shorter in place can still leave the old text's last bytes behind the new
// end when killed between writing and truncating; no case here does that.)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "platform/eintr_posix.h"

namespace faults {
namespace {

// Where the settings file is: a folder on the usual file system, one on an ext2 file system (whose
// fallocate cannot reserve room without making the file longer), or one where the interposed
// library makes fallocate behave as ext2's does.
enum class Medium { kFolder, kExt2, kWithoutKeepSize };

const char* NameOf(Medium medium) {
    switch (medium) {
        case Medium::kFolder:
            break;
        case Medium::kExt2:
            return ", on ext2";
        case Medium::kWithoutKeepSize:
            return ", fallocate as on ext2";
    }
    return "";
}

struct KillCase {
    const char* name;
    WritePath path;
    const char* old_code;  // nullptr: no file before the put
    const char* new_code;
    const char* new_opt = nullptr;  // OPT too, in the same put as Code
    Medium medium = Medium::kFolder;
};

std::string NameOfCase(const testing::TestParamInfo<KillCase>& info) { return info.param.name; }
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

Put CodePut(const Place& place, const KillCase& c) {
    Put put{"Driver", "Code", c.new_code, place.file(), {}};
    if (c.new_opt != nullptr) {
        put.more.emplace_back("OPT", c.new_opt);
    }
    return put;
}

// A series of runs, each checked as it ends, and its counts.
struct Tally {
    int runs = 0;
    int killed = 0;
    int damaged = 0;
    int left_behind = 0;  // runs that left a temporary file
    std::size_t most_left = 0;
    int aged = 0;          // leftovers dated back, then a put
    int aged_removed = 0;  // of those, removed by that put

    // Checks the folder after one run; `what` names the run.
    void Check(const Place& place, const std::optional<std::string>& old,
               const std::optional<std::string>& updated, const Put& put, Ended ended,
               const std::string& what) {
        ++runs;
        killed += ended == Ended::kKilled ? 1 : 0;
        EXPECT_NE(ended, Ended::kBroken) << what;
        const std::optional<std::string> now = ReadIfThere(place.file());
        if (now != old && now != updated) {
            ++damaged;
            ADD_FAILURE() << what << ": the file is neither the old nor the new one; against the "
                          << "old: " << Difference(now, old);
        }
        const std::vector<std::string> left = place.Leftovers();
        most_left = std::max(most_left, left.size());
        EXPECT_LE(left.size(), 1u) << what << ": temporary files left";
        if (left.empty()) {
            return;
        }
        ++left_behind;
        // A handful suffices to see that old leftovers go; the rest are removed here.
        if (aged < 5) {
            ++aged;
            place.AgeLeftovers();
            EXPECT_EQ(Wait(StartPut(put, place.writer())), Ended::kSucceeded);
            const std::vector<std::string> still = place.Leftovers();
            aged_removed += still.empty() ? 1 : 0;
            EXPECT_TRUE(still.empty())
                << what << ": the next put kept " << still.front() << ", dated an hour back";
        }
        place.RemoveLeftovers();
    }

    std::string Summary() const {
        return std::to_string(runs) + " runs, " + std::to_string(killed) +
               " killed during the put; files damaged: " + std::to_string(damaged) +
               "; runs that left a temporary file: " + std::to_string(left_behind) + " (at most " +
               std::to_string(most_left) + " at once); removed by the next put " +
               "once an hour old: " + std::to_string(aged_removed) + " of " + std::to_string(aged);
    }
};

// ---------------------------------------------------------------------------------------------
// Kills after delays spread evenly over a put's measured length, on a file of kKillFile bytes.

constexpr int kMostRuns = 3 * kKills;

// A put as a child that reports when it starts; gives the child once it has started.
pid_t StartTimed(const Put& put, const Place& place) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = StartPut(put, place.writer(), nullptr, ready[1]);
    close(ready[1]);
    if (child < 0) {
        close(ready[0]);
        return child;
    }
    char byte;
    bx::posix::RetryOnEintr([&] { return read(ready[0], &byte, 1); });
    close(ready[0]);
    return child;
}

class KillSpread : public testing::TestWithParam<KillCase> {};

TEST_P(KillSpread, KillsSpreadOverTheWholePut) {
    const KillCase& c = GetParam();
    Scratch scratch(256u << 20);
    std::string why_not;
    std::optional<Place> place = Place::Make(scratch.path(), c.path, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::optional<std::string> old = SettingsText(kKillFile, c.old_code);
    const Put put = CodePut(*place, c);
    const std::optional<std::string> updated = place->Learn(put, old);
    ASSERT_TRUE(updated);

    // The put's length, from its start to the child's end: the median of five, after one to warm
    // up.
    std::vector<double> lengths;
    for (int i = 0; i < 6; ++i) {
        place->Reset(old);
        const pid_t child = StartTimed(put, *place);
        ASSERT_GT(child, 0) << "no child process";
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Wait(child), Ended::kSucceeded);
        if (i > 0) {
            lengths.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(lengths.begin(), lengths.end());
    const double length = lengths[lengths.size() / 2];

    Tally tally;
    for (int run = 0; tally.killed < kKills && run < kMostRuns; ++run) {
        // Over the put and a fifth past its usual end, in an order that covers it evenly
        // wherever it stops.
        const double delay = length * 1.2 * std::fmod(0.5 + run * 0.6180339887498949, 1.0);
        place->Reset(old);
        const pid_t child = StartTimed(put, *place);
        ASSERT_GT(child, 0) << "no child process";  // kill(-1) would reach every process
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(child, SIGKILL);
        const Ended ended = Wait(child);
        tally.Check(*place, old, updated, put, ended,
                    "killed after " + std::to_string(delay * 1e3) + " ms");
    }
    EXPECT_GT(tally.killed, 0) << "no kill landed during a put";
    std::printf("kills spread over a put, %s, %zu KiB on %s, put %.1f ms: %s\n", NameOf(c.path),
                kKillFile / 1024, scratch.what().c_str(), length * 1e3, tally.Summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KillSpread,
    testing::Values(KillCase{"AtomicCodeGrows", WritePath::kAtomic, "K7-0001", "K7-0042-1234"},
                    KillCase{"InPlaceCodeGrows", WritePath::kInPlace, "K7-0001", "K7-0042-1234"}),
    NameOfCase);

// ---------------------------------------------------------------------------------------------
// A kill before each call that writes, flushes, grows or renames, through the interposed
// library: every step of the put, whatever its timing.

constexpr std::size_t kSmallFile = std::size_t{64} * 1024;

class KillAtEachCall : public testing::TestWithParam<KillCase> {};

TEST_P(KillAtEachCall, KilledBeforeEachCallOfAPut) {
    const KillCase& c = GetParam();
    TempDir dir;
    fs::path parent = dir.path();
    std::optional<Ext2Image> ext2;
    Lacking lacking;
    if (c.medium == Medium::kExt2) {
        parent = dir.path() / "ext2";
        ext2.emplace(parent, std::size_t{4} << 20);
        if (!ext2->mounted()) {
            GTEST_SKIP() << ext2->reason()
                         << "; the cases with fallocate as on ext2 cover it through the "
                            "interposed library";
        }
    } else if (c.medium == Medium::kWithoutKeepSize) {
        lacking = {"BX_FAULT_NO_KEEP_SIZE=1"};
    }
    std::string why_not;
    std::optional<Place> place = Place::Make(parent, c.path, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::optional<std::string> old =
        c.old_code ? std::optional(SettingsText(kSmallFile, c.old_code)) : std::nullopt;
    const Put put = CodePut(*place, c);
    const std::optional<std::string> updated = place->Learn(put, old);
    ASSERT_TRUE(updated);

    constexpr long kMostCalls = 500;
    Tally tally;
    long at = 1;
    for (; at <= kMostCalls; ++at) {
        place->Reset(old);
        const Traced traced = PutUnderFaults(put, place->writer(), at, "KILL", lacking);
        const Call* killed_at = traced.Acted();
        if (killed_at == nullptr) {
            EXPECT_EQ(traced.ended, Ended::kSucceeded) << "the put without a kill";
            EXPECT_EQ(Difference(ReadIfThere(place->file()), updated), "") << "the put without a kill";
            break;
        }
        EXPECT_EQ(traced.ended, Ended::kKilled);
        tally.Check(*place, old, updated, put, traced.ended,
                    "killed before call " + std::to_string(at) + " (" + killed_at->name + ")");
    }
    EXPECT_LT(at, kMostCalls) << "the put never got past its kills";
    EXPECT_GT(at, 1) << "the interposed library saw no call: the routines write some other way";
    std::printf("kills before each call, %s%s, %s: %s\n", NameOf(c.path), NameOf(c.medium), c.name,
                tally.Summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KillAtEachCall,
    testing::Values(KillCase{"AtomicCodeGrows", WritePath::kAtomic, "K7-0001", "K7-0042-1234"},
                    KillCase{"AtomicCodeShrinks", WritePath::kAtomic, "K7-0042-1234", "K7-0001"},
                    KillCase{"AtomicNewFile", WritePath::kAtomic, nullptr, "K7-0042-1234"},
                    KillCase{"InPlaceCodeSameLength", WritePath::kInPlace, "K7-0001", "K7-0002"},
                    KillCase{"InPlaceCodeGrows", WritePath::kInPlace, "K7-0001", "K7-0042-1234"},
                    KillCase{"AtomicCodeAndOpt", WritePath::kAtomic, "K7-0001", "K7-0042-1234",
                             "K7,ver=203,opt=ABCDEFGH"},
                    KillCase{"AtomicNewFileCodeAndOpt", WritePath::kAtomic, nullptr, "K7-0042-1234",
                             "K7,ver=203,opt=ABCDEFGH"},
                    KillCase{"InPlaceCodeAndOpt", WritePath::kInPlace, "K7-0001", "K7-0042-1234",
                             "K7,ver=203,opt=ABCDEFGH"},
                    KillCase{"InPlaceCodeGrowsOnExt2", WritePath::kInPlace, "K7-0001",
                             "K7-0042-1234", nullptr, Medium::kExt2},
                    KillCase{"InPlaceCodeGrowsWithoutKeepSize", WritePath::kInPlace, "K7-0001",
                             "K7-0042-1234", nullptr, Medium::kWithoutKeepSize},
                    KillCase{"AtomicCodeGrowsOnExt2", WritePath::kAtomic, "K7-0001", "K7-0042-1234",
                             nullptr, Medium::kExt2}),
    NameOfCase);

// ---------------------------------------------------------------------------------------------
// Puts killed once their temporary file is written whole, one after another on a small disk:
// each later put removes the temporary of the one before, whose writer is gone, however new it
// is, so that killed puts cannot fill the disk and make every put fail.

TEST(KilledPuts, LeaveNoTemporariesThatFillTheDisk) {
    TempDir dir;
    const fs::path root = dir.path() / "disk";
    constexpr std::size_t kDisk = std::size_t{8} << 20;
    constexpr std::size_t kFile = (std::size_t{1} << 20) - 100;
    PrivateTmpfs disk(root, kDisk);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.reason();
    }
    std::string why_not;
    std::optional<Place> place = Place::Make(root, WritePath::kAtomic, why_not);
    ASSERT_TRUE(place) << why_not;
    const std::string old = SettingsText(kFile, "K7-0001");
    const Put put{"Driver", "Code", "K7-0042-1234", place->file(), {}};
    const std::optional<std::string> updated = place->Learn(put, old);
    ASSERT_TRUE(updated);

    // The rename's number among the calls that the interposed library counts.
    place->Reset(old);
    const Traced plain = PutUnderFaults(put, place->writer(), 0, "KILL");
    ASSERT_EQ(plain.ended, Ended::kSucceeded);
    long rename_at = 0;
    for (const Call& call : plain.calls) {
        if (call.name.starts_with("rename")) {
            rename_at = call.number;
        }
    }
    ASSERT_GT(rename_at, 0) << "the put renamed nothing";

    constexpr int kRuns = 12;  // more temporaries than the disk holds beside the file
    int killed = 0;
    int failed = 0;
    std::size_t most_left = 0;
    for (int run = 0; run < kRuns; ++run) {
        place->Reset(old);
        const Traced traced = PutUnderFaults(put, place->writer(), rename_at, "KILL");
        killed += traced.ended == Ended::kKilled ? 1 : 0;
        failed += traced.ended == Ended::kFailed ? 1 : 0;
        EXPECT_EQ(Difference(ReadIfThere(place->file()), old), "") << "run " << run;
        most_left = std::max(most_left, place->Leftovers().size());
    }
    EXPECT_EQ(killed, kRuns) << "a put failed before its rename: " << failed << " of " << kRuns;
    EXPECT_LE(most_left, 1u);
    EXPECT_EQ(Wait(StartPut(put, place->writer())), Ended::kSucceeded);
    EXPECT_EQ(Difference(ReadIfThere(place->file()), updated), "");
    EXPECT_TRUE(place->Leftovers().empty());
    std::printf(
        "puts killed before their rename, %zu KiB file on a %zu MiB disk: %d of %d killed there, "
        "%d failed before it; temporary files at most %zu at once, none after the next put\n",
        kFile / 1024, kDisk >> 20, killed, kRuns, failed, most_left);
}

}  // namespace
}  // namespace faults
