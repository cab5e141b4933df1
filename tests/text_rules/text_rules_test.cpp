// The text rules on 8-bit text: positions from 1, searches that yield 0, takes that fault on a
// negative length. Tables of cases; each row is one rule's edge.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "update/text_rules.h"

namespace {

using namespace std::literals;
using bx::TextFault;

TEST(Search, FindsFirstMatchFromOneOrZero) {
    struct {
        std::string_view text, needle;
        std::size_t at;
    } const cases[] = {
        {"abc", "a", 1}, {"abc", "c", 3},  {"abcabc", "bc", 2},      {"abc", "d", 0},
        {"", "a", 0},    {"ab", "abc", 0}, {"aVER=ver=", "ver=", 6}, {"x\0y"sv, "\0"sv, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::Search(c.text, c.needle), c.at) << c.text << " / " << c.needle;
    }
}

TEST(Take, GivesWhatIsThereAndFaultsOnNegativeLength) {
    struct {
        std::string_view text;
        long long start, length;
        std::string_view taken;
    } const cases[] = {
        {"abcdef", 1, 3, "abc"}, {"abcdef", 4, 3, "def"}, {"abcdef", 5, 3, "ef"},
        {"abcdef", 7, 3, ""},    {"abcdef", 99, 1, ""},   {"abcdef", 2, 0, ""},
        {"", 1, 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::Take(c.text, c.start, c.length), c.taken)
            << c.text << " from " << c.start << " length " << c.length;
    }
    EXPECT_THROW(bx::Take("abc", 1, -1), TextFault);
    EXPECT_THROW(bx::Take("", 1, -1), TextFault);
}

TEST(CutAtNul, TakesBeforeFirstNulAndFaultsWithoutOne) {
    EXPECT_EQ(bx::CutAtNul("abc\0def\0"s), "abc");
    EXPECT_EQ(bx::CutAtNul("\0abc"s), "");
    // The text buffer's leftovers behind the NUL are never read.
    EXPECT_EQ(bx::CutAtNul("K7\0"s + std::string(253, 'z')), "K7");
    EXPECT_EQ(bx::CutAtNul("\xE4\xF6\xFC\0"s), "\xE4\xF6\xFC");
    EXPECT_THROW(bx::CutAtNul(std::string(256, 'A')), TextFault);
    EXPECT_THROW(bx::CutAtNul(""), TextFault);
}

TEST(DriverTypeOf, TextBeforeFirstComma) {
    struct {
        std::string_view text, type;
    } const cases[] = {
        {"K7,ver=203", "K7"},
        {",ver=203", ""},
        {"AB,CD,EF", "AB"},
        {"\xC4x,y", "\xC4x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::DriverTypeOf(c.text), c.type) << c.text;
    }
    EXPECT_THROW(bx::DriverTypeOf("K7ver=203"), TextFault);
    EXPECT_THROW(bx::DriverTypeOf(""), TextFault);
}

TEST(VersionTagOf, ThreeBehindFirstVerOrPositionsFourToSix) {
    struct {
        std::string_view text, tag;
    } const cases[] = {
        {"K7,ver=203,opt=1", "203"},  // comma at 3, "ver=" at 4..7
        {"AB,xver=123", "123"},       // "ver=" at 5..8
        {"K7,ver=", ""},              // "ver=" at the very end
        {"K7,ver=20", "20"},          // only two behind it
        {"K7,ver=1,ver=2", "1,v"},    // the first match wins
        {"ver=9,x", "9,x"},           // found inside the driver type
        {"K7,abcdef", "abc"},         // no "ver=": positions 4 to 6
        {"K7,VER=203", "VER"},        // capitals are not "ver="
        {"abcd", "d"},
        {"abc", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::VersionTagOf(c.text), c.tag) << c.text;
    }
}

TEST(FilterFor, DescriptionAndPatternOfDriverType) {
    EXPECT_EQ(bx::FilterFor("K7"), "Brelvix Settings (DrvK7.ini)|DrvK7.ini|");
    EXPECT_EQ(bx::FilterFor(""), "Brelvix Settings (Drv.ini)|Drv.ini|");
}

}  // namespace
