// Writes of the profile routines against real files: replacement, permissions, links, refusals.
// Needs a POSIX file system; cases that need another user fork and drop to `nobody` when root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/drive_paths.h"
#include "platform/profile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettings = "[Driver]\r\nCode=OLD-CODE-VALUE\r\nOPT=M2,ver=201\r\n";
constexpr const char* kUpdated = "[Driver]\r\nCode=NEW\r\nOPT=M2,ver=201\r\n";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct stat StatOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "profile_write.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(path_, ec)) {
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
                chmod(entry.path().c_str(), 0700);
            }
        }
        chmod(path_.c_str(), 0700);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct Nobody {
    uid_t uid;
    gid_t gid;
};

// The unprivileged account that root drops to; none when not root (we run as ourselves).
bool FindNobody(Nobody& nobody) {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) {
        return false;
    }
    nobody = {pw->pw_uid, pw->pw_gid};
    return true;
}

constexpr int kCannotReach = 77;

// Runs `work` as a user that is not root: in a child that drops to `nobody` when we are root,
// else right here. Gives what `work` returns, kCannotReach when that user cannot reach `dir`
// (a temporary folder under a private TMPDIR), or -1 when the child failed.
int RunUnprivileged(const Nobody& nobody, const fs::path& dir, const std::function<int()>& work) {
    if (geteuid() != 0) {
        return work();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) {
            _exit(100);
        }
        _exit(access(dir.c_str(), X_OK) == 0 ? work() : kCannotReach);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Hands `path` to the unprivileged user (when root; as ourselves it is ours already).
void GiveTo(const Nobody& nobody, const fs::path& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), nobody.uid, nobody.gid), 0) << path;
    }
}

int Write(const fs::path& file, const char* value = "NEW") {
    return bx::WritePrivateProfileStringA("Driver", "Code", value, file.c_str());
}

// ---------------------------------------------------------------------------------------------

TEST(ProfileWrite, ReplacesTheFileByRenameAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteFile(file, kSettings);
    const ino_t before = StatOf(file).st_ino;

    ASSERT_EQ(Write(file), 1);

    EXPECT_EQ(ReadFile(file), kUpdated);
    EXPECT_NE(StatOf(file).st_ino, before) << "not replaced by a new file";
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, SameValueLeavesTheFileUntouched) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteFile(file, kSettings);
    const ino_t before = StatOf(file).st_ino;

    ASSERT_EQ(Write(file, "OLD-CODE-VALUE"), 1);

    EXPECT_EQ(StatOf(file).st_ino, before);
    EXPECT_EQ(ReadFile(file), kSettings);
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, KeepsPermissionBits) {
    for (const mode_t mode : {0600u, 0640u, 0664u, 0604u, 0660u}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const fs::path file = dir / "DrvM2.ini";
        WriteFile(file, kSettings);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);

        ASSERT_EQ(Write(file), 1);

        EXPECT_EQ(StatOf(file).st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(file), kUpdated);
    }
}

TEST(ProfileWrite, KeepsTheOwnerWhereAllowed) {
    Nobody nobody{};
    if (geteuid() != 0 || !FindNobody(nobody)) {
        GTEST_SKIP() << "only root may give a file to another owner";
    }
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteFile(file, kSettings);
    ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);

    ASSERT_EQ(Write(file), 1);

    EXPECT_EQ(StatOf(file).st_uid, nobody.uid);
    EXPECT_EQ(StatOf(file).st_gid, nobody.gid);
    EXPECT_EQ(ReadFile(file), kUpdated);
}

TEST(ProfileWrite, ReplacesALinkedFileAtItsTargetAndKeepsTheLink) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "links");
    const fs::path target = dir / "real" / "DrvM2.ini";
    WriteFile(target, kSettings);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    for (const char* link_text : {"../real/DrvM2.ini", "absolute"}) {
        SCOPED_TRACE(link_text);
        WriteFile(target, kSettings);
        const fs::path link = dir / "links" / "DrvM2.ini";
        fs::remove(link);
        fs::create_symlink(std::string(link_text) == "absolute" ? target : fs::path(link_text),
                           link);

        ASSERT_EQ(Write(link), 1);

        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::canonical(link), fs::canonical(target));
        EXPECT_EQ(ReadFile(target), kUpdated);
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0640u);
        EXPECT_EQ(Listing(dir / "real"), std::set<std::string>{"DrvM2.ini"});
        EXPECT_EQ(Listing(dir / "links"), std::set<std::string>{"DrvM2.ini"});
    }
}

// A writable settings file in a folder where the user may not create files: rewritten in place
// (same inode), cut to its new length.
TEST(ProfileWrite, RewritesInPlaceInAFolderWhereNoFileMayBeCreated) {
    Nobody nobody{};
    if (geteuid() == 0 && !FindNobody(nobody)) {
        GTEST_SKIP() << "running as root without a 'nobody' account to drop to";
    }
    TempDir dir;
    const fs::path folder = dir / "Brelvix";
    fs::create_directory(folder);
    const fs::path file = folder / "DrvM2.ini";
    WriteFile(file, kSettings);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    GiveTo(nobody, dir.path());
    GiveTo(nobody, folder);
    GiveTo(nobody, file);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const ino_t before = StatOf(file).st_ino;

    const int ret = RunUnprivileged(nobody, folder, [&] { return Write(file); });
    if (ret == kCannotReach) {
        GTEST_SKIP() << "'nobody' cannot reach " << folder
                     << "; set TMPDIR to a folder it may enter";
    }

    EXPECT_EQ(ret, 1);
    EXPECT_EQ(ReadFile(file), kUpdated);
    EXPECT_EQ(StatOf(file).st_ino, before);
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
    EXPECT_EQ(Listing(folder), std::set<std::string>{"DrvM2.ini"});
}

// A file the user may not write gives 0, even in a folder where a new file could replace it.
TEST(ProfileWrite, RefusesAFileTheUserMayNotWrite) {
    Nobody nobody{};
    if (geteuid() == 0 && !FindNobody(nobody)) {
        GTEST_SKIP() << "running as root without a 'nobody' account to drop to";
    }
    struct Case {
        const char* what;
        mode_t mode;
        bool owned_by_user;
    };
    for (const Case& c : {Case{"read-only file of the user", 0444, true},
                          Case{"file of another user", 0644, false}}) {
        SCOPED_TRACE(c.what);
        if (!c.owned_by_user && geteuid() != 0) {
            continue;  // only root can make a file that belongs to someone else
        }
        TempDir dir;
        const fs::path file = dir / "DrvM2.ini";
        WriteFile(file, kSettings);
        GiveTo(nobody, dir.path());
        if (c.owned_by_user) {
            GiveTo(nobody, file);
        }
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);

        const int ret = RunUnprivileged(nobody, dir.path(), [&] { return Write(file); });
        if (ret == kCannotReach) {
            GTEST_SKIP() << "'nobody' cannot reach " << dir.path()
                         << "; set TMPDIR to a folder it may enter";
        }

        EXPECT_EQ(ret, 0);
        EXPECT_EQ(ReadFile(file), kSettings);
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    }
}

TEST(ProfileWrite, RespectsAFileWithoutAnyWriteBitEvenAsRoot) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteFile(file, kSettings);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);

    EXPECT_EQ(Write(file), 0);
    EXPECT_EQ(ReadFile(file), kSettings);
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, UnusableNamesGiveZeroAndCreateNothing) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    WriteFile(dir / "DrvM2.ini", kSettings);
    struct Case {
        const char* what;
        std::string name;
    };
    for (const Case& c : {Case{"empty name", ""}, Case{"a directory", (dir / "folder").string()},
                          Case{"a directory with a slash", (dir / "folder").string() + "/"},
                          Case{"a missing folder", (dir / "none" / "DrvM2.ini").string()},
                          Case{"a file used as a folder", (dir / "DrvM2.ini" / "x.ini").string()},
                          Case{"a drive without a mapping", "q:\\DrvM2.ini"}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bx::WritePrivateProfileStringA("Driver", "Code", "NEW", c.name.c_str()), 0);
        EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"DrvM2.ini", "folder"}));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(ReadFile(dir / "DrvM2.ini"), kSettings);
    }
}

TEST(ProfileWrite, RefusesLineBreaksAndChangesNothing) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const fs::path missing = dir / "new.ini";
    WriteFile(file, kSettings);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    for (const Case& c :
         {Case{"Driver", "Code", "v\r\n[evil]\r\nadmin=1"}, Case{"Driver", "Code", "a\nb"},
          Case{"Driver", "Code", "a\rb"}, Case{"Driver", "Code", "trailing\n"},
          Case{"Driver", "Co\nde", "v"}, Case{"Dri\rver", "Code", "v"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bx::WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str()), 0);
        EXPECT_EQ(bx::WritePrivateProfileStringA(c.section, c.key, c.value, missing.c_str()), 0);
        EXPECT_EQ(ReadFile(file), kSettings);
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    }
}

TEST(ProfileWrite, NewFileTakesTheUsualModeAndCrlf) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const mode_t mask = umask(022);

    ASSERT_EQ(Write(file, "ABC"), 1);
    umask(mask);

    EXPECT_EQ(ReadFile(file), "[Driver]\r\nCode=ABC\r\n");
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
}

// ---------------------------------------------------------------------------------------------

TEST(ProfileRead, DrivePathsGoThroughTheDriveMapping) {
    TempDir dir;
    const fs::path file = dir / "CODE.INI";
    WriteFile(file, "[Driver]\r\nCode=ABC\r\n");
    char buffer[16];

    // A drive without a mapping: the file cannot be opened, so the default comes as it stands.
    EXPECT_EQ(bx::GetPrivateProfileStringA("Driver", "Code", "\"d\"", buffer, sizeof buffer,
                                           "q:\\CODE.INI"),
              3u);
    EXPECT_STREQ(buffer, "\"d\"");

    // c: is the root unless a dosdevices link says otherwise; names match without regard to case.
    std::string windows_name = bx::NativePath("c:\\");
    if (windows_name != "/") {
        GTEST_SKIP() << "c: is mapped to " << windows_name << " here";
    }
    std::string drive_path = "C:" + file.parent_path().string() + "/code.ini";
    std::replace(drive_path.begin(), drive_path.end(), '/', '\\');
    EXPECT_EQ(bx::GetPrivateProfileStringA("Driver", "Code", "d", buffer, sizeof buffer,
                                           drive_path.c_str()),
              3u);
    EXPECT_STREQ(buffer, "ABC");
}

}  // namespace
