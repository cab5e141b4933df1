// A full disk, and disk calls that fail, during a put on either path: the put returns 0 and the
// file is as it was, or it returns nonzero and the file is as the put makes it; nothing else, and
// no temporary file stays behind.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace faults {
namespace {

constexpr std::size_t kPage = 4096;
// An old file that ends just short of a page boundary, and a put whose longer Code takes it over:
// written in place the file needs one page more, as a new copy four pages.
constexpr std::size_t kOldSize = 3 * kPage - 10;
constexpr const char* kNewCode = "K7-0042-1234-5678-9012-3456-7";

struct DiskCase {
    const char* name;
    WritePath path;
    bool file_exists;
    bool with_opt = false;  // OPT too, in the same put as Code
    bool on_ext2 = false;   // a file system that cannot reserve room without growing the file
};

std::string NameOfCase(const testing::TestParamInfo<DiskCase>& info) { return info.param.name; }
void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

// The update's put: Code, or Code and OPT as one.
Put CodePut(const Place& place, const DiskCase& c) {
    Put put{"Driver", "Code", kNewCode, place.file(), {}};
    if (c.with_opt) {
        put.more.emplace_back("OPT", "K7,ver=203,opt=ABCDEFGH");
    }
    return put;
}

std::optional<std::string> OldText(bool file_exists) {
    if (!file_exists) {
        return std::nullopt;
    }
    return SettingsText(kOldSize, "K7-0001");
}

// Checks one put's end against the rule; true when the file is the old or the new one.
bool ExpectWhole(Ended ended, const Place& place, const std::optional<std::string>& old,
                 const std::optional<std::string>& updated, const std::string& what) {
    const std::optional<std::string> now = ReadIfThere(place.file());
    const bool whole = now == old || now == updated;
    if (ended == Ended::kFailed) {
        EXPECT_TRUE(now == old) << what << ": the put returned 0 but changed the file: "
                                << Difference(now, old);
    } else {
        EXPECT_EQ(ended, Ended::kSucceeded) << what << ": the put " << NameOf(ended);
        EXPECT_TRUE(now == updated)
            << what << ": the put returned nonzero, but the file is " << Difference(now, updated);
    }
    EXPECT_TRUE(place.Leftovers().empty())
        << what << ": left " << place.Leftovers().front() << " behind";
    return whole;
}

// ---------------------------------------------------------------------------------------------
// A real full disk: a small tmpfs, filled up to a few free pages.

// Fills the tmpfs that holds `filler` until `free_pages` pages are left free; gives the free
// pages the file system then reports.
unsigned long LeaveFree(const fs::path& filler, std::size_t free_pages) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << filler;
    static const std::string chunk(std::size_t{64} * 1024, 'f');
    off_t size = 0;
    // Smaller writes once a large one no longer fits: ext2 refuses a write whole where it lacks
    // a block for its map.
    for (std::size_t piece = chunk.size(); piece > 0; piece /= 4) {
        for (;;) {
            const ssize_t n = write(fd, chunk.data(), piece);
            if (n <= 0) {
                EXPECT_EQ(errno, ENOSPC);
                break;
            }
            size += n;
        }
    }
    const off_t keep = size - static_cast<off_t>(free_pages * kPage);
    EXPECT_EQ(ftruncate(fd, keep > 0 ? keep : 0), 0);
    close(fd);
    struct statvfs st {};
    EXPECT_EQ(statvfs(filler.parent_path().c_str(), &st), 0);
    return st.f_bavail * st.f_frsize / kPage;
}

class FullDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, OnASmallTmpfsThePutFailsWholeOrSucceedsWhole) {
    const DiskCase& c = GetParam();
    TempDir dir;
    const fs::path root = dir.path() / "disk";
    std::optional<PrivateTmpfs> tmpfs;
    std::optional<Ext2Image> ext2;
    if (c.on_ext2) {
        ext2.emplace(root, 256 * kPage);
        if (!ext2->mounted()) {
            GTEST_SKIP() << ext2->reason();
        }
    } else {
        tmpfs.emplace(root, 64 * kPage);
        if (!tmpfs->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs->reason()
                         << "; FailedCall.* covers the full disk through the interposed library";
        }
    }
    std::string why_not;
    std::optional<Place> place = Place::Make(root, c.path, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::optional<std::string> old = OldText(c.file_exists);
    const std::optional<std::string> updated = place->Learn(CodePut(*place, c), old);
    ASSERT_TRUE(updated);

    const fs::path filler = root / "filler";
    std::string outcomes;
    int damaged = 0;
    constexpr std::size_t kMostFree = 6;  // enough for every case
    for (std::size_t free_pages = 0; free_pages <= kMostFree; ++free_pages) {
        (void)!truncate(filler.c_str(), 0);  // not there yet at the first round
        place->Reset(old);
        const unsigned long reported = LeaveFree(filler, free_pages);
        const Ended ended = Wait(StartPut(CodePut(*place, c), place->writer()));
        fs::remove(filler);
        const std::string what = std::to_string(reported) + " pages free";
        damaged += ExpectWhole(ended, *place, old, updated, what) ? 0 : 1;
        if (free_pages == 0) {
            EXPECT_EQ(ended, Ended::kFailed) << "a put on a full disk must fail";
        }
        if (free_pages == kMostFree) {
            EXPECT_EQ(ended, Ended::kSucceeded) << what << " are enough";
        }
        outcomes += ended == Ended::kSucceeded ? " ok" : ended == Ended::kFailed ? " 0" : " ?";
        place->RemoveLeftovers();
    }
    std::printf("full disk, %s%s%s%s: free pages 0..%zu gave%s; files damaged: %d\n",
                NameOf(c.path), c.file_exists ? "" : ", new file",
                c.with_opt ? ", Code and OPT" : "", c.on_ext2 ? ", ext2" : "", kMostFree,
                outcomes.c_str(), damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FullDisk,
    testing::Values(DiskCase{"AtomicFileGrows", WritePath::kAtomic, true},
                    DiskCase{"InPlaceFileGrows", WritePath::kInPlace, true},
                    DiskCase{"AtomicNewFile", WritePath::kAtomic, false},
                    DiskCase{"AtomicCodeAndOpt", WritePath::kAtomic, true, true},
                    DiskCase{"InPlaceCodeAndOpt", WritePath::kInPlace, true, true},
                    DiskCase{"AtomicNewFileCodeAndOpt", WritePath::kAtomic, false, true},
                    DiskCase{"InPlaceFileGrowsOnExt2", WritePath::kInPlace, true, false, true},
                    DiskCase{"AtomicFileGrowsOnExt2", WritePath::kAtomic, true, false, true}),
    NameOfCase);

// ---------------------------------------------------------------------------------------------
// Each call that writes, flushes, grows or renames, failed in turn through the interposed
// library. A call that fails before the new file is in place must end in 0 with the old file.
// After a rename has put the new file in place (only the folder's flush is left), the change
// cannot be undone: the file must be the new one, and either return is taken.

struct FailedCallCase {
    DiskCase where;
    const char* error;
};

std::string NameOfFailedCall(const testing::TestParamInfo<FailedCallCase>& info) {
    return std::string(info.param.where.name) + info.param.error;
}

void PrintTo(const FailedCallCase& c, std::ostream* out) { *out << c.where.name << c.error; }

class FailedCall : public testing::TestWithParam<FailedCallCase> {};

TEST_P(FailedCall, EachCallOfAPutFailedInTurn) {
    const FailedCallCase& c = GetParam();
    TempDir dir;
    std::string why_not;
    std::optional<Place> place = Place::Make(dir.path(), c.where.path, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::optional<std::string> old = OldText(c.where.file_exists);
    const std::optional<std::string> updated = place->Learn(CodePut(*place, c.where), old);
    ASSERT_TRUE(updated);

    constexpr long kMostCalls = 500;
    std::string failed_calls;
    int damaged = 0;
    int after_commit = 0;
    long at = 1;
    for (; at <= kMostCalls; ++at) {
        place->Reset(old);
        const Traced traced =
            PutUnderFaults(CodePut(*place, c.where), place->writer(), at, c.error);
        const Call* failed = traced.Acted();
        if (failed == nullptr) {
            EXPECT_EQ(traced.ended, Ended::kSucceeded) << "the put without a fault";
            EXPECT_EQ(Difference(ReadIfThere(place->file()), updated), "")
                << "the put without a fault";
            break;
        }
        failed_calls += " " + failed->name;
        const std::string what = "call " + std::to_string(at) + " (" + failed->name + ") failed";
        if (traced.Committed(place->file())) {
            ++after_commit;
            // The folder's flush: the new text is in place, but the put may not say it is on disk.
            EXPECT_EQ(traced.ended, Ended::kFailed) << what << " after the rename";
            EXPECT_EQ(Difference(ReadIfThere(place->file()), updated), "")
                << what << " after the rename";
            EXPECT_TRUE(place->Leftovers().empty()) << what;
        } else {
            EXPECT_EQ(traced.ended, Ended::kFailed) << what;
            damaged += ExpectWhole(traced.ended, *place, old, updated, what) ? 0 : 1;
        }
        place->RemoveLeftovers();
    }
    EXPECT_LT(at, kMostCalls) << "the put never got past its faults";
    EXPECT_GT(at, 1) << "the interposed library saw no call: the routines write some other way";
    std::printf(
        "failed calls, %s%s%s, %s: %ld calls failed in turn (%s ); after the rename: %d; "
        "files damaged: %d\n",
        NameOf(c.where.path), c.where.file_exists ? "" : ", new file",
        c.where.with_opt ? ", Code and OPT" : "", c.error, at - 1, failed_calls.c_str(),
        after_commit, damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedCall,
    testing::Values(FailedCallCase{{"Atomic", WritePath::kAtomic, true}, "ENOSPC"},
                    FailedCallCase{{"Atomic", WritePath::kAtomic, true}, "EIO"},
                    FailedCallCase{{"AtomicNewFile", WritePath::kAtomic, false}, "ENOSPC"},
                    FailedCallCase{{"InPlace", WritePath::kInPlace, true}, "ENOSPC"},
                    FailedCallCase{{"InPlace", WritePath::kInPlace, true}, "EIO"},
                    FailedCallCase{{"AtomicCodeAndOpt", WritePath::kAtomic, true, true}, "ENOSPC"},
                    FailedCallCase{{"AtomicCodeAndOpt", WritePath::kAtomic, true, true}, "EIO"},
                    FailedCallCase{{"InPlaceCodeAndOpt", WritePath::kInPlace, true, true},
                                   "ENOSPC"},
                    FailedCallCase{{"InPlaceCodeAndOpt", WritePath::kInPlace, true, true}, "EIO"}),
    NameOfFailedCall);

}  // namespace
}  // namespace faults
