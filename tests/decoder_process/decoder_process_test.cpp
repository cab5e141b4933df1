// The decoder in a process of its own, as the program uses it: the library loaded once in the
// host and kept between calls, both storages taken back, and a call that fails leaving them as
// they were. The host is the built host program.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include "decoder/decoder.h"
#include "tests/support/decoders.h"

namespace {

using bx::test::TestDecoderPath;

// The text buffer: 256 places and a NUL, filled with `fill`.
std::array<char, 257> TextBuffer(char fill) {
    std::array<char, 257> text{};
    text.fill(fill);
    text[256] = '\0';
    return text;
}

// The reason that `call` throws, or "" when it does not.
template <typename Call>
std::string Thrown(Call call) {
    try {
        call();
    } catch (const std::runtime_error& fault) {
        return fault.what();
    }
    return "";
}

// The second call reaches the library the first loaded: its count of calls goes on (the second
// text gains an 'X'). The bytes behind the text's NUL are the caller's, both ways.
TEST(ProcessDecoder, KeepsTheLibraryAndItsStateFromOneCallToTheNext) {
    bx::ProcessDecoder decoder(TestDecoderPath("type_changes"), BX_DECODER_HOST);
    std::string code = "K7,ver=203";
    auto text = TextBuffer('#');
    decoder.Varnok(code.data(), text.data());
    EXPECT_EQ(std::string(text.data()), "K7,ver=203");
    EXPECT_EQ(std::string(text.data() + 11, 245), std::string(245, '#'));

    decoder.Varnok(code.data(), text.data());
    EXPECT_EQ(std::string(text.data()), "XK7,ver=203");
}

TEST(ProcessDecoder, TheCodeIsRewrittenInPlace) {
    bx::ProcessDecoder decoder(TestDecoderPath("rewrites_code"), BX_DECODER_HOST);
    std::string code = "k7,ver=203";
    auto text = TextBuffer(' ');
    decoder.Varnok(code.data(), text.data());
    EXPECT_EQ(code, "K7,VER=203");
    EXPECT_EQ(std::string(text.data()), "k7,ver=203");
}

// A call that fails gives its reason and leaves both storages as they were; so does every call
// after it, without a host.
TEST(ProcessDecoder, AFailedCallChangesNothingAndEveryLaterCallFailsAlike) {
    const struct {
        const char* decoder;
        const char* code;
        const char* reason;
    } cases[] = {
        {"missing", "K7,ver=203", "cannot load the decoder library"},
        {"no_entry", "K7,ver=203", "has no entry Varnok"},
        {"hostile", "K7,ver=203,code+1", "wrote past the option code (its 17 characters"},
        {"hostile", "K7,ver=203,text+300", "wrote past the 256 places and the NUL"},
        {"hostile", "K7,ver=203,exit", "ended its process (exit status 0) without an answer"},
        {"hostile", "K7,ver=203,sleep", "the decoder did not answer within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decoder) + " " + c.code);
        bx::ProcessDecoder decoder(TestDecoderPath(c.decoder), BX_DECODER_HOST,
                                   std::chrono::seconds(1));
        std::string code = c.code;
        auto text = TextBuffer('#');
        const std::string reason = Thrown([&] { decoder.Varnok(code.data(), text.data()); });
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, TextBuffer('#'));
        EXPECT_EQ(Thrown([&] { decoder.Varnok(code.data(), text.data()); }), reason);
    }
}

// The host started ahead of the first call, as the window starts it: the calls go as when the
// first call starts it, and a host that cannot be started fails the first call, not the start.
TEST(ProcessDecoder, AHostStartedAheadServesTheCallsOrFailsTheFirst) {
    const struct {
        const char* host;
        const char* reason;  // "" for calls that succeed
    } cases[] = {
        {BX_DECODER_HOST, ""},
        // The host beside this program, as the program finds its own.
        {"", ""},
        {"/nonexistent/bxupdate", "the decoder's process could not be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        bx::ProcessDecoder decoder(TestDecoderPath("type_changes"), c.host);
        decoder.StartSoon();
        decoder.StartSoon();
        std::string code = "K7,ver=203";
        auto text = TextBuffer('#');
        const std::string reason = Thrown([&] { decoder.Varnok(code.data(), text.data()); });
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        if (*c.reason != '\0') {
            EXPECT_EQ(text, TextBuffer('#'));
            EXPECT_EQ(Thrown([&] { decoder.Varnok(code.data(), text.data()); }), reason);
            continue;
        }
        EXPECT_EQ(std::string(text.data()), "K7,ver=203");
        decoder.Varnok(code.data(), text.data());
        EXPECT_EQ(std::string(text.data()), "XK7,ver=203");
    }
}

}  // namespace
