// varnok-encode run as a user runs it: arguments as bytes, no shell, files in a temporary folder.
// Linux; VARNOK_ENCODE (the built command's path) comes from tests/varnok/CMakeLists.txt.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "varnok/varnok_code.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the library's encoder returns 0. The extra byte in the buffer leaves
// room for the terminating NUL after a code of maximum length.
std::string Encode(const std::string& text) {
    char code[varnok::kMaxCodeLength + 1];
    return varnok::Encode(text, code) == 0 ? std::string() : std::string(code);
}

// Googletest builds a new fixture object for each test, so tests share neither the folder nor the
// captured output; within one test, each Run replaces the output of the one before.
class VarnokEncodeCommand : public ::testing::Test {
  protected:
    // Runs varnok-encode with `args` (passed as bytes, no shell); returns its exit status.
    int Run(const std::vector<std::string>& args) {
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            // These pointers borrow the strings in args, which stay alive in the child until execv
            // replaces the process. The array must end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(VARNOK_ENCODE)};
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            // Truncation matters when a test calls Run twice: a shorter second output would
            // otherwise keep the tail of the first.
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            execv(VARNOK_ENCODE, argv.data());
            // Reached only if execv fails. _exit rather than exit, so the child neither runs the
            // test process's exit handlers nor flushes its copied stdio buffers a second time.
            _exit(127);
        }
        int status = 0;
        // The output files are read only after the child has ended, when they are complete.
        waitpid(pid, &status, 0);
        stdout_ = bx::test::ReadBytes(out);
        stderr_ = bx::test::ReadBytes(err);
        // -1 marks a child ended by a signal and cannot equal a real exit status, which is 0 to
        // 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const bx::test::TempFolder temp_{"varnok_encode_test"};
    // Must stay declared after temp_, since members are initialised in declaration order.
    const fs::path dir_ = temp_.path();
    std::string stdout_;
    std::string stderr_;
};

TEST_F(VarnokEncodeCommand, WritesTheCarrierIntoANewFolderAndPrintsTheGroupedCode) {
    const fs::path ini = dir_ / "medium" / "a" / "CODE.INI";
    ASSERT_EQ(Run({"K7,ver=203,opt=A1B2", "--ini", ini.string()}), 0) << stderr_;
    EXPECT_EQ(stdout_, "9CVJR-XK5E8-YK4C1-K5HQQ-0X1X8-4RM4C-MFWZE-BA\n");
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(bx::test::ReadBytes(ini), "[Driver]\r\nCode=9CVJRXK5E8YK4C1K5HQQ0X1X84RM4CMFWZEBA\r\n");
}

TEST_F(VarnokEncodeCommand, ReplacesAnExistingCarrier) {
    // An old CODE.INI on the medium: replaced whole by the new code.
    const fs::path ini = dir_ / "CODE.INI";
    bx::test::WriteBytes(ini, "[Driver]\r\nCode=OLDCODE-THAT-IS-MUCH-LONGER\r\n[Other]\r\nx=1\r\n");
    ASSERT_EQ(Run({"--ini", ini.string(), "--", "K7,ver=204"}), 0) << stderr_;
    // Comparing the whole file catches a surviving [Other] section as well as a wrong code.
    EXPECT_EQ(bx::test::ReadBytes(ini), "[Driver]\r\nCode=" + Encode("K7,ver=204") + "\r\n");
}

TEST_F(VarnokEncodeCommand, BytesAsTheyStandOrConvertedFromUtf8) {
    ASSERT_EQ(Run({"K7,ver=203,\xF6"}), 0) << stderr_;
    EXPECT_EQ(stdout_, varnok::Grouped(Encode("K7,ver=203,\xF6")) + "\n");
    // C3 B6 is U+00F6, byte F6 in Windows-1252; E2 82 AC is U+20AC, byte 80.
    ASSERT_EQ(Run({"--from-utf8", "K7,ver=203,\xC3\xB6\xE2\x82\xAC"}), 0) << stderr_;
    EXPECT_EQ(stdout_, varnok::Grouped(Encode("K7,ver=203,\xF6\x80")) + "\n");
}

TEST_F(VarnokEncodeCommand, BadTextsAndUsageFailWithAMessageAndWriteNothing) {
    const fs::path ini = dir_ / "CODE.INI";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 1 is for a text that cannot be encoded, 2 for wrong usage. The 156-byte text is one
    // over the limit, and E2 82 is a three-byte sequence cut short.
    const std::vector<Case> cases = {
        {{"K7,ver=203\r\n[evil]"}, 1, "carriage return"},
        {{"K7,ver=203\n"}, 1, "line feed"},
        {{""}, 1, "empty"},
        {{std::string(156, 'A')}, 1, "longer than 155 bytes"},
        {{"--from-utf8", "K7,\xE2\x82"}, 1, "not valid UTF-8"},
        {{"--from-utf8", "K7,\xE2\x88\x9E"}, 1, "U+221E has no Windows-1252 byte"},
        {{}, 2, "usage"},
        {{"K7,a", "K7,b"}, 2, "one option text"},
        {{"--ini"}, 2, "needs a path"},
        {{"-x"}, 2, "unknown option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case names a carrier path, so the check that no file appears means something. The
        // "--ini" case becomes "--ini path --ini", where the second option lacks its value.
        args.insert(args.begin(), {"--ini", ini.string()});
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Run(args), c.status);
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << stderr_;
        EXPECT_EQ(stdout_, "");
        EXPECT_FALSE(fs::exists(ini));
    }
}

TEST_F(VarnokEncodeCommand, ACarrierThatCannotBeWrittenFails) {
    // The path names a folder: no code printed, exit status 3.
    fs::create_directories(dir_ / "CODE.INI");
    EXPECT_EQ(Run({"K7,ver=203", "--ini", (dir_ / "CODE.INI").string()}), 3);
    EXPECT_NE(stderr_.find("is a folder"), std::string::npos) << stderr_;
    EXPECT_EQ(stdout_, "");
}

}  // namespace
