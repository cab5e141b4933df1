// Writers at the same moment: two or eight processes put different keys into one settings file,
// released together, round after round. No key may be lost, every put that returned nonzero is
// in the file, one that returned 0 is not, and the file holds nothing else. A put waits a few
// seconds for the others; on small files they all take far less, so each put must succeed. On
// large ones, eight in a row on a busy machine may take longer, and a put may give up (0). On a
// file system without flock (as the interposed library makes one) they wait on the lock file.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace faults {
namespace {

struct CrowdCase {
    const char* name;
    WritePath path;
    std::size_t size;  // of the settings file before each round; 0: no file yet
    int writers;
    int rounds;
    bool all_succeed;  // every put must return nonzero
    // A file system without flock, as the interposed library makes it (ENOLCK, EOPNOTSUPP): the
    // writers take the lock file instead.
    const char* flock_error = nullptr;
};

std::string NameOfCase(const testing::TestParamInfo<CrowdCase>& info) { return info.param.name; }
void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class ConcurrentWriters : public testing::TestWithParam<CrowdCase> {};

TEST_P(ConcurrentWriters, NoKeyLost) {
    const CrowdCase& c = GetParam();
    Scratch scratch(256u << 20);
    std::string why_not;
    std::optional<Place> place = Place::Make(scratch.path(), c.path, why_not);
    if (!place) {
        GTEST_SKIP() << why_not;
    }
    const std::optional<std::string> old =
        c.size > 0 ? std::optional(SettingsText(c.size, "K7-0001")) : std::nullopt;
    const std::string base = old.value_or("[Driver]\r\n");
    ASSERT_TRUE(place->Learn({"Driver", "Code", "K7-0002", place->file(), {}}, old));

    Lacking lacking;
    if (c.flock_error != nullptr) {
        lacking.push_back(std::string("BX_FAULT_FLOCK=") + c.flock_error);
    }
    int rounds_losing = 0;
    int rounds_damaged = 0;
    int failed_puts = 0;
    for (int round = 0; round < c.rounds; ++round) {
        place->Reset(old);
        std::vector<Put> puts;
        std::vector<pid_t> children;
        {
            Gate gate;
            for (int i = 0; i < c.writers; ++i) {
                // Values of different lengths: each writer's file has a size of its own.
                puts.push_back({"Driver",
                                "Writer" + std::to_string(i),
                                "round-" + std::to_string(round) + "-writer-" + std::to_string(i) +
                                    std::string(static_cast<std::size_t>(5 * i), '+'),
                                place->file(),
                                {}});
                children.push_back(StartPut(puts.back(), place->writer(), &gate, -1, lacking));
            }
            gate.Open();
        }
        std::string expected = base;
        for (int i = 0; i < c.writers; ++i) {
            const Ended ended = Wait(children[static_cast<std::size_t>(i)]);
            const Put& put = puts[static_cast<std::size_t>(i)];
            EXPECT_NE(ended, Ended::kBroken) << "round " << round << ", " << put.key;
            if (c.all_succeed) {
                EXPECT_EQ(ended, Ended::kSucceeded) << "round " << round << ", " << put.key;
            }
            if (ended == Ended::kSucceeded) {
                expected += put.key + "=" + put.value + "\r\n";
            } else {
                ++failed_puts;
            }
        }
        const std::vector<std::string> want = LinesOf(expected);
        const std::vector<std::string> got = LinesOf(ReadIfThere(place->file()).value_or(""));
        std::vector<std::string> lost;
        std::vector<std::string> stray;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(lost));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                            std::back_inserter(stray));
        rounds_losing += lost.empty() ? 0 : 1;
        rounds_damaged += stray.empty() ? 0 : 1;
        EXPECT_TRUE(lost.empty()) << "round " << round << ": lost " << lost.front();
        EXPECT_TRUE(stray.empty())
            << "round " << round << ": the file holds " << stray.front().substr(0, 80) << " ("
            << stray.front().size() << " bytes)";
        EXPECT_TRUE(place->Leftovers().empty())
            << "round " << round << ": left " << place->Leftovers().front();
        place->RemoveLeftovers();
    }
    std::printf(
        "concurrent writers, %s%s%s, %d at once, %s, %d rounds: rounds with keys lost: %d, "
        "files damaged: %d, puts that returned 0: %d\n",
        NameOf(c.path), c.flock_error != nullptr ? ", flock failing with " : "",
        c.flock_error != nullptr ? c.flock_error : "", c.writers,
        c.size == 0 ? "no file before" : (std::to_string(c.size / 1024) + " KiB").c_str(), c.rounds,
        rounds_losing, rounds_damaged, failed_puts);
}

constexpr std::size_t kSmall = 1024;

INSTANTIATE_TEST_SUITE_P(
    Paths, ConcurrentWriters,
    testing::Values(
        CrowdCase{"TwoMakeTheFile", WritePath::kAtomic, 0, 2, 100, true},
        CrowdCase{"EightMakeTheFile", WritePath::kAtomic, 0, 8, 30, true},
        CrowdCase{"TwoAtomicSmall", WritePath::kAtomic, kSmall, 2, 100, true},
        CrowdCase{"EightAtomicSmall", WritePath::kAtomic, kSmall, 8, 30, true},
        CrowdCase{"TwoInPlaceSmall", WritePath::kInPlace, kSmall, 2, 100, true},
        CrowdCase{"EightInPlaceSmall", WritePath::kInPlace, kSmall, 8, 30, true},
        CrowdCase{"TwoAtomicLarge", WritePath::kAtomic, kLargeFile, 2, 6, false},
        CrowdCase{"EightAtomicLarge", WritePath::kAtomic, kLargeFile, 8, 3, false},
        CrowdCase{"TwoInPlaceLarge", WritePath::kInPlace, kLargeFile, 2, 6, false},
        CrowdCase{"EightInPlaceLarge", WritePath::kInPlace, kLargeFile, 8, 3, false},
        CrowdCase{"TwoMakeTheFileWithoutFlock", WritePath::kAtomic, 0, 2, 100, true, "ENOLCK"},
        CrowdCase{"EightMakeTheFileWithoutFlock", WritePath::kAtomic, 0, 8, 30, true, "EOPNOTSUPP"},
        CrowdCase{"TwoAtomicSmallWithoutFlock", WritePath::kAtomic, kSmall, 2, 100, true,
                  "EOPNOTSUPP"},
        CrowdCase{"EightAtomicSmallWithoutFlock", WritePath::kAtomic, kSmall, 8, 30, true,
                  "ENOLCK"}),
    NameOfCase);

}  // namespace
}  // namespace faults
