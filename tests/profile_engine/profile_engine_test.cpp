// The profile engine in memory: several changes of one put against the same changes put one
// after another, and what an edit gives the file layer to write.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "profile/engine.h"

namespace {

using bx::EditProfile;
using bx::ProfileChange;
using bx::ProfileEdit;
using bx::ProfileError;

std::string Joined(const ProfileEdit& edit) {
    std::string text;
    for (const std::string_view piece : edit.pieces()) {
        text.append(piece);
    }
    return text;
}

// The text after `changes` put one at a time; nullopt when one of them is refused.
std::optional<std::string> OneAfterAnother(std::string text,
                                           const std::vector<ProfileChange>& changes) {
    for (const ProfileChange& change : changes) {
        ProfileEdit edit;
        if (EditProfile(text, {&change, 1}, edit) != ProfileError::kNone) {
            return std::nullopt;
        }
        text = Joined(edit);
    }
    return text;
}

std::string Utf16Le(std::string_view ascii) {
    std::string text = "\xFF\xFE";
    for (const char c : ascii) {
        text += c;
        text += '\0';
    }
    return text;
}

struct SeveralCase {
    const char* what;
    std::string before;
    std::vector<ProfileChange> changes;
};

// Several changes in one edit make the text that the same changes make one after another; the
// edit says where the first changed byte is, and the pieces from there are the rest of it.
TEST(ProfileEngine, SeveralChangesMakeWhatTheyMakeOneAfterAnother) {
    const SeveralCase cases[] = {
        {"both keys into a file without the section",
         "[Other]\r\nk=v\r\n",
         {{"Driver", "Code", "K7-1"}, {"Driver", "OPT", "K7,ver=203"}}},
        {"both keys replaced, keeping the blank line and the comment after them",
         "[Driver]\r\nCode=OLD\r\nOPT=old\r\n\r\n; end\r\n",
         {{"Driver", "Code", "NEW-CODE"}, {"Driver", "OPT", "new"}}},
        {"one key that the file holds already, one new",
         "[Driver]\nCode=SAME\n",
         {{"Driver", "Code", "SAME"}, {"Driver", "OPT", "added"}}},
        {"a key set, then deleted: nothing changes",
         "[Driver]\r\nCode=A\r\n",
         {{"Driver", "OPT", "x"}, {"Driver", "OPT", nullptr}}},
        {"a section deleted, then made again",
         "[Driver]\r\nCode=A\r\nOPT=B\r\n[Tail]\r\nz=1\r\n",
         {{"Driver", nullptr, nullptr}, {"Driver", "Code", "C"}}},
        {"an empty file", "", {{"Driver", "Code", "A"}, {"Driver", "OPT", "B"}}},
        {"UTF-16 keeps its encoding",
         Utf16Le("[Driver]\r\nCode=OLD\r\n"),
         {{"Driver", "Code", "NEW"}, {"Driver", "OPT", "B"}}},
        {"a UTF-16 file whose last byte is half a unit",
         Utf16Le("[Driver]\r\nCode=X").append("A"),
         {{"Driver", "OPT", "B"}, {"Other", "k", "v"}}},
    };
    for (const SeveralCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> expected = OneAfterAnother(c.before, c.changes);
        ASSERT_TRUE(expected);
        ProfileEdit edit;
        ASSERT_EQ(EditProfile(c.before, c.changes, edit), ProfileError::kNone);
        const std::string after = Joined(edit);
        EXPECT_EQ(after, *expected);
        EXPECT_EQ(edit.changed(), after != c.before);
        EXPECT_EQ(edit.size(), after.size());
        const std::size_t first = edit.first_changed();
        ASSERT_LE(first, std::min(after.size(), c.before.size()));
        EXPECT_EQ(after.substr(0, first), c.before.substr(0, first));
        if (edit.changed() && first < std::min(after.size(), c.before.size())) {
            EXPECT_NE(after[first], c.before[first]);
        }
        std::string rest;
        for (const std::string_view piece : edit.PiecesFrom(first)) {
            rest.append(piece);
        }
        EXPECT_EQ(rest, after.substr(first));
    }
}

// A put of several changes that one of them refuses is refused whole, and leaves the edit as it
// was: nothing is to be written.
TEST(ProfileEngine, OneRefusedChangeRefusesThemAll) {
    struct Case {
        const char* what;
        std::string before;
        std::vector<ProfileChange> changes;
        ProfileError error;
    };
    const Case cases[] = {
        {"a line break in the second value",
         "[Driver]\r\nCode=A\r\n",
         {{"Driver", "Code", "B"}, {"Driver", "OPT", "x\r\n[evil]"}},
         ProfileError::kInvalidName},
        {"a null section in the second change",
         "[Driver]\r\nCode=A\r\n",
         {{"Driver", "Code", "B"}, {nullptr, "OPT", "x"}},
         ProfileError::kInvalidName},
        {"the second change would make the file begin with a byte-order mark",
         "[Driver]\r\nCode=A\r\n",
         {{"Driver", "Code", "B"}, {"", "\xFF\xFEx", "1"}},
         ProfileError::kStartsWithMark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileEdit edit;
        const ProfileChange earlier{"Driver", "Code", "EARLIER"};
        ASSERT_EQ(EditProfile(c.before, {&earlier, 1}, edit), ProfileError::kNone);
        const std::string earlier_text = Joined(edit);

        EXPECT_EQ(EditProfile(c.before, c.changes, edit), c.error);
        EXPECT_EQ(Joined(edit), earlier_text);
        EXPECT_TRUE(edit.changed());
    }
}

// Text put after a UTF-16 file whose last byte is half a unit makes a whole unit of it, for every
// value of that byte: the line that holds it reads as it did ('?' for the half), and the new text
// reads as put. (read_utf16_completed_units in the conformance corpus reads the same units with
// Kernel32.)
TEST(ProfileEngine, TheLoneLastByteOfAUtf16FileBecomesAUnitThatReadsAsBefore) {
    for (const bool little_endian : {true, false}) {
        SCOPED_TRACE(little_endian ? "UTF-16 LE" : "UTF-16 BE");
        std::string file = little_endian ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : std::string_view("[S]\r\nk=v")) {
            file += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
        }
        for (int lone = 0; lone < 256; ++lone) {
            SCOPED_TRACE(lone);
            const std::string before = file + static_cast<char>(lone);
            char value[16];
            ASSERT_EQ(bx::ReadProfile(before, "S", "k", "d", value, sizeof value), 2u);
            ASSERT_STREQ(value, "v?");

            const ProfileChange change{"T", "n", "1"};
            ProfileEdit edit;
            ASSERT_EQ(EditProfile(before, {&change, 1}, edit), ProfileError::kNone);
            const std::string after = Joined(edit);
            EXPECT_EQ(after.substr(0, before.size()), before);
            EXPECT_EQ((after.size() - 2) % 2, 0u);
            EXPECT_EQ(bx::ReadProfile(after, "S", "k", "d", value, sizeof value), 2u);
            EXPECT_STREQ(value, "v?");
            EXPECT_EQ(bx::ReadProfile(after, "T", "n", "d", value, sizeof value), 1u);
            EXPECT_STREQ(value, "1");
        }
    }
}

// A key that begins with '[' is put exactly where it reads back: its line is a header once it
// holds a ']' (in the key or in the value), and only then is the put refused. Each key that is
// put reads back from files of each encoding; a refused one, written as it stands, would indeed
// read as no key.
TEST(ProfileEngine, AKeyBeginningWithABracketIsRefusedOnlyWhereItWouldNotReadBack) {
    struct Case {
        const char* key;
        const char* value;
        bool refused;
    };
    const Case cases[] = {
        {"[k", "v", false},    {"[", "v", false},      {"[[", "v", false},  {"[k x", "v", false},
        {" \t[k", "v", false}, {"[k", "", false},      {"[k", "[v", false}, {"k]", "v]", false},
        {"[k]", "v", true},    {"[k]x", "v", true},    {"[]", "v", true},   {"[k", "a]b", true},
        {"[k", "]", true},     {" [ k ] ", "v", true},
    };
    const std::string files[] = {"", "[Driver]\r\nCode=OLD\r\n", "\xEF\xBB\xBF[Driver]\nCode=OLD\n",
                                 Utf16Le("[Driver]\r\nCode=OLD\r\n")};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("key \"") + c.key + "\", value \"" + c.value + "\"");
        std::string key = c.key;
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        char value[32];
        for (const std::string& before : files) {
            SCOPED_TRACE(testing::PrintToString(before.substr(0, 3)));
            const ProfileChange change{"Driver", c.key, c.value};
            ProfileEdit edit;
            const ProfileError error = EditProfile(before, {&change, 1}, edit);
            if (c.refused) {
                EXPECT_EQ(error, ProfileError::kInvalidName);
                continue;
            }
            ASSERT_EQ(error, ProfileError::kNone);
            const std::string after = Joined(edit);
            EXPECT_EQ(bx::ReadProfile(after, "Driver", key.c_str(), "dflt", value, sizeof value),
                      std::strlen(c.value));
            EXPECT_STREQ(value, c.value);
            if (!before.empty()) {
                EXPECT_EQ(bx::ReadProfile(after, "Driver", "Code", "dflt", value, sizeof value),
                          3u);
                EXPECT_STREQ(value, "OLD");
            }
        }
        if (c.refused) {
            const std::string raw = "[Driver]\r\n" + key + "=" + c.value + "\r\n";
            EXPECT_EQ(bx::ReadProfile(raw, "Driver", key.c_str(), "dflt", value, sizeof value), 4u);
            EXPECT_STREQ(value, "dflt");
        }
    }
}

}  // namespace
