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

// A driver type goes into the filter twice and into the one file name it offers: what would add
// an entry, a pattern, a wildcard or a folder is found; bytes from 0x80 up are ordinary.
TEST(FilterBreakingPosition, FindsWhatTheFilterCannotCarry) {
    struct {
        std::string_view type;
        std::size_t at;
    } const cases[] = {
        {"K7", 0},          {"", 0},      {"\xE4\xFC\x80\xFF", 0},
        {"K-7_x.y (2)", 0}, {"K|7", 2},   {"K7;*", 3},
        {"*", 1},           {"K?", 2},    {"../K7", 3},
        {"..\\K7", 3},      {"C:K7", 2},  {"K<7", 2},
        {"K>7", 2},         {"K\"7", 2},  {"K\t7", 2},
        {"K7\x1F", 3},      {"\xE4|", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::FilterBreakingPosition(c.type), c.at) << c.type;
    }
}

// The command line's rule: the file name behind the last '/' or '\' is the one the filter offers,
// in any ASCII letter case; a folder of that name does not count.
TEST(IsSettingsFileNameFor, MatchesLastComponentIgnoringAsciiCase) {
    struct {
        std::string_view file_name, type;
        bool matches;
    } const cases[] = {
        {"DrvK7.ini", "K7", true},
        {"/home/tech/DrvK7.ini", "K7", true},
        {"C:\\Programme\\Brelvix\\drvk7.INI", "K7", true},
        {"C:\\Programme/Brelvix\\DRVK7.ini", "K7", true},
        {"/x/Drv.ini", "", true},
        {"/x/Drv\xE4.ini", "\xE4", true},
        {"/x/Drv\xC4.ini", "\xE4", false},  // case beyond ASCII is not folded
        {"/x/DrvQ12.ini", "K7", false},
        {"/x/DrvK7.ini.bak", "K7", false},
        {"/x/OldDrvK7.ini", "K7", false},
        {"/x/DrvK7.ini/Other.ini", "K7", false},
        {"C:\\DrvK7.ini\\Other.ini", "K7", false},
        {"/x/DrvK7.ini/", "K7", false},
        {"", "K7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::IsSettingsFileNameFor(c.file_name, c.type), c.matches)
            << c.file_name << " / " << c.type;
    }
}

}  // namespace
