// What --check --diff needs of memory on a large settings file: at most twice the file's size and
// a little, whatever the diff's length. Measured in a child process (its peak resident size).
// Needs POSIX (fork, getrusage), GoogleTest, bxupdate_cli and the test decoders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Counts what is written and keeps nothing.
class CountingConsole final : public bx::Console {
  public:
    void Write(bx::Stream stream, std::string_view text) override {
        (stream == bx::Stream::kOutput ? output : error) += text.size();
    }
    std::size_t output = 0;
    std::size_t error = 0;
};

std::size_t PeakBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(DiffMemory, CheckDiffOfALargeFileNeedsAtMostTwiceItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator's quarantine and shadow pages count in the peak: the figure would be the
    // sanitizer's, not the program's.
    GTEST_SKIP() << "AddressSanitizer's own memory counts in the peak";
#endif
    bx::test::TempFolder temp;
    const fs::path carrier = temp.path() / "CODE.INI";
    const fs::path settings = temp.path() / "DrvK7.ini";
    bx::test::WriteBytes(carrier, "[Driver]\r\nCode=K7,ver=203,opt=1\r\n");
    // Sparse: the keys at the start, then NUL bytes to the end, one line as long as the file,
    // which the diff shows as context and writes escaped, three times its size.
    constexpr std::size_t kSize = std::size_t{256} << 20;
    constexpr std::size_t kLittle = std::size_t{24} << 20;
    bx::test::WriteBytes(settings, "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n");
    fs::resize_file(settings, kSize);

    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        const std::size_t before = PeakBytes();
        int status = 0;
        {
            bx::SystemProfile profile;
            bx::LibraryDecoder decoder(bx::test::TestDecoderPath("echo"));
            CountingConsole console;
            const bx::CommandLine command =
                bx::ParseArguments({"--settings", settings.string(), "--carrier", carrier.string(),
                                    "--check", "--diff"},
                                   false);
            const bx::Outcome outcome =
                bx::RunUpdateFromCommandLine(command, profile, decoder, console);
            const std::size_t peak = PeakBytes() - before;
            std::fprintf(stderr, "peak %zu MiB for a file of %zu MiB, diff of %zu MiB\n",
                         peak >> 20, kSize >> 20, console.output >> 20);
            if (!outcome.completed || console.output < 3 * kSize) {
                status = 1;  // no whole diff
            } else if (peak > 2 * kSize + kLittle) {
                status = 2;
            }
        }
        _exit(status);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 1) << "the update did not complete with its whole diff";
    EXPECT_NE(WEXITSTATUS(status), 2) << "more than twice the file's size";
}

}  // namespace
