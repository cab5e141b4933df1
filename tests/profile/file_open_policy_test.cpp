// The opens that both file layers share (profile/file_open_policy.h), over a name in memory whose
// file is renamed over, held locked or missing where a case says: what a get or a put ends up
// with, and that no file is held open while it waits.
#include "profile/file_open_policy.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace bx {
namespace {

constexpr unsigned long kTimedOut = 11;  // the error of a lock not had in time
constexpr unsigned long kDenied = 13;    // a file nobody may write
constexpr unsigned long kRefused = 22;   // the failing call's own error

// A name in memory. `files` says what the name holds at each open, one character a try (the last
// one stays): a letter is a file with that text, '-' nothing, 'p' a FIFO. The creators' lock
// looks at the next try's: a letter there is a file another writer made meanwhile.
struct Script {
    const char* files = "A";
    int renamed = 0;          // opens after which another writer renames a new file over the name
    int busy = 0;             // tries that find the lock held by another; -1: never free
    bool lock_fails = false;  // no lock to be had (POSIX: its wait spent; or none supported)
    bool read_only = false;
    bool check_fails = false;  // the name's check refuses (a link that may not be followed)
    int budget = 3;            // the pauses the budget has time for
    bool checking = false;     // a put's check, which reads and removes nothing
};

class MemoryName final : public FileOpener {
  public:
    explicit MemoryName(const Script& script) : script_(script), budget_(script.budget) {}

    // What the open ended with, and what it did on the way.
    std::string read;  // the text read
    char open = 0;     // the file open now, 0 for none
    bool creators_held = false;
    bool locked = false;  // the open file's lock is held
    int opens = 0, locks = 0, sweeps = 0, pauses = 0;
    int held_while_waiting = 0;  // pauses made with a file open
    unsigned long error = 0;

    Found Open() override {
        const char now = At(opens++);
        if (now == '-') {
            return Found::kMissing;
        }
        if (now == 'p') {
            return Fail(Found::kNotRegular);
        }
        open = now;
        return Found::kFile;
    }
    Locking Lock() override {
        ++locks;
        if (script_.lock_fails) {
            return Fail(Locking::kFailed);
        }
        if (script_.busy < 0 || locks <= script_.busy) {
            error = kTimedOut;
            return Locking::kBusy;
        }
        locked = true;
        return Locking::kHeld;
    }
    bool Stat() override { return open != 0; }
    bool Writable() override {
        if (script_.read_only) {
            error = kDenied;
            return false;
        }
        return true;
    }
    NameCheck StillNamed() override {
        if (script_.check_fails) {
            return Fail(NameCheck::kFailed);
        }
        // Renamed over: the name now leads to the next try's file, not to the one open.
        return opens <= script_.renamed ? NameCheck::kMoved : NameCheck::kSame;
    }
    bool Read() override {
        read = std::string(1, open);
        return true;
    }
    void LetGo() override {
        open = 0;
        locked = false;
    }
    Creators LockCreators() override {
        if (At(opens) != '-') {
            return Creators::kAppeared;
        }
        creators_held = true;
        return Creators::kStillMissing;
    }
    void SweepCreators() override { ++sweeps; }
    bool Pause(Retry /*why*/) override {
        held_while_waiting += open != 0 ? 1 : 0;
        if (budget_ == 0) {
            error = kTimedOut;
            return false;
        }
        --budget_;
        ++pauses;
        return true;
    }
    bool TimeLeft() const override { return budget_ > 0; }

  private:
    char At(int i) const {
        const std::string files = script_.files;
        return files[std::min<std::size_t>(static_cast<std::size_t>(i), files.size() - 1)];
    }
    template <typename T>
    T Fail(T result) {
        error = kRefused;
        return result;
    }

    Script script_;
    int budget_;
};

struct OpenCase {
    const char* name;
    bool opened;       // what the open returns
    const char* read;  // the text read ("" none)
    char kept;         // the file left open, 0 for none (a new file, a failure)
    int pauses;
    int opens;
    unsigned long error;  // on failure
    Script script;
};

std::string NameOfCase(const testing::TestParamInfo<OpenCase>& info) { return info.param.name; }

// What every open must keep to, whatever the case: no file held open while waiting (it would stop
// another writer's rename on Windows), none left open after a failure, and the failed call's error.
void ExpectOutcome(const OpenCase& c, bool opened, const MemoryName& file) {
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(file.read, c.read);
    EXPECT_EQ(file.open, c.kept);
    EXPECT_EQ(file.pauses, c.pauses);
    EXPECT_EQ(file.opens, c.opens);
    EXPECT_EQ(file.held_while_waiting, 0);
    if (!c.opened) {
        EXPECT_EQ(file.error, c.error);
    }
}

class PutOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(PutOpen, EndsLockedOnTheNamesFileOrFails) {
    const OpenCase& c = GetParam();
    MemoryName file(c.script);

    const bool opened = OpenToWrite(file, c.script.checking);

    ExpectOutcome(c, opened, file);
    if (opened && c.kept != 0) {
        EXPECT_TRUE(file.locked) << "a put keeps the file it read locked";
    }
    const bool created = opened && c.kept == 0;
    EXPECT_EQ(file.creators_held, created) << "a new file only under the creators' lock";
    EXPECT_EQ(file.sweeps, created && !c.script.checking ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PutOpen,
    testing::Values(
        OpenCase{"Free", true, "A", 'A', 0, 1, 0, {}},
        OpenCase{"RenamedOver", true, "B", 'B', 1, 2, 0, {.files = "AB", .renamed = 1}},
        OpenCase{"RenamedOverEachTry", false, "", 0, 2, 3, kTimedOut, {.renamed = 9, .budget = 2}},
        OpenCase{"LockHeldTwice", true, "A", 'A', 2, 3, 0, {.busy = 2}},
        OpenCase{"LockNeverFree", false, "", 0, 3, 4, kTimedOut, {.busy = -1}},
        OpenCase{"LockNotHad", false, "", 0, 0, 1, kRefused, {.lock_fails = true}},
        OpenCase{"ReadOnly", false, "", 0, 0, 1, kDenied, {.read_only = true}},
        OpenCase{"NameCheckRefused", false, "", 0, 0, 1, kRefused, {.check_fails = true}},
        OpenCase{"NotRegular", false, "", 0, 0, 1, kRefused, {.files = "p", .busy = -1}},
        OpenCase{"Missing", true, "", 0, 0, 1, 0, {.files = "-"}},
        OpenCase{"MissingThenMadeMeanwhile", true, "A", 'A', 1, 2, 0, {.files = "-A"}},
        OpenCase{"CheckedFree", true, "", 'A', 0, 1, 0, {.checking = true}},
        OpenCase{"CheckedMissing", true, "", 0, 0, 1, 0, {.files = "-", .checking = true}}),
    NameOfCase);

class GetOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(GetOpen, ReadsTheNamesFileLockedOrOnceTheBudgetIsSpent) {
    const OpenCase& c = GetParam();
    MemoryName file(c.script);

    const bool opened = OpenToRead(file);

    ExpectOutcome(c, opened, file);
    EXPECT_FALSE(file.creators_held) << "a get creates nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetOpen,
    testing::Values(OpenCase{"Free", true, "A", 'A', 0, 1, 0, {}},
                    OpenCase{"RenamedOver", true, "B", 'B', 1, 2, 0, {.files = "AB", .renamed = 1}},
                    OpenCase{"LockHeldOnce", true, "A", 'A', 1, 2, 0, {.busy = 1}},
                    // After the budget the file is read anyway, as it stands.
                    OpenCase{"LockNeverFree", true, "A", 'A', 3, 4, 0, {.busy = -1}},
                    OpenCase{"NoLockToHave", true, "A", 'A', 0, 1, 0, {.lock_fails = true}},
                    OpenCase{"ReadOnly", true, "A", 'A', 0, 1, 0, {.read_only = true}},
                    OpenCase{
                        "NameCheckRefused", false, "", 0, 0, 1, kRefused, {.check_fails = true}},
                    OpenCase{"NotRegular", false, "", 0, 0, 1, kRefused, {.files = "p"}},
                    OpenCase{"Missing", true, "", 0, 0, 1, 0, {.files = "-"}}),
    NameOfCase);

}  // namespace
}  // namespace bx
