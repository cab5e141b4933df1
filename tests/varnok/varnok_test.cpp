// The reference decoder loaded as the program loads a decoder library (LibraryDecoder) and its
// code format.
// Portable: runs on Linux and, built for Windows, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/decoders.h"
#include "varnok/varnok_code.h"

namespace {

// Differs from NUL and from the 'x' filler, so a terminator or filler byte written past either
// storage shows up as a changed guard.
constexpr char kGuard = '\x5A';
constexpr std::size_t kGuardBytes = 16;
// The longest text, 155 bytes and its NUL, still leaves 101 of the 257 places holding old bytes to
// check.
constexpr std::size_t kTextPlaces = 256;

struct Call {
    std::string text;        // up to the first NUL; empty: refused
    std::string code_after;  // the code storage up to its first NUL after the call
    bool code_guard_kept = true;
    bool text_guard_kept = true;
    bool text_rest_kept = true;  // the old bytes behind the written NUL
};

// Calls the entry the way the program does: the code in storage of exactly its characters and a
// NUL, the text in 256 places and a NUL holding old bytes. Guard bytes follow both.
Call CallVarnok(const std::string& code) {
    // A 37-symbol code takes indices 0 to 36, its NUL index 37 and the guards 38 to 53. The
    // decoder rewrites this storage in place, so it gets a copy and the caller's string stays as
    // it was.
    std::vector<char> code_storage(code.begin(), code.end());
    code_storage.push_back('\0');
    code_storage.insert(code_storage.end(), kGuardBytes, kGuard);
    std::vector<char> text(kTextPlaces + 1, 'x');
    text.insert(text.end(), kGuardBytes, kGuard);

    bx::test::ReferenceDecoder().Varnok(code_storage.data(), text.data());

    Call call;
    // The search stops before the guards. With no NUL in the 257 places, text_end equals
    // places_end, and the test below must check that first, since text_end + 1 would then lie past
    // the range.
    const auto text_end = std::find(text.begin(), text.begin() + kTextPlaces + 1, '\0');
    call.text = std::string(text.begin(), text_end);
    const auto places_end = text.begin() + kTextPlaces + 1;
    call.text_rest_kept = text_end != places_end &&
                          std::all_of(text_end + 1, places_end, [](char c) { return c == 'x'; });
    // Assigning from the pointer stops at the first NUL, so a code that the call shortened is read
    // at its new length.
    call.code_after = code_storage.data();
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        // The offset counts from the code as passed in, not as normalised, so the guards are found
        // even when separators were removed.
        call.code_guard_kept &= code_storage[code.size() + 1 + i] == kGuard;
        call.text_guard_kept &= text[kTextPlaces + 1 + i] == kGuard;
    }
    return call;
}

// Returns an empty string for a refused text. The buffer starts uninitialised and is read only
// when the encoder reports a length other than 0.
std::string Encode(const std::string& text) {
    char code[varnok::kMaxCodeLength + 1];
    return varnok::Encode(text, code) == 0 ? std::string() : std::string(code);
}

// The format as varnok/README.md describes it, written independently of varnok_code.cpp: the
// bytes, their CRC-32 low byte first, 5 bits a symbol from the highest bit, 0 bits to fill up.
// Packs any bytes, also those that no option text may hold.
std::string PackAsDocumented(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            // One step of the bit-reflected CRC-32: the low bit leaves first and decides whether
            // the polynomial is mixed in. The register starts as all ones and is inverted at the
            // end, so no bytes at all give 0.
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    crc ^= 0xFFFFFFFFu;
    std::string payload = bytes;
    for (int k = 0; k < 4; ++k) {
        payload.push_back(static_cast<char>((crc >> (8 * k)) & 0xFFu));
    }
    std::vector<int> bits;
    for (const char c : payload) {
        for (int k = 7; k >= 0; --k) {
            bits.push_back((static_cast<unsigned char>(c) >> k) & 1);
        }
    }
    // For 19 bytes of text the payload is 23 bytes or 184 bits; one 0 bit makes 185, which is 37
    // symbols.
    while (bits.size() % 5 != 0) {
        bits.push_back(0);
    }
    std::string code;
    for (std::size_t i = 0; i < bits.size(); i += 5) {
        int v = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            v = v * 2 + bits[i + k];
        }
        // Five bits give 0 to 31, one index for each of the 32 symbols. I, L, O and U are not
        // among them.
        code.push_back("0123456789ABCDEFGHJKMNPQRSTVWXYZ"[v]);
    }
    return code;
}

// Every byte an option text may hold (1..255 without CR and LF), in two texts: the longest text
// has room for 155 of the 253.
std::string AllowedBytes(int from, int to) {
    std::string s;
    // An int can reach 256 and end the loop when `to` is 255; an unsigned char would wrap to 0 and
    // run on.
    for (int b = from; b <= to; ++b) {
        if (b != '\r' && b != '\n') {
            s.push_back(static_cast<char>(b));
        }
    }
    return s;
}

struct TextCase {
    const char* name;
    std::string text;
};

// In the 8-bit case the literal is split before the "e", which would otherwise be read as another
// hex digit of \xDF. In the longest case the prefix has 11 characters, so 144 more make 155.
const std::vector<TextCase> kTexts = {
    {"typical", "K7,ver=203,opt=A1B2"},
    {"one byte", "K"},
    {"8-bit bytes",
     "K7,ver=203,opt=Gr\xFC\xDF"
     "e \x80\x81\x9F\xA0\xFF"},
    {"bytes 1 to 130", AllowedBytes(1, 130)},
    {"bytes 131 to 255", AllowedBytes(131, 255)},
    {"longest", "K7,ver=203," + std::string(varnok::kMaxTextLength - 11, '\xF6')},
    {"blanks and quotes kept", " K7,ver=203, \"quoted\" \t"},
};

TEST(VarnokRoundTrip, EveryTextComesBackWithItsCodeUnchanged) {
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.name);
        const std::string code = Encode(c.text);
        ASSERT_FALSE(code.empty());
        EXPECT_LE(code.size(), varnok::kMaxCodeLength);
        EXPECT_EQ(code.size(), varnok::CodeLength(c.text.size()));
        // Comparing with the independent packer catches a format error that encoder and decoder
        // share, which the round trip alone would let through.
        EXPECT_EQ(code, PackAsDocumented(c.text));
        const Call call = CallVarnok(code);
        EXPECT_EQ(call.text, c.text);
        EXPECT_EQ(call.code_after, code);
        EXPECT_TRUE(call.code_guard_kept);
        EXPECT_TRUE(call.text_guard_kept);
        EXPECT_TRUE(call.text_rest_kept);
    }
}

TEST(VarnokRoundTrip, LongestTextFillsTheWholeProfileRead) {
    const std::string longest(varnok::kMaxTextLength, 'A');
    // 155 bytes and 4 check bytes are 1272 bits; 3 fill bits make 1275, or 255 symbols. With the
    // NUL that is 256 bytes.
    EXPECT_EQ(Encode(longest).size(), 255u);
    EXPECT_EQ(Encode(longest + "A"), "");
    EXPECT_EQ(varnok::CheckText(longest + "A"), varnok::TextFault::kTooLong);
}

// The worked example of varnok/README.md.
TEST(VarnokRoundTrip, WorkedExampleOfTheReadme) {
    EXPECT_EQ(varnok::Grouped(Encode("K7,ver=203,opt=A1B2")),
              "9CVJR-XK5E8-YK4C1-K5HQQ-0X1X8-4RM4C-MFWZE-BA");
    // Lower case, dashes and an "o" typed for the 0 of the fifth group: 44 characters go in, and
    // the storage comes back with the 37 normalised symbols.
    const Call call = CallVarnok("9cvjr-xk5e8-yk4c1-k5hqq-ox1x8-4rm4c-mfwze-ba");
    EXPECT_EQ(call.text, "K7,ver=203,opt=A1B2");
    EXPECT_EQ(call.code_after, "9CVJRXK5E8YK4C1K5HQQ0X1X84RM4CMFWZEBA");
}

TEST(VarnokSpelling, AnyCaseSeparatorsAndLookAlikesGiveTheNormalisedCode) {
    const std::string text = "K7,ver=203,opt=A1B2";
    const std::string code = Encode(text);  // holds 0 and 1
    // Without a 0 and a 1 in the code, the look-alike spellings below would replace nothing and
    // prove nothing.
    ASSERT_NE(code.find('0'), std::string::npos);
    ASSERT_NE(code.find('1'), std::string::npos);
    auto lower = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    auto replace = [](std::string s, char from, char to) {
        for (char& c : s) {
            c = c == from ? to : c;
        }
        return s;
    };
    const std::vector<std::string> spellings = {
        lower(code),
        varnok::Grouped(code),
        lower(varnok::Grouped(code)),
        "-" + code.substr(0, 3) + "--" + code.substr(3, 7) + " " + code.substr(10) + "-",
        replace(replace(code, '0', 'O'), '1', 'I'),
        replace(lower(code), '1', 'l'),
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const Call call = CallVarnok(spelling);
        EXPECT_EQ(call.text, text);
        EXPECT_EQ(call.code_after, code);
        EXPECT_TRUE(call.code_guard_kept);
    }
}

// Every refused code leaves a NUL in the text's first place and the code as it came.
void ExpectRefused(const std::string& code) {
    const Call call = CallVarnok(code);
    EXPECT_EQ(call.text, "");
    // A refused code must not come back half normalised: its dashes, case and look-alikes stay as
    // typed.
    EXPECT_EQ(call.code_after, code.substr(0, code.find('\0')));
    EXPECT_TRUE(call.code_guard_kept);
    EXPECT_TRUE(call.text_guard_kept);
    EXPECT_TRUE(call.text_rest_kept);
}

TEST(VarnokRefused, GarbageAndDamagedCodes) {
    const std::string code = Encode("K7,ver=203,opt=A1B2");
    std::string bad_fill = PackAsDocumented("K7");  // 6 bytes, 48 bits: 2 fill bits in the last
    // Flipping the lowest bit of the symbol's value changes only a fill bit. The text and its CRC
    // still agree, so only a check of the fill bits can refuse this code.
    bad_fill.back() =
        varnok::kAlphabet[(std::strchr(varnok::kAlphabet, bad_fill.back()) - varnok::kAlphabet) ^
                          1];
    // Here `text` holds a code. The texts with CR, LF or NUL are packed with a matching CRC,
    // because Encode refuses them; the decoder must reject them for their content. The NUL case
    // needs its explicit length of 12, or the string would end at the NUL. 156 characters give 160
    // bytes, exactly 256 symbols.
    const std::vector<TextCase> cases = {
        {"empty", ""},
        {"only dashes", "-----"},
        {"words", "hello world"},
        {"a symbol outside the alphabet", code.substr(0, 5) + "U" + code.substr(6)},
        {"last symbol dropped", code.substr(0, code.size() - 1)},
        {"a symbol added", code + "A"},
        {"first group twice", code.substr(0, 5) + code},
        {"fill bits not 0", bad_fill},
        {"check bytes only", PackAsDocumented("")},
        {"257 symbols", std::string(257, 'A')},
        {"a text with CR", PackAsDocumented("K7,ver=203\r[evil]")},
        {"a text with LF", PackAsDocumented("K7,ver=203\n[evil]")},
        {"a text with NUL", PackAsDocumented(std::string("K7,ver=203\0x", 12))},
        {"too long a text, too long a code", PackAsDocumented(std::string(156, 'A'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(c.text);
    }
}

// A hand-typed code's usual slips: one wrong symbol anywhere, or two neighbours swapped.
TEST(VarnokRefused, EveryWrongSymbolAndEverySwappedPair) {
    // A wrong symbol touches at most two payload bytes and a swapped pair at most three. CRC-32
    // detects every error burst of up to 32 bits, so refusing all of them is a firm requirement,
    // not a matter of odds.
    for (const std::string& text :
         std::vector<std::string>{"K7,ver=203,opt=A1B2", std::string(155, '\xF6')}) {
        const std::string code = Encode(text);
        int refused = 0;
        int tried = 0;
        for (std::size_t i = 0; i < code.size(); ++i) {
            for (const char* s = varnok::kAlphabet; *s != '\0'; ++s) {
                if (*s == code[i]) {
                    continue;
                }
                std::string typo = code;
                typo[i] = *s;
                ++tried;
                refused += CallVarnok(typo).text.empty() ? 1 : 0;
            }
            // Swapping equal neighbours would give back the valid code, which is rightly accepted.
            if (i + 1 < code.size() && code[i] != code[i + 1]) {
                std::string swapped = code;
                std::swap(swapped[i], swapped[i + 1]);
                ++tried;
                refused += CallVarnok(swapped).text.empty() ? 1 : 0;
            }
        }
        EXPECT_EQ(refused, tried) << "code length " << code.size();
    }
}

TEST(VarnokRefused, NullArgumentsDoNotCrash) {
    // The old content makes the NUL in the first place proof that the call wrote it.
    char text[kTextPlaces + 1] = "old";
    bx::test::ReferenceDecoder().Varnok(nullptr, text);
    EXPECT_EQ(text[0], '\0');
    char code[] = "ABC";
    bx::test::ReferenceDecoder().Varnok(code, nullptr);
    EXPECT_STREQ(code, "ABC");
}

TEST(VarnokEncoder, RefusesTextsThatCannotBeStored) {
    struct FaultCase {
        std::string text;
        varnok::TextFault fault;
        // The index of the first offending byte: for a text too long it is 155, the first one that
        // no longer fits; for an empty or a good text it is 0.
        std::size_t at;
    };
    const std::vector<FaultCase> cases = {
        {"", varnok::TextFault::kEmpty, 0},
        {std::string("K7\0x", 4), varnok::TextFault::kNul, 2},
        {"K7,ver=203\r", varnok::TextFault::kCr, 10},
        {"K7,\nver=203", varnok::TextFault::kLf, 3},
        {std::string(156, 'A'), varnok::TextFault::kTooLong, 155},
        {std::string(155, 'A'), varnok::TextFault::kNone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // No case expects 99, so the check also proves that CheckText sets the position when it
        // finds no fault.
        std::size_t at = 99;
        EXPECT_EQ(varnok::CheckText(c.text, &at), c.fault);
        EXPECT_EQ(at, c.at);
        char code[varnok::kMaxCodeLength + 1] = "untouched";
        const std::size_t length = varnok::Encode(c.text, code);
        if (c.fault == varnok::TextFault::kNone) {
            EXPECT_EQ(length, varnok::kMaxCodeLength);
        } else {
            EXPECT_EQ(length, 0u);
            // A refused text must leave the caller's buffer unwritten, without even a NUL in its
            // first place.
            EXPECT_STREQ(code, "untouched");
        }
    }
}

}  // namespace
