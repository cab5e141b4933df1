// The command line's console on Linux: the program's own texts in the locale's encoding, and full
// names of the files named on it. Needs GoogleTest and bxupdate_cli.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "cli/console.h"

namespace {

// Sets LC_CTYPE for the life of the object, then puts the old one back.
class ScopedCtype {
  public:
    explicit ScopedCtype(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ScopedCtype() { std::setlocale(LC_CTYPE, old_.c_str()); }
    ScopedCtype(const ScopedCtype&) = delete;
    ScopedCtype& operator=(const ScopedCtype&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

TEST(ConsoleText, TheFailureCaptionAsTheTerminalShowsIt) {
    const char* caption = "Update nicht m\xF6glich - Update failed";
    const std::string utf8 = "Update nicht m\xC3\xB6glich - Update failed";
    for (const char* locale : {"C.UTF-8", "C", "POSIX"}) {
        SCOPED_TRACE(locale);
        const ScopedCtype ctype(locale);
        ASSERT_TRUE(ctype.ok());
        // UTF-8 where the locale says so, and in the ASCII locales, which cannot hold the "ö".
        EXPECT_EQ(bx::ConsoleText(caption), utf8);
        EXPECT_EQ(bx::ConsoleText("Option Update completed!"), "Option Update completed!");
    }
    const ScopedCtype ctype("C.UTF-8");
    // Windows-1252's own characters above 7F: the euro sign and typographic quotes.
    EXPECT_EQ(bx::ConsoleText("\x80\x84\x93"), "\xE2\x82\xAC\xE2\x80\x9E\xE2\x80\x9C");
}

TEST(FullPath, RelativeNamesFromTheCurrentFolder) {
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(bx::FullPath("DrvK7.ini"), here + "/DrvK7.ini");
    EXPECT_EQ(bx::FullPath("sub/DrvK7.ini"), here + "/sub/DrvK7.ini");
    EXPECT_EQ(bx::FullPath("/srv/DrvK7.ini"), "/srv/DrvK7.ini");
    // Drive paths go through the drive mapping later, as they stand.
    EXPECT_EQ(bx::FullPath("a:\\CODE.INI"), "a:\\CODE.INI");
    EXPECT_EQ(bx::FullPath("C:/Programme/Brelvix/DrvK7.ini"), "C:/Programme/Brelvix/DrvK7.ini");
}

}  // namespace
