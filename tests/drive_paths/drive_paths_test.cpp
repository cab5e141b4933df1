// Windows drive paths mapped to folders through `dosdevices/x:` links, with names found without
// regard to case, and settings files named so. Each test builds its own drives in a temporary
// folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/drive_paths.h"
#include "profile/case_blind_name.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Checks how names given in Windows form, or in the wrong letter case, lead to files on a
// case-sensitive file system. The fixture builds a floppy and a disk folder with links named after
// drive letters, and the tests pass its configuration folder to bx::NativePath explicitly, so the
// machine's own links play no part. bx::FindSettingsName is tested on the same tree, but with
// native paths: it settles the case of the last name only and leaves drive paths to the mapping.
TEST(IsDrivePath, LetterColonAndSeparator) {
    // After one letter and a colon there must be a separator or the end: "z:" passes, while
    // "a:CODE.INI", relative to a drive's current folder on Windows, does not.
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
    // Runs before each test on a new folder, so files that one test adds are not seen by the next.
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
        // The list holds a single folder here; the order among several has a test of its own.
        return bx::NativePath(path, {(root_ / "conf").string()});
    }
    std::string Under(const fs::path& p) const { return (root_ / p).string(); }

    // Must stay above root_, which is initialised from it: members are built in the order of their
    // declaration.
    const bx::test::TempFolder temp_{"bxupdate-drives"};
    const fs::path root_ = temp_.path();
};

TEST_F(NativePathTest, DriveLettersFollowTheirLinks) {
    // Doubled separators and "." steps drop out of the result. In the last case "programme" is
    // corrected to "Programme", but from "Missing" on nothing exists to compare with, so the rest
    // stays as written.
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
    // Now code.ini and CODE.INI lie side by side, which needs a file system that tells them apart.
    bx::test::WriteBytes(root_ / "floppy" / "CODE.INI", "[Driver]\n");
    EXPECT_EQ(Map("a:\\CODE.INI"), Under("floppy/CODE.INI"));
    EXPECT_EQ(Map("a:\\code.ini"), Under("floppy/code.ini"));
    // Neither matches exactly: the same one every time.
    EXPECT_EQ(Map("a:\\Code.Ini"), Under("floppy/CODE.INI"));
}

TEST_F(NativePathTest, FirstFolderWithLinkWins) {
    fs::create_directories(root_ / "etc" / "dosdevices");
    fs::create_directories(root_ / "other");
    // Both folders link a:, but only the second links d:. So a: must stop at the first folder and
    // lead to floppy, while d: must go on to the second.
    fs::create_directory_symlink(root_ / "other", root_ / "etc" / "dosdevices" / "a:");
    fs::create_directory_symlink(root_ / "other", root_ / "etc" / "dosdevices" / "d:");
    const std::vector<std::string> dirs = {(root_ / "conf").string(), (root_ / "etc").string()};
    EXPECT_EQ(bx::NativePath("a:\\x", dirs), Under("floppy/x"));
    EXPECT_EQ(bx::NativePath("d:\\x", dirs), Under("other/x"));
}

TEST(NativePath, DefaultsWithoutLinksAndOtherPathsUnchanged) {
    const std::vector<std::string> none = {"/nonexistent-bxupdate-config"};
    // Without any link a: and C: still have fixed folders, but other letters give an empty string,
    // which callers must not take for a path.
    EXPECT_EQ(bx::NativePath("a:\\CODE.INI", none), "/media/floppy/CODE.INI");
    EXPECT_EQ(bx::NativePath("C:\\", none), "/");
    EXPECT_EQ(bx::NativePath("d:\\x.ini", none), "") << "an unknown drive is no file at all";
    EXPECT_EQ(bx::NativePath("/home/u/Drv K7.ini", none), "/home/u/Drv K7.ini");
    // Not a drive path, so the backslash stays: on Linux it is an ordinary character in a file
    // name.
    EXPECT_EQ(bx::NativePath("back\\slash.ini", none), "back\\slash.ini");
}

TEST(DriveConfigDirs, ExecutableFolderThenUsersThenEtc) {
    const auto dirs = bx::DriveConfigDirs();
    const std::string own = bx::UserDriveConfigDir();
    ASSERT_EQ(dirs.size(), own.empty() ? 2u : 3u);
    EXPECT_EQ(dirs.front(), fs::read_symlink("/proc/self/exe").parent_path().string());
    if (!own.empty()) {
        EXPECT_EQ(dirs[1], own);
    }
    EXPECT_EQ(dirs.back(), "/etc/bxupdate");
}

// A user's own drive links, in `<config>/bxupdate/dosdevices`, come before the system's: drive A:
// is the user's stick, D: only the system's. Each case has folders of its own, changed by the case
// before the lookup.
struct UserDrives {
    explicit UserDrives(fs::path where) : root(std::move(where)) {
        for (const char* folder :
             {"home/.config/bxupdate/dosdevices", "etc/dosdevices", "stick", "floppy", "share"}) {
            fs::create_directories(root / folder);
        }
        for (const char* folder : {"home", "home/.config", "home/.config/bxupdate",
                                   "home/.config/bxupdate/dosdevices"}) {
            fs::permissions(root / folder, fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
        }
        fs::create_directory_symlink(Under("stick"), Bxupdate() / "dosdevices" / "a:");
        fs::create_directory_symlink(Under("floppy"), root / "etc/dosdevices/a:");
        fs::create_directory_symlink(Under("share"), root / "etc/dosdevices/d:");
    }
    fs::path Bxupdate() const { return root / "home/.config/bxupdate"; }
    std::string Under(const char* p) const { return (root / p).string(); }

    fs::path root;
};

TEST(UserDriveConfigDir, UsersLetterWinsOthersFallBackUntrustedFolderIgnored) {
    const bx::test::TempFolder temp{"bxupdate-user-drives"};
    const auto add_write = [](fs::perms who) {
        return [who](const fs::path& p) { fs::permissions(p, who, fs::perm_options::add); };
    };
    const auto give_to_nobody = [](const fs::path& p) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    };
    const struct {
        const char* name;
        const char* xdg;  // XDG_CONFIG_HOME; one that starts with '/' is under the case's folder
        const char* changed;  // the folder `change` is applied to, under the case's folder
        std::function<void(const fs::path&)> change;
        bool root_only;  // the change needs root (chown)
        bool used;       // the user's folder is taken
    } cases[] = {
        {"HOME's folder", nullptr, nullptr, nullptr, false, true},
        {"XDG_CONFIG_HOME's folder", "/home/.config", nullptr, nullptr, false, true},
        {"relative XDG_CONFIG_HOME is ignored", "home/.config", nullptr, nullptr, false, true},
        {"XDG_CONFIG_HOME without links", "/etc", nullptr, nullptr, false, false},
        {"dosdevices writable by all", nullptr, "home/.config/bxupdate/dosdevices",
         add_write(fs::perms::others_write), false, false},
        {"bxupdate writable by the group", nullptr, "home/.config/bxupdate",
         add_write(fs::perms::group_write), false, false},
        {"configuration folder writable by all", nullptr, "home/.config",
         add_write(fs::perms::others_write), false, false},
        {"dosdevices a link to a folder of links", nullptr, "home/.config/bxupdate/dosdevices",
         [](const fs::path& p) {
             fs::rename(p, p.parent_path() / "real");
             fs::create_directory_symlink("real", p);
         },
         false, false},
        {"dosdevices of another user", nullptr, "home/.config/bxupdate/dosdevices", give_to_nobody,
         true, false},
        {"configuration folder of another user (sudo -E)", nullptr, "home/.config", give_to_nobody,
         true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) {
            continue;  // another user's folder is made with root's chown
        }
        const UserDrives drives(temp.path() / std::to_string(n++));
        if (c.change) {
            c.change(drives.root / c.changed);
        }
        const std::string xdg = c.xdg == nullptr  ? ""
                                : c.xdg[0] == '/' ? drives.root.string() + c.xdg
                                                  : std::string(c.xdg);
        const std::string home = drives.Under("home");
        const std::string own =
            bx::UserDriveConfigDir(c.xdg == nullptr ? nullptr : xdg.c_str(), home.c_str());
        if (c.used) {
            EXPECT_EQ(own, drives.Bxupdate().string());
        } else {
            // What a fallback to the user's own home finds is that home's; never this folder.
            EXPECT_NE(own, drives.Bxupdate().string());
        }
        std::vector<std::string> dirs = {drives.Under("etc")};
        if (own == drives.Bxupdate().string()) {
            dirs.insert(dirs.begin(), own);
        }
        EXPECT_EQ(bx::NativePath("a:\\CODE.INI", dirs),
                  drives.Under(c.used ? "stick/CODE.INI" : "floppy/CODE.INI"));
        EXPECT_EQ(bx::NativePath("d:\\x.ini", dirs), drives.Under("share/x.ini"));
    }
}

// A settings file named in another letter case is the file that is there; several such files are
// named, and only a name that matches none makes a new file.
TEST_F(NativePathTest, SettingsFileFoundWithoutRegardToCase) {
    const fs::path brelvix = root_ / "disk" / "Programme" / "Brelvix";
    fs::create_directories(root_ / "twice");
    // Two names that differ only in case: an exact request picks one of them, any other spelling
    // is ambiguous.
    bx::test::WriteBytes(root_ / "twice" / "DrvK7.ini", "[Driver]\n");
    bx::test::WriteBytes(root_ / "twice" / "drvk7.INI", "[Driver]\n");
    // An ambiguous name comes back unchanged with the candidates in several, compared in order,
    // DrvK7.ini before drvk7.INI. An exact match leaves several empty even with the other file
    // beside it, and so does a name that matches nothing.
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
    // The current folder belongs to the whole process, so it is put back below; EXPECT_EQ goes on
    // after a failure, which lets that line run. The name found stays relative, without the folder
    // in front.
    fs::current_path(brelvix);
    EXPECT_EQ(bx::FindSettingsName("drvK7.ini").name, "DrvK7.ini");
    fs::current_path(before);
}

}  // namespace
