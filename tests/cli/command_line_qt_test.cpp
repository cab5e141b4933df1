// The Linux program's command line as Qt's parser reads it: the same table of cases as the Windows
// program's parser, and file names that are not UTF-8. Needs GoogleTest and Qt6 Core; no
// application object, as the program has none when it reads its command line.
#include <gtest/gtest.h>

#include "cli/command_line_qt.h"
#include "tests/cli/command_line_cases.h"

namespace {

TEST(ParseCommandLineQt, ReadsTheTableOfCasesAsTheWindowsParserDoes) {
    for (const auto& c : bx::test::kCommandLineCases) {
        SCOPED_TRACE(bx::test::Joined(c.args));
        const bx::CommandLine got = bx::ParseCommandLineQt(c.args);
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.settings_file, c.settings);
        EXPECT_EQ(got.carrier_file, c.carrier);
        EXPECT_EQ(got.check, c.check);
        EXPECT_EQ(got.diff, c.diff);
        EXPECT_EQ(got.json, c.json);
        EXPECT_EQ(got.backup, c.backup);
        EXPECT_EQ(got.restore_file, c.restore);
        EXPECT_EQ(got.error.empty(), c.action != bx::Action::kUsageError) << got.error;
        const bx::CommandLine windows = bx::ParseArguments(c.args, false);
        EXPECT_EQ(got.error, windows.error) << "both parsers word their errors alike";
    }
}

TEST(ParseCommandLineQt, FileNamesComeBackByteForByte) {
    const std::string latin1 = "/srv/Ger\xE4te/DrvK7.ini";  // not UTF-8
    const std::string utf8 = "/srv/Ger\xC3\xA4te/DrvK7.ini";
    const bx::CommandLine got = bx::ParseCommandLineQt({"--settings", latin1, "--carrier", utf8});
    EXPECT_EQ(got.action, bx::Action::kUpdate);
    EXPECT_EQ(got.settings_file, latin1);
    EXPECT_EQ(got.carrier_file, utf8);
}

}  // namespace
