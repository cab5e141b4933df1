// The unified diff that --diff prints: exact texts for the shapes a settings file's change takes,
// and changes of every kind between random texts, each applied back to give the new text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/unified_diff.h"

namespace {

// Holds bx::UnifiedDiff to literal outputs first, then to a round trip: Apply, a small patch
// reader of this file's own, rebuilds the new text from the old text and the diff. The literal
// cases fix the layout of headers, ranges and end marks, which Apply reads only loosely. The
// random cases cover combinations of repeated, empty and unterminated lines that nobody would list
// by hand. Apply reports a diff that does not fit through its error string, which the round trip
// prints when the result differs.
TEST(UnifiedDiff, ExactTexts) {
    const std::string kHead = "--- DrvK7.ini\n+++ DrvK7.ini\n";
    // The two cases with distant changes sit on either side of the merging limit. With 1 and 10
    // changed, the context 2 to 4 and 7 to 9 leaves 5 and 6 out, so there are two hunks; with 1
    // and 8 changed, 2 to 4 and 5 to 7 meet without a gap and give one.
    const struct {
        const char* what;
        std::string before;
        std::string after;
        std::string diff;
    } cases[] = {
        {"the same text: nothing", "[Driver]\r\nCode=1\r\n", "[Driver]\r\nCode=1\r\n", ""},
        {"a value in CRLF lines, the CR kept",
         "; c\r\n[Driver]\r\nPort=LPT1\r\nCode=OLD\r\nOPT=K7,ver=100\r\nSpeed=1\r\n[P]\r\nX=1\r\n",
         "; c\r\n[Driver]\r\nPort=LPT1\r\nCode=NEW\r\nOPT=K7,ver=203\r\nSpeed=1\r\n[P]\r\nX=1\r\n",
         kHead +
             "@@ -1,8 +1,8 @@\n ; c\r\n [Driver]\r\n Port=LPT1\r\n-Code=OLD\r\n-OPT=K7,ver=100\r\n"
             "+Code=NEW\r\n+OPT=K7,ver=203\r\n Speed=1\r\n [P]\r\n X=1\r\n"},
        {"a new file", "", "[Driver]\r\nCode=1\r\n",
         kHead + "@@ -0,0 +1,2 @@\n+[Driver]\r\n+Code=1\r\n"},
        {"one line among many, with three lines of context", "a\nb\nc\nd\ne\nf\ng\nh\n",
         "a\nb\nc\nd\nE\nf\ng\nh\n", kHead + "@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n"},
        {"changes far apart: two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
         "x\n2\n3\n4\n5\n6\n7\n8\n9\ny\n",
         kHead + "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+y\n"},
        {"changes six lines apart: one hunk", "1\n2\n3\n4\n5\n6\n7\n8\n",
         "x\n2\n3\n4\n5\n6\n7\ny\n",
         kHead + "@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y\n"},
        {"a last line without a line end", "[Driver]\nCode=1", "[Driver]\nCode=2",
         kHead + "@@ -1,2 +1,2 @@\n [Driver]\n-Code=1\n\\ No newline at end of file\n+Code=2\n"
                 "\\ No newline at end of file\n"},
        {"a line end added to the last line", "a\nb", "a\nb\n",
         kHead + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::UnifiedDiff(c.before, c.after, "DrvK7.ini"), c.diff);
    }
}

// What a line of the file holds, as the diff shows it: control bytes as %HH, the line end kept.
TEST(UnifiedDiff, ControlBytesOfALineShowEscaped) {
    const std::string kHead = "--- DrvK7.ini\n+++ DrvK7.ini\n@@ -1,2 +1,2 @@\n";
    const struct {
        const char* what;
        std::string line;   // the first line of the file, which the diff shows as context
        std::string shown;  // as it shows it
    } cases[] = {
        {"ESC", "Port=\x1b[2J\r\n", " Port=%1B[2J\r\n"},
        {"BEL", "Port=\a\n", " Port=%07\n"},
        {"an OSC 52 sequence", "X=\x1b]52;c;ZXZpbA==\x07\r\n", " X=%1B]52;c;ZXZpbA==%07\r\n"},
        {"a CR that is no CR LF line end", "A=1\rB=2\r\r\n", " A=1%0DB=2%0D\r\n"},
        {"DEL and NUL", std::string("A=\x7f\0\n", 5), " A=%7F%00\n"},
        {"a TAB stays", "A=\t1\n", " A=\t1\n"},
        {"bytes from 80 hex on stay", "A=Ger\xe4te \xc3\xa4\n", " A=Ger\xe4te \xc3\xa4\n"},
        {"a percent sign stays", "A=%1B\n", " A=%1B\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::UnifiedDiff(c.line + "Code=1\n", c.line + "Code=2\n", "DrvK7.ini"),
                  kHead + c.shown + "-Code=1\n+Code=2\n");
    }
    // A last line without a line end that ends in a CR: the CR is no line end.
    EXPECT_EQ(bx::UnifiedDiff("A=1\r", "A=2\r", "f"),
              "--- f\n+++ f\n@@ -1 +1 @@\n-A=1%0D\n\\ No newline at end of file\n+A=2%0D\n"
              "\\ No newline at end of file\n");
}

TEST(UnifiedDiff, UnusualNamesAreQuotedAsGitQuotesThem) {
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"a plain path", "/srv/brelvix/DrvK7.ini", "/srv/brelvix/DrvK7.ini"},
        {"a Windows path: its backslashes are no reason", "C:\\Programme\\Brelvix\\DrvK7.ini",
         "C:\\Programme\\Brelvix\\DrvK7.ini"},
        {"bytes from 80 hex on are text", "/srv/Ger\xe4te/DrvK7.ini", "/srv/Ger\xe4te/DrvK7.ini"},
        {"line breaks that would forge headers and a hunk",
         "/srv/a\n+++ b/x\n@@ -1 +1 @@\n/DrvK7.ini",
         "\"/srv/a\\n+++ b/x\\n@@ -1 +1 @@\\n/DrvK7.ini\""},
        {"ESC and BEL", "/srv/\x1b]52;c;eA==\x07/DrvK7.ini",
         "\"/srv/\\033]52;c;eA==\\a/DrvK7.ini\""},
        {"CR, TAB, DEL", "/s\r\t\x7f/DrvK7.ini", "\"/s\\r\\t\\177/DrvK7.ini\""},
        {"a double quote, and then a backslash is escaped too", "C:\\a\"b\\DrvK7.ini",
         "\"C:\\\\a\\\"b\\\\DrvK7.ini\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::DiffHeaderName(c.name), c.shown);
        EXPECT_EQ(bx::UnifiedDiff("a\n", "b\n", c.name),
                  "--- " + c.shown + "\n+++ " + c.shown + "\n@@ -1 +1 @@\n-a\n+b\n");
    }
}

// A line as long as the file goes to the sink in pieces, none of them the whole line.
TEST(UnifiedDiff, WrittenInPiecesWhateverTheLineLength) {
    const std::string line(std::size_t{1} << 20, 'x');
    const std::string before = "[Driver]\n" + line + "\nCode=1\n";
    const std::string after = "[Driver]\n" + line + "\nCode=2\n" + line + "\x1b";
    std::string whole;
    std::size_t largest = 0;
    bx::WriteUnifiedDiff(before, after, "f", [&](std::string_view piece) {
        whole += piece;
        largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(whole, bx::UnifiedDiff(before, after, "f"));
    EXPECT_EQ(whole, "--- f\n+++ f\n@@ -1,3 +1,4 @@\n [Driver]\n " + line +
                         "\n-Code=1\n+Code=2\n+" + line + "%1B\n\\ No newline at end of file\n");
    EXPECT_LT(largest, line.size() / 4);
}

// The hunks of `diff` applied to `before`; what does not fit is an error in `error`.
std::string Apply(const std::string& before, const std::string& diff, std::string& error) {
    // Each old line keeps its LF, so "a\nb" becomes "a\n" and "b", and an empty text gives no
    // lines at all.
    std::vector<std::string> old_lines;
    for (std::size_t at = 0; at < before.size();) {
        const std::size_t end = before.find('\n', at);
        const std::size_t next = end == std::string::npos ? before.size() : end + 1;
        old_lines.push_back(before.substr(at, next - at));
        at = next;
    }
    std::istringstream in(diff);
    std::string line;
    std::string out;
    std::size_t used = 0;  // old lines copied or consumed so far
    // The two file name lines are skipped unread.
    std::getline(in, line);
    std::getline(in, line);
    // The newest line waits in pending, because the mark that takes its LF away comes only after
    // it in the diff.
    std::string* last = nullptr;  // the line that a "\ No newline" mark ends
    std::string pending;
    while (std::getline(in, line)) {
        if (line.rfind("@@ -", 0) == 0) {
            // "-A,B": the old lines from A (1 for the first), or after line A when B is 0.
            const std::string range = line.substr(4, line.find(' ', 4) - 4);
            const std::size_t comma = range.find(',');
            const std::size_t first = std::stoul(range);
            const bool none =
                comma != std::string::npos && std::stoul(range.substr(comma + 1)) == 0;
            const std::size_t start = none ? first : first - 1;
            // The previous hunk's last line must go out before the untouched lines between the
            // hunks, or the two would change places.
            out += pending;
            pending.clear();
            last = nullptr;
            for (; used < start && used < old_lines.size(); ++used) {
                out += old_lines[used];
            }
            continue;
        }
        if (line == "\\ No newline at end of file") {
            // After a removed line pending is already empty, so its mark changes nothing in the
            // output.
            if (last != nullptr && !last->empty() && last->back() == '\n') {
                last->pop_back();
            }
            continue;
        }
        out += pending;
        pending = line.substr(1) + "\n";
        last = &pending;
        const char op = line[0];
        if (op == ' ' || op == '-') {
            // The second comparison lets an old last line without LF match: its mark has not been
            // read yet, so pending still ends in an LF.
            if (used >= old_lines.size() ||
                (old_lines[used] != pending && old_lines[used] + "\n" != pending)) {
                error = "a line of the diff is not in the old text: " + line;
                return {};
            }
            ++used;
        }
        // A removed line is checked against the old text and counted as used, but never written.
        if (op == '-') {
            pending.clear();
        }
    }
    out += pending;
    for (; used < old_lines.size(); ++used) {
        out += old_lines[used];
    }
    return out;
}

TEST(UnifiedDiff, AppliedToTheOldTextGivesTheNew) {
    // A fixed seed and plain remainders, not a standard distribution, give the same texts on each
    // run and with each standard library.
    std::mt19937 random(20261219);
    const std::vector<std::string> pieces = {"[Driver]\r\n", "Code=1\r\n", "OPT=K7\r\n", "x\n",
                                             "\n",           "; c\r\n",    "y"};
    const auto text = [&] {
        std::string t;
        // 0 to 11 lines, so empty texts on either side come up too.
        const auto lines = random() % 12;
        for (unsigned i = 0; i < lines; ++i) {
            std::string piece = pieces[random() % pieces.size()];
            if (piece == "y" && i + 1 < lines) {
                piece = "y\n";  // a line without its LF only at the end
            }
            t += piece;
        }
        return t;
    };
    for (int round = 0; round < 2000; ++round) {
        const std::string before = text();
        const std::string after = text();
        // The last argument runs through 0, 1, 2 and 3, with 500 rounds for each.
        const std::string diff =
            bx::UnifiedDiff(before, after, "f", static_cast<std::size_t>(round % 4));
        SCOPED_TRACE(testing::Message() << "before " << testing::PrintToString(before) << " after "
                                        << testing::PrintToString(after) << "\n"
                                        << diff);
        if (before == after) {
            ASSERT_EQ(diff, "");
            continue;
        }
        std::string error;
        // Apply has run by the time error is streamed, so the message holds its reason.
        ASSERT_EQ(Apply(before, diff, error), after) << error;
    }
}

}  // namespace
