// The Linux decoder's host, mute, alone and confined: a hostile decoder's attempts fail and are
// named in the reason, nothing it prints reaches this program's outputs, nothing it starts
// survives the update, and no host survives the program. The host is the built host program; every
// process it and the decoder start carries this test's mark in its environment, by which the
// ones left over are counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

using bx::test::TestDecoderPath;
using Clock = std::chrono::steady_clock;

std::array<char, 257> TextBuffer() {
    std::array<char, 257> text{};
    text.fill('#');
    text[256] = '\0';
    return text;
}

// The processes whose environment holds `mark`: the hosts and whatever they started.
std::vector<pid_t> Marked(const std::string& mark) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(environment)),
                                std::istreambuf_iterator<char>());
        if (bytes.find(mark) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Marked(mark) once it is empty, or after `wait`.
std::vector<pid_t> LeftAfter(const std::string& mark, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::vector<pid_t> left = Marked(mark);
    while (!left.empty() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = Marked(mark);
    }
    return left;
}

void EndAll(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
}

// A test's folder, and BX_DECODER_TARGET in it: the mark of its processes and the name the
// hostile decoder's acts make files under.
class DecoderHost : public ::testing::Test {
  protected:
    void SetUp() override {
        target_ = (folder_ / "target").string();
        ::setenv("BX_DECODER_TARGET", target_.c_str(), 1);
    }
    void TearDown() override {
        EndAll(Marked(target_));
        ::unsetenv("BX_DECODER_TARGET");
    }
    bx::test::TempFolder folder_{"decoder-host"};
    std::string target_;
};

// Standard output and error sent to files while `call` runs; what reached them.
template <typename Call>
std::string Outputs(const bx::test::TempFolder& folder, Call call) {
    const std::string name = (folder / "outputs").string();
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);
    call();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    return bx::test::ReadBytes(name);
}

// Each attempt fails; the host, ended by it or not, leaves nothing behind, and the reason says
// what was tried. The one that ends its process after leaving a child is reported at once.
TEST_F(DecoderHost, AHostileDecoderIsRefusedAndTheReasonSaysWhatItTried) {
    const struct {
        const char* act;
        const char* reason;  // "" for a call that succeeds
    } cases[] = {
        {"write",
         "the decoder ended its process (exit status 3) without an answer; it tried to "
         "open a file for writing, which was refused"},
        {"socket",
         "the decoder ended its process (exit status 3) without an answer; it tried to "
         "open a socket, which was refused"},
        {"run",
         "the decoder ended its process (exit status 3) without an answer; it tried to "
         "start a process, which was refused"},
        {"forks",
         "the decoder ended its process (exit status 3) without an answer; it tried to "
         "start a process, which was refused"},
        {"forks_and_exits",
         "the decoder ended its process (exit status 0) without an answer; it "
         "tried to start a process, which was refused"},
        {"orphan",
         "the decoder did not answer within 1 s; it tried to outlive the program, which "
         "was refused"},
        {"exit", "the decoder ended its process (exit status 0) without an answer"},
        {"prints", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.act);
        bx::ProcessDecoder decoder(TestDecoderPath("hostile"), BX_DECODER_HOST,
                                   std::chrono::seconds(1));
        std::string code = std::string("K7,ver=203,") + c.act;
        auto text = TextBuffer();
        std::string reason;
        const std::string printed = Outputs(folder_, [&] {
            try {
                decoder.Varnok(code.data(), text.data());
            } catch (const std::runtime_error& fault) {
                reason = fault.what();
            }
        });
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(std::filesystem::exists(target_));
        EXPECT_FALSE(std::filesystem::exists(target_ + ".ran"));
        if (*c.reason == '\0') {
            EXPECT_EQ(std::string(text.data()), code);
        }
        // What the host left once it was ended, or (an answer) once the decoder is done with.
        if (*c.reason == '\0') {
            EXPECT_EQ(Marked(target_).size(), 1U) << "the host, kept for the next call";
        } else {
            EXPECT_EQ(LeftAfter(target_, std::chrono::milliseconds(500)).size(), 0U);
        }
        std::filesystem::remove(target_);
        std::filesystem::remove(target_ + ".ran");
    }
    EXPECT_EQ(LeftAfter(target_, std::chrono::milliseconds(1500)).size(), 0U);
}

// A host that ends before its first byte while a process it started holds the channel open:
// reported as ended at once, not after the start's 20 s, and what it started ends with it.
TEST_F(DecoderHost, AHostThatEndsIsReportedAtOnceAndWhatItStartedEnds) {
    const std::string host = (folder_ / "host.sh").string();
    bx::test::WriteBytes(host, "#!/bin/sh\nsleep 30 &\nsleep 0.2\nexit 4\n");
    ::chmod(host.c_str(), 0755);
    bx::ProcessDecoder decoder(TestDecoderPath("echo"), host);
    std::string code = "K7,ver=203";
    auto text = TextBuffer();
    std::string reason;
    try {
        decoder.Varnok(code.data(), text.data());
    } catch (const std::runtime_error& fault) {
        reason = fault.what();
    }
    // Not "did not start within 20 s": the host's end is what was seen.
    EXPECT_EQ(reason,
              "the decoder's process could not be started: it ended its process (exit status 4) "
              "without an answer");
    EXPECT_EQ(LeftAfter(target_, std::chrono::milliseconds(1000)).size(), 0U);
}

// Ten programs killed while their decoders hang in the call, having tried to clear the
// parent-death signal: no host survives them.
TEST_F(DecoderHost, NoHostSurvivesTheProgramsKill) {
    constexpr int kPrograms = 10;
    std::vector<pid_t> programs;
    for (int i = 0; i < kPrograms; ++i) {
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            bx::ProcessDecoder decoder(TestDecoderPath("hostile"), BX_DECODER_HOST,
                                       std::chrono::seconds(60));
            std::string code = "K7,ver=203,orphan";
            auto text = TextBuffer();
            try {
                decoder.Varnok(code.data(), text.data());
            } catch (...) {
            }
            ::_exit(0);
        }
        programs.push_back(program);
    }
    // Each program's host (a forked program keeps the environment it was started with).
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Marked(target_).size() < kPrograms && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(Marked(target_).size(), std::size_t{kPrograms});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // in the call by now
    for (const pid_t program : programs) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    // Given time to end: ten hosts at once under the sanitizers on a busy machine take seconds.
    EXPECT_EQ(LeftAfter(target_, std::chrono::seconds(15)).size(), 0U)
        << "hosts that survived their program";
}

}  // namespace

// The program finds its host by its own place only: in ../lib/bxupdate/ as installed, or beside
// it as in the build tree; a host on PATH alone is not used, and without one the update fails
// with a reason that says so and writes nothing. Each case runs a copy of the built program in a
// folder of its own, with the echo decoder beside it.
TEST(DecoderHostPlace, TheProgramFindsItsHostByItsOwnPlaceOnly) {
    namespace fs = std::filesystem;
    const struct {
        const char* host;    // where the host is put, from the case's folder; "" for nowhere
        const char* reason;  // "" when the update completes
    } cases[] = {
        {"lib/bxupdate/bxupdate-decoder-host", ""},
        {"bin/bxupdate-decoder-host", ""},
        {"", "the decoder's host bxupdate-decoder-host is missing"},
        {"elsewhere/bxupdate-decoder-host", "the decoder's host bxupdate-decoder-host is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const bx::test::TempFolder folder("host-place");
        fs::create_directories(folder / "bin");
        fs::copy_file(BX_PROGRAM, folder / "bin" / "bxupdate");
        fs::copy_file(TestDecoderPath("echo"), folder / "bin" / "libVarnok.so");
        if (*c.host != '\0') {
            fs::create_directories((folder / c.host).parent_path());
            fs::copy_file(BX_DECODER_HOST, folder / c.host);
        }
        const std::string settings = (folder / "DrvK7.ini").string();
        const std::string carrier = (folder / "CODE.INI").string();
        bx::test::WriteBytes(settings, "[Driver]\r\nCode=OLD\r\n");
        bx::test::WriteBytes(carrier, "[Driver]\r\nCode=K7,ver=204\r\n");
        // A host on PATH too (the folder "elsewhere"), which the program must not take.
        std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME='";
        command += (folder / "state").string();
        command += "' PATH='";
        command += (folder / "elsewhere").string();
        command += ":/usr/bin:/bin' '";
        command += (folder / "bin" / "bxupdate").string();
        command += "' --settings '";
        command += settings;
        command += "' --carrier '";
        command += carrier;
        command += "' >'";
        command += (folder / "outputs").string();
        command += "' 2>&1";
        const int status = std::system(command.c_str());
        const std::string printed = bx::test::ReadBytes(folder / "outputs");
        const std::string written = bx::test::ReadBytes(settings);
        if (*c.reason == '\0') {
            EXPECT_EQ(status, 0) << printed;
            EXPECT_NE(written.find("OPT=K7,ver=204"), std::string::npos) << written;
        } else {
            EXPECT_NE(status, 0) << printed;
            EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
            EXPECT_EQ(written, "[Driver]\r\nCode=OLD\r\n");
        }
    }
}
