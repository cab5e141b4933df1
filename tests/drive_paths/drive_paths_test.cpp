// Windows drive paths mapped to folders through `dosdevices/x:` links, with names found without
// regard to case, and settings files named so. Each test builds its own drives in a temporary
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive_paths.h"
#include "profile/case_blind_name.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(IsDrivePath, LetterColonAndSeparator) {
    struct {
        const char* path;
        bool drive;
    } const cases[] = {
        {"a:\\CODE.INI", true},
        {"C:/Programme", true},
        {"z:", true},
        {"a:CODE.INI", false},
        {"1:\\x", false},
        {"ab:\\x", false},
        {"/tmp/x", false},
        {"", false},
        {"\\\\server\\share", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::IsDrivePath(c.path), c.drive) << c.path;
    }
}

class NativePathTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "conf" / "dosdevices");
        fs::create_directories(root_ / "floppy");
        fs::create_directories(root_ / "disk" / "Programme" / "Brelvix");
        bx::test::WriteBytes(root_ / "floppy" / "code.ini", "[Driver]\n");
        bx::test::WriteBytes(root_ / "disk" / "Programme" / "Brelvix" / "DrvK7.ini", "[Driver]\n");
        fs::create_directory_symlink(root_ / "floppy", Link("a:"));
        // Relative, as Wine's own links are.
        fs::create_directory_symlink("../../disk", Link("c:"));
    }
    fs::path Link(const char* name) const { return root_ / "conf" / "dosdevices" / name; }
    std::string Map(const std::string& path) const {
        return bx::NativePath(path, {(root_ / "conf").string()});
    }
    std::string Under(const fs::path& p) const { return (root_ / p).string(); }

    const bx::test::TempFolder temp_{"bxupdate-drives"};
    const fs::path root_ = temp_.path();
};

TEST_F(NativePathTest, DriveLettersFollowTheirLinks) {
    struct {
        const char* windows;
        fs::path native;  // under the test's folder
    } const cases[] = {
        {"a:\\code.ini", "floppy/code.ini"},
        {"a:\\CODE.INI", "floppy/code.ini"},  // found without regard to case
        {"A:/CODE.INI", "floppy/code.ini"},
        {"C:\\Programme\\Brelvix", "disk/Programme/Brelvix"},
        {"c:\\PROGRAMME\\brelvix\\drvk7.ini", "disk/Programme/Brelvix/DrvK7.ini"},
        {"C:\\Programme\\\\Brelvix\\.\\DrvK7.ini", "disk/Programme/Brelvix/DrvK7.ini"},
        {"C:\\Programme\\Brelvix\\DrvNew.ini", "disk/Programme/Brelvix/DrvNew.ini"},  // kept
        {"c:\\programme\\Missing\\x.ini", "disk/Programme/Missing/x.ini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Map(c.windows), Under(c.native)) << c.windows;
    }
}

TEST_F(NativePathTest, ExactNameWinsOverOtherCase) {
    bx::test::WriteBytes(root_ / "floppy" / "CODE.INI", "[Driver]\n");
    EXPECT_EQ(Map("a:\\CODE.INI"), Under("floppy/CODE.INI"));
    EXPECT_EQ(Map("a:\\code.ini"), Under("floppy/code.ini"));
    // Neither matches exactly: the same one every time.
    EXPECT_EQ(Map("a:\\Code.Ini"), Under("floppy/CODE.INI"));
}

TEST_F(NativePathTest, FirstFolderWithLinkWins) {
    fs::create_directories(root_ / "etc" / "dosdevices");
    fs::create_directories(root_ / "other");
    fs::create_directory_symlink(root_ / "other", root_ / "etc" / "dosdevices" / "a:");
    fs::create_directory_symlink(root_ / "other", root_ / "etc" / "dosdevices" / "d:");
    const std::vector<std::string> dirs = {(root_ / "conf").string(), (root_ / "etc").string()};
    EXPECT_EQ(bx::NativePath("a:\\x", dirs), Under("floppy/x"));
    EXPECT_EQ(bx::NativePath("d:\\x", dirs), Under("other/x"));
}

TEST(NativePath, DefaultsWithoutLinksAndOtherPathsUnchanged) {
    const std::vector<std::string> none = {"/nonexistent-bxupdate-config"};
    EXPECT_EQ(bx::NativePath("a:\\CODE.INI", none), "/media/floppy/CODE.INI");
    EXPECT_EQ(bx::NativePath("C:\\", none), "/");
    EXPECT_EQ(bx::NativePath("d:\\x.ini", none), "") << "an unknown drive is no file at all";
    EXPECT_EQ(bx::NativePath("/home/u/Drv K7.ini", none), "/home/u/Drv K7.ini");
    EXPECT_EQ(bx::NativePath("back\\slash.ini", none), "back\\slash.ini");
}

TEST(DriveConfigDirs, ExecutableFolderThenEtc) {
    const auto dirs = bx::DriveConfigDirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], fs::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_EQ(dirs[1], "/etc/bxupdate");
}

// A settings file named in another letter case is the file that is there; several such files are
// named, and only a name that matches none makes a new file.
TEST_F(NativePathTest, SettingsFileFoundWithoutRegardToCase) {
    const fs::path brelvix = root_ / "disk" / "Programme" / "Brelvix";
    fs::create_directories(root_ / "twice");
    bx::test::WriteBytes(root_ / "twice" / "DrvK7.ini", "[Driver]\n");
    bx::test::WriteBytes(root_ / "twice" / "drvk7.INI", "[Driver]\n");
    const struct {
        std::string name;
        std::string found;
        std::vector<std::string> several;
    } cases[] = {
        {Under("disk/Programme/Brelvix/DrvK7.ini"), Under("disk/Programme/Brelvix/DrvK7.ini"), {}},
        {Under("disk/Programme/Brelvix/DRVK7.INI"), Under("disk/Programme/Brelvix/DrvK7.ini"), {}},
        {Under("disk/Programme/Brelvix/drvk7.ini"), Under("disk/Programme/Brelvix/DrvK7.ini"), {}},
        // The case of the file's name only; its folder is named as it is.
        {Under("disk/programme/brelvix/drvk7.ini"), Under("disk/programme/brelvix/drvk7.ini"), {}},
        {Under("disk/Programme/Brelvix/DrvK9.ini"), Under("disk/Programme/Brelvix/DrvK9.ini"), {}},
        {Under("twice/DrvK7.ini"), Under("twice/DrvK7.ini"), {}},
        {Under("twice/DRVK7.ini"),
         Under("twice/DRVK7.ini"),
         {Under("twice/DrvK7.ini"), Under("twice/drvk7.INI")}},
        // The drive mapping finds a drive path's names itself.
        {"C:\\Programme\\Brelvix\\DRVK7.INI", "C:\\Programme\\Brelvix\\DRVK7.INI", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const bx::SettingsName found = bx::FindSettingsName(c.name);
        EXPECT_EQ(found.name, c.found) << c.name;
        EXPECT_EQ(found.several, c.several) << c.name;
    }
    // Relative to the current folder.
    const fs::path before = fs::current_path();
    fs::current_path(brelvix);
    EXPECT_EQ(bx::FindSettingsName("drvK7.ini").name, "DrvK7.ini");
    fs::current_path(before);
}

}  // namespace
