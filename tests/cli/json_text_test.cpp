// JSON strings and objects of --json: RFC 8259's escapes, and Windows-1252 made UTF-8.
// Needs GoogleTest and bxupdate_cli.
#include <gtest/gtest.h>

#include <string>

#include "cli/json_text.h"

namespace {

TEST(JsonString, EscapesAndWindows1252AsUtf8) {
    const struct {
        const char* what;
        std::string bytes;
        std::string json;
    } cases[] = {
        {"plain ASCII", "DrvK7.ini", "\"DrvK7.ini\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "C:\\\"x\"", R"("C:\\\"x\"")"},
        {"slash as it stands", "/srv/a", "\"/srv/a\""},
        {"line breaks and TAB", "a\r\n\tb", R"("a\u000D\u000A\u0009b")"},
        {"NUL and ESC", std::string("a\0b\x1B", 4), R"("a\u0000b\u001B")"},
        {"DEL", "\x7F", R"("\u007F")"},
        {"Latin-1 letters", "M\xF6glich \xE9", "\"M\xC3\xB6glich \xC3\xA9\""},
        {"no-break space and \xFF", "\xA0\xFF", "\"\xC2\xA0\xC3\xBF\""},
        {"1252's own 80..9F", "\x80\x85\x99", "\"\xE2\x82\xAC\xE2\x80\xA6\xE2\x84\xA2\""},
        {"1252's undefined bytes are C1 controls", "\x81\x8D\x8F\x90\x9D",
         R"("\u0081\u008D\u008F\u0090\u009D")"},
        {"UTF-8 in a file is taken as 1252", "\xC3\xA4", "\"\xC3\x83\xC2\xA4\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::JsonString(c.bytes), c.json);
    }
}

TEST(JsonObject, MembersInOrderOnOneLine) {
    EXPECT_EQ(bx::JsonObject().Text(), "{}");
    bx::JsonObject inner;
    inner.String("named", std::string("a\"b"));
    bx::JsonObject object;
    object.String("s", std::string("\xE4"))
        .String("none", std::nullopt)
        .Bool("yes", true)
        .Bool("no", false)
        .Null("backup")
        .Raw("settings", inner.Text());
    EXPECT_EQ(object.Text(),
              "{\"s\": \"\xC3\xA4\", \"none\": null, \"yes\": true, \"no\": false, \"backup\": "
              "null, \"settings\": {\"named\": \"a\\\"b\"}}");
}

}  // namespace
