// The whole program under faults: `bxupdate --carrier C --settings DrvK7.ini` with the fault
// library making each of its disk calls in turn fail (ENOSPC, EIO) or killing it there, and two
// such runs with different carriers on one settings file at the same moment, round after round.
// The settings file must end as it was or as the update makes it, never with the new Code beside
// the old OPT nor with one run's Code beside the other's OPT; the exit status must say which.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "platform/eintr_posix.h"
#include "profile/profile.h"
#include "tests/support/link_racer.h"
#include "tests/support/run_as.h"
#include "varnok/varnok_code.h"

namespace faults {
namespace {

// The settings file before every run: Code and OPT of an older update among other keys.
const std::string kOld =
    "; a driver's settings\r\n[General]\r\nLanguage=Deutsch\r\n\r\n[Driver]\r\n"
    "Port=LPT1\r\nCode=OLD-CODE\r\nOPT=K7,ver=101\r\n\r\n[Printer]\r\n"
    "Model=M 10\r\n";

// A carrier file for the reference decoder (beside the program) holding `text`'s code.
std::string CarrierFor(const std::string& text) {
    char code[varnok::kMaxCodeLength + 1];
    EXPECT_GT(varnok::Encode(text, code), 0u) << text;
    return "[Driver]\r\nCode=" + std::string(code) + "\r\n";
}

void WriteText(const fs::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// Code and OPT as a read gives them; "" for a missing key.
std::pair<std::string, std::string> KeysOf(const fs::path& file) {
    char code[1024];
    char opt[1024];
    bx::GetPrivateProfileStringA("Driver", "Code", "", code, sizeof code, file.c_str());
    bx::GetPrivateProfileStringA("Driver", "OPT", "", opt, sizeof opt, file.c_str());
    return {code, opt};
}

// Holds programs back once they are loaded, before their main, until Open(): with the start
// gate library preloaded (start_gate.c), so that their updates start at the same moment.
class StartGate {
  public:
    StartGate() {
        if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(gate_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        }
    }
    ~StartGate() {
        for (const int fd : {ready_[0], ready_[1], gate_[0], gate_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // In a child about to run the program: the descriptors and variables that the library reads.
    void Arm() const {
        if (dup2(ready_[1], kReadyFd) < 0 || dup2(gate_[0], kGateFd) < 0) {
            _exit(3);
        }
        const char* preload = std::getenv("LD_PRELOAD");
        setenv("LD_PRELOAD",
               (std::string(BX_START_GATE) + " " + (preload != nullptr ? preload : "")).c_str(), 1);
        setenv("BX_START_READY_FD", std::to_string(kReadyFd).c_str(), 1);
        setenv("BX_START_GATE_FD", std::to_string(kGateFd).c_str(), 1);
    }
    // Waits until `count` programs wait at the gate, then lets them all go.
    void OpenWhenWaiting(int count) {
        for (int waiting = 0; waiting < count;) {
            char byte;
            const ssize_t n = bx::posix::RetryOnEintr([&] { return read(ready_[0], &byte, 1); });
            ASSERT_EQ(n, 1) << "a program ended before it reached the gate";
            ++waiting;
        }
        close(gate_[1]);
        gate_[1] = -1;
    }

  private:
    static constexpr int kReadyFd = 200;
    static constexpr int kGateFd = 201;
    int ready_[2] = {-1, -1};
    int gate_[2] = {-1, -1};
};

// One run of the program in a child process, started and then waited for.
class ProgramRun {
  public:
    // `env` adds to (or replaces in) this process's environment; the program waits at `gate`
    // when one is given.
    ProgramRun(const std::vector<std::string>& args, const Writer& writer,
               const std::map<std::string, std::string>& env, const StartGate* gate = nullptr) {
        const fs::path out = outputs_.path() / "out";
        const fs::path err = outputs_.path() / "err";
        pid_ = fork();
        if (pid_ != 0) {
            return;
        }
        // The outputs first: the writer may not make files in our folder.
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            _exit(3);
        }
        if (writer.uid && !bx::test::BecomeUser({*writer.uid, writer.gid})) {
            _exit(3);
        }
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (gate != nullptr) {
            gate->Arm();
        }
        std::vector<char*> argv{const_cast<char*>(BX_PROGRAM)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(BX_PROGRAM, argv.data());
        _exit(3);
    }

    // Waits for the run: kSucceeded for exit status 0 (completed), kFailed for 1.
    Ended Wait() {
        ended_ = faults::Wait(pid_);
        output_ = ReadIfThere(outputs_.path() / "out").value_or("");
        error_ = ReadIfThere(outputs_.path() / "err").value_or("");
        return ended_;
    }
    const std::string& error() const { return error_; }
    std::string Said() const {
        return std::string(NameOf(ended_)) + ", standard output \"" + output_ +
               "\", standard error \"" + error_ + "\"";
    }

  private:
    TempDir outputs_;
    pid_t pid_ = -1;
    Ended ended_ = Ended::kBroken;
    std::string output_;
    std::string error_;
};

// A settings place (atomic or in place, as fault_support.h makes them), carriers beside it that
// its writer can read, and the program's arguments and environment.
class Stage {
  public:
    explicit Stage(WritePath path) : scratch_(16u << 20) {
        place_ = Place::Make(scratch_.path(), path, why_not_);
        carriers_ = scratch_.path() / "carriers";
        fs::create_directories(carriers_);
        chmod(carriers_.c_str(), 0755);
    }
    const std::optional<Place>& place() const { return place_; }
    const std::string& why_not() const { return why_not_; }

    // The arguments of an update with the carrier of `text`.
    std::vector<std::string> Args(const std::string& text) {
        const fs::path carrier = carriers_ / ("CODE-" + std::to_string(carriers_made_++) + ".INI");
        WriteText(carrier, CarrierFor(text));
        chmod(carrier.c_str(), 0644);
        return {"--carrier", carrier.string(), "--settings", place_->file().string()};
    }
    // The program's environment: its log of runs inside the scratch folder, a sanitized build's
    // runtime told that a preloaded library comes first.
    std::map<std::string, std::string> Env() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {{"XDG_STATE_HOME", (scratch_.path() / "state").string()},
                {"ASAN_OPTIONS",
                 std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
    }

  private:
    Scratch scratch_;
    std::string why_not_;
    std::optional<Place> place_;
    fs::path carriers_;
    int carriers_made_ = 0;
};

const char* const kText = "K7,ver=203,opt=duplex-tray";

class ProgramUnderFaults : public testing::TestWithParam<WritePath> {};

TEST_P(ProgramUnderFaults, EndsWithTheOldFileOrTheNewOne) {
    Stage stage(GetParam());
    if (!stage.place()) {
        GTEST_SKIP() << stage.why_not();
    }
    const Place& place = *stage.place();
    const std::vector<std::string> args = stage.Args(kText);

    // A run without faults: the file it leaves, and how many calls the library counts.
    TempDir logs;
    const fs::path calls_log = logs.path() / "calls.log";
    WriteText(calls_log, "");
    chmod(calls_log.c_str(), 0666);
    place.Reset(kOld);
    std::map<std::string, std::string> env = stage.Env();
    env["LD_PRELOAD"] = BX_FAULT_INJECT;
    env["BX_FAULT_LOG"] = calls_log.string();
    // Only the calls on the settings file count: the decoder's process, the pipe to it and the log
    // of runs are the program's too.
    env["BX_FAULT_PATH"] = fs::canonical(place.folder()).string();
    {
        ProgramRun clean(args, place.writer(), env);
        ASSERT_EQ(clean.Wait(), Ended::kSucceeded) << clean.Said();
    }
    const std::optional<std::string> updated = ReadIfThere(place.file());
    ASSERT_TRUE(updated);
    ASSERT_EQ(KeysOf(place.file()).second, kText);
    long counted = 0;
    std::istringstream lines(ReadIfThere(calls_log).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        counted = std::max(counted, std::strtol(line.c_str(), nullptr, 10));
    }
    ASSERT_GT(counted, 0) << "the library counted no disk call";
    env.erase("BX_FAULT_LOG");

    int runs = 0;
    int old = 0;
    int whole_new = 0;
    int unconfirmed = 0;
    int damaged = 0;
    for (const char* action : {"ENOSPC", "EIO", "KILL"}) {
        // Each counted call, and one past the last (no fault at all).
        for (long at = 1; at <= counted + 1; ++at) {
            const std::string what = std::string(action) + " at call " + std::to_string(at);
            SCOPED_TRACE(what);
            place.Reset(kOld);
            env["BX_FAULT_AT"] = std::to_string(at);
            env["BX_FAULT_ACTION"] = action;
            ProgramRun run(args, place.writer(), env);
            const Ended ended = run.Wait();
            const std::optional<std::string> now = ReadIfThere(place.file());
            ++runs;
            if (now == kOld) {
                ++old;
                // Killed, or failed with its reason; a fault after the update (its log) may still
                // leave it completed, but never with the file as it was.
                EXPECT_NE(ended, Ended::kSucceeded) << run.Said();
                if (ended == Ended::kFailed) {
                    EXPECT_EQ(run.error().rfind("BxUpdate: ", 0), 0u) << run.Said();
                }
            } else if (now == updated) {
                ++whole_new;
                // Failed only where the disk did not confirm the text in place, which the reason
                // then says.
                if (ended == Ended::kFailed) {
                    ++unconfirmed;
                    EXPECT_NE(run.error().find("holds the new Code and OPT, but the disk did not "
                                               "confirm them"),
                              std::string::npos)
                        << "the update failed but the file is updated: " << run.Said();
                }
            } else {
                ++damaged;
                ADD_FAILURE() << "the file is " << Difference(now, updated)
                              << "; as it was: " << Difference(now, kOld) << "; " << run.Said();
            }
            EXPECT_NE(ended, Ended::kBroken) << run.Said();
            place.RemoveLeftovers();
        }
    }
    std::printf(
        "%s: %d runs under faults: %d left the file as it was, %d updated it whole (%d of them "
        "failed, the disk not confirming it), %d damaged it\n",
        NameOf(GetParam()), runs, old, whole_new, unconfirmed, damaged);
    EXPECT_EQ(damaged, 0);
}

// The whole program as root on a settings file whose name another user keeps swapping for a link
// to a root-only file, in a folder everyone may write and in a sticky one: no run changes that
// file, and the runs that meet the link fail naming it.
TEST(ProgramAndLinks, ARacerSwappingTheNameForALinkNeverGetsARootOnlyFileChanged) {
    const std::optional<bx::test::OtherUser> nobody =
        geteuid() == 0 ? bx::test::FindNobody() : std::nullopt;
    if (!nobody) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    constexpr int kRuns = 25;
    for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode == 0777 ? "a folder everyone may write" : "a sticky one");
        const TempDir dir;
        const fs::path victim = dir.path() / "private" / "victim.ini";
        fs::create_directories(victim.parent_path());
        chmod(victim.parent_path().c_str(), 0700);
        WriteText(victim, kOld);
        const fs::path box = dir.path() / "box";
        fs::create_directory(box);
        chmod(box.c_str(), mode);
        const fs::path carrier = dir.path() / "CODE.INI";
        WriteText(carrier, CarrierFor(kText));
        const std::vector<std::string> args = {"--carrier", carrier.string(), "--settings",
                                               (box / "DrvK7.ini").string()};
        const std::map<std::string, std::string> env = {
            {"XDG_STATE_HOME", (dir.path() / "state").string()}};

        bx::test::LinkRacer racer(box / "DrvK7.ini", victim, kOld, *nobody);
        int changed = 0;
        int completed = 0;
        int refused = 0;
        for (int i = 0; i < kRuns; ++i) {
            ProgramRun run(args, Writer{}, env);
            if (run.Wait() == Ended::kSucceeded) {
                ++completed;
            }
            if (run.error().find("is a symbolic link of user") != std::string::npos) {
                ++refused;
            }
            if (ReadIfThere(victim) != kOld) {
                ++changed;
                WriteText(victim, kOld);
            }
        }
        const int swaps = racer.Stop();
        std::printf(
            "whole program, folder %o: %d runs, %d completed, %d refused a link, %d "
            "changed the root-only file (racer killed after %d swaps reported)\n",
            static_cast<unsigned>(mode), kRuns, completed, refused, changed, swaps);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(ReadIfThere(victim), kOld);
    }
}

// Two updates of one file at the same moment, with carriers of different option texts, 100
// rounds on each path: the file ends with one carrier's Code and OPT, of a run that completed.
class ConcurrentUpdates : public testing::TestWithParam<WritePath> {};

TEST_P(ConcurrentUpdates, NeverAMixedPair) {
    Stage stage(GetParam());
    if (!stage.place()) {
        GTEST_SKIP() << stage.why_not();
    }
    const Place& place = *stage.place();
    const std::string texts[] = {"K7,ver=203,opt=A", "K7,ver=203,opt=BBBBBBBBBBBB"};
    std::vector<std::string> args[2];
    std::pair<std::string, std::string> pairs[2];
    for (int i = 0; i < 2; ++i) {
        args[i] = stage.Args(texts[i]);
        place.Reset(kOld);
        ProgramRun alone(args[i], place.writer(), stage.Env());
        ASSERT_EQ(alone.Wait(), Ended::kSucceeded) << alone.Said();
        pairs[i] = KeysOf(place.file());
        ASSERT_EQ(pairs[i].second, texts[i]);
    }

    std::map<std::string, std::string> env = stage.Env();
    env["LD_PRELOAD"] = "";
    constexpr int kRounds = 100;
    int mixed = 0;
    int both_completed = 0;
    int one_failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        place.Reset(kOld);
        std::optional<ProgramRun> runs[2];
        {
            StartGate gate;
            for (int i = 0; i < 2; ++i) {
                runs[i].emplace(args[i], place.writer(), env, &gate);
            }
            gate.OpenWhenWaiting(2);
        }
        bool completed[2];
        for (int i = 0; i < 2; ++i) {
            const Ended ended = runs[i]->Wait();
            EXPECT_TRUE(ended == Ended::kSucceeded || ended == Ended::kFailed)
                << "round " << round << ": " << runs[i]->Said();
            completed[i] = ended == Ended::kSucceeded;
        }
        const auto now = KeysOf(place.file());
        const bool is_a = now == pairs[0];
        const bool is_b = now == pairs[1];
        if (!is_a && !is_b) {
            ++mixed;
            ADD_FAILURE() << "round " << round << ": Code and OPT of no one carrier: "
                          << Difference(ReadIfThere(place.file()), std::nullopt);
            continue;
        }
        // The later writer's read-back finds its own values; the earlier one's may find the
        // later one's and fail, saying so.
        EXPECT_TRUE(is_a ? completed[0] : completed[1])
            << "round " << round
            << ": the file holds the update of a run that failed: " << runs[is_a ? 0 : 1]->Said();
        for (int i = 0; i < 2; ++i) {
            if (!completed[i]) {
                EXPECT_NE(runs[i]->error().find("reads back as another value"), std::string::npos)
                    << "round " << round << ": " << runs[i]->Said();
            }
        }
        both_completed += completed[0] && completed[1] ? 1 : 0;
        one_failed += completed[0] != completed[1] ? 1 : 0;
    }
    std::printf(
        "%s: %d rounds of two updates at once: %d mixed pairs, both completed in %d, "
        "one found the other's values on reading back (and failed) in %d\n",
        NameOf(GetParam()), kRounds, mixed, both_completed, one_failed);
    EXPECT_EQ(mixed, 0);
}

std::string PathName(const testing::TestParamInfo<WritePath>& info) {
    return info.param == WritePath::kAtomic ? "atomic" : "in_place";
}

INSTANTIATE_TEST_SUITE_P(Paths, ProgramUnderFaults,
                         testing::Values(WritePath::kAtomic, WritePath::kInPlace), PathName);
INSTANTIATE_TEST_SUITE_P(Paths, ConcurrentUpdates,
                         testing::Values(WritePath::kAtomic, WritePath::kInPlace), PathName);

}  // namespace
}  // namespace faults
