// Writes of the profile routines against real files: replacement, permissions, links, refusals,
// locks, odd files, memory, and the errno of each failure.
// Needs a POSIX file system; cases that need another user fork and drop to `nobody` when root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/drive_paths.h"
#include "profile/profile.h"
#include "tests/support/files.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettings = "[Driver]\r\nCode=OLD-CODE-VALUE\r\nOPT=M2,ver=201\r\n";
constexpr const char* kUpdated = "[Driver]\r\nCode=NEW\r\nOPT=M2,ver=201\r\n";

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

using bx::test::ExitChildWith;
using bx::test::kCannotReach;
using bx::test::OtherUser;
using bx::test::ReadBytes;
using bx::test::WriteBytes;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir : public bx::test::TempFolder {
  public:
    TempDir() : TempFolder("profile_write") {}
};

// Runs `work` as a user that is not root: in a child that drops to `nobody` when we are root,
// else right here. Gives what `work` returns, kCannotReach when that user cannot reach `dir`
// (a temporary folder under a private TMPDIR), or -1 when the child failed.
int RunUnprivileged(const OtherUser& nobody, const fs::path& dir,
                    const std::function<int()>& work) {
    return geteuid() != 0 ? work() : bx::test::RunAs(nobody, dir, work);
}

// Hands `path` to the unprivileged user (when root; as ourselves it is ours already).
void GiveTo(const OtherUser& nobody, const fs::path& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), nobody.uid, nobody.gid), 0) << path;
    }
}

int Write(const fs::path& file, const char* value = "NEW") {
    return bx::WritePrivateProfileStringA("Driver", "Code", value, file.c_str());
}

// Write's result for a child's exit status: 0 for success, else the errno of the failure.
int ErrnoOfWrite(const fs::path& file, const char* value = "NEW") {
    errno = 0;
    return Write(file, value) != 0 ? 0 : errno;
}

constexpr int kChildKilled = -2;

// Runs `work` in a child process and gives its exit status; kChildKilled when it died of a signal
// (SIGALRM after `seconds`, for a call that blocks), bx::test::kChildThrew when an exception left
// it.
int RunInChild(const std::function<int()>& work, unsigned seconds = 20) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        ExitChildWith(work);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildKilled;
}

// A child process that holds `path` locked (flock, exclusive) until EndLockHolder; its pid once
// the lock is held, -1 when it could not be started.
pid_t HoldLockInChild(const fs::path& path) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c = '\0';
    const bool held = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return held ? holder : -1;
}

void EndLockHolder(pid_t holder) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// The umask for one scope, put back however the scope ends.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskGuard() { umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t saved_;
};

// ---------------------------------------------------------------------------------------------

TEST(ProfileWrite, ReplacesTheFileByRenameAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    const ino_t before = StatOf(file).st_ino;

    ASSERT_EQ(Write(file), 1);

    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_NE(StatOf(file).st_ino, before) << "not replaced by a new file";
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, SameValueLeavesTheFileUntouched) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    const ino_t before = StatOf(file).st_ino;

    ASSERT_EQ(Write(file, "OLD-CODE-VALUE"), 1);

    EXPECT_EQ(StatOf(file).st_ino, before);
    EXPECT_EQ(ReadBytes(file), kSettings);
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, KeepsPermissionBits) {
    for (const mode_t mode : {0600u, 0640u, 0664u, 0604u, 0660u}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const fs::path file = dir / "DrvM2.ini";
        WriteBytes(file, kSettings);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);

        ASSERT_EQ(Write(file), 1);

        EXPECT_EQ(StatOf(file).st_mode & 07777, mode);
        EXPECT_EQ(ReadBytes(file), kUpdated);
    }
}

TEST(ProfileWrite, KeepsTheOwnerWhereAllowed) {
    const std::optional<OtherUser> found = bx::test::FindNobody();
    const OtherUser nobody = found.value_or(OtherUser{});
    if (geteuid() != 0 || !found) {
        GTEST_SKIP() << "only root may give a file to another owner";
    }
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);

    ASSERT_EQ(Write(file), 1);

    EXPECT_EQ(StatOf(file).st_uid, nobody.uid);
    EXPECT_EQ(StatOf(file).st_gid, nobody.gid);
    EXPECT_EQ(ReadBytes(file), kUpdated);
}

TEST(ProfileWrite, ReplacesALinkedFileAtItsTargetAndKeepsTheLink) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "links");
    const fs::path target = dir / "real" / "DrvM2.ini";
    WriteBytes(target, kSettings);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    for (const char* link_text : {"../real/DrvM2.ini", "absolute"}) {
        SCOPED_TRACE(link_text);
        WriteBytes(target, kSettings);
        const fs::path link = dir / "links" / "DrvM2.ini";
        fs::remove(link);
        fs::create_symlink(std::string(link_text) == "absolute" ? target : fs::path(link_text),
                           link);

        ASSERT_EQ(Write(link), 1);

        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::canonical(link), fs::canonical(target));
        EXPECT_EQ(ReadBytes(target), kUpdated);
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0640u);
        EXPECT_EQ(Listing(dir / "real"), std::set<std::string>{"DrvM2.ini"});
        EXPECT_EQ(Listing(dir / "links"), std::set<std::string>{"DrvM2.ini"});
    }
}

// A writable settings file in a folder where the user may not create files: rewritten in place
// (same inode), cut to its new length.
TEST(ProfileWrite, RewritesInPlaceInAFolderWhereNoFileMayBeCreated) {
    const std::optional<OtherUser> found = bx::test::FindNobody();
    const OtherUser nobody = found.value_or(OtherUser{});
    if (geteuid() == 0 && !found) {
        GTEST_SKIP() << "running as root without a 'nobody' account to drop to";
    }
    TempDir dir;
    const fs::path folder = dir / "Brelvix";
    fs::create_directory(folder);
    const fs::path file = folder / "DrvM2.ini";
    WriteBytes(file, kSettings);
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
    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_EQ(StatOf(file).st_ino, before);
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
    EXPECT_EQ(Listing(folder), std::set<std::string>{"DrvM2.ini"});
}

// A file the user may not write gives 0, even in a folder where a new file could replace it.
TEST(ProfileWrite, RefusesAFileTheUserMayNotWrite) {
    const std::optional<OtherUser> found = bx::test::FindNobody();
    const OtherUser nobody = found.value_or(OtherUser{});
    if (geteuid() == 0 && !found) {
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
        WriteBytes(file, kSettings);
        GiveTo(nobody, dir.path());
        if (c.owned_by_user) {
            GiveTo(nobody, file);
        }
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);

        const int ret = RunUnprivileged(nobody, dir.path(), [&] { return ErrnoOfWrite(file); });
        if (ret == kCannotReach) {
            GTEST_SKIP() << "'nobody' cannot reach " << dir.path()
                         << "; set TMPDIR to a folder it may enter";
        }

        EXPECT_EQ(ret, EACCES);
        EXPECT_EQ(ReadBytes(file), kSettings);
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    }
}

TEST(ProfileWrite, RespectsAFileWithoutAnyWriteBitEvenAsRoot) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);

    EXPECT_EQ(ErrnoOfWrite(file), EACCES);
    EXPECT_EQ(ReadBytes(file), kSettings);
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
}

TEST(ProfileWrite, UnusableNamesGiveZeroAndCreateNothing) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    WriteBytes(dir / "DrvM2.ini", kSettings);
    struct Case {
        const char* what;
        std::string name;
        int error;  // errno after the refusal
    };
    for (const Case& c :
         {Case{"empty name", "", ENOENT}, Case{"a directory", (dir / "folder").string(), EISDIR},
          Case{"a directory with a slash", (dir / "folder").string() + "/", EISDIR},
          Case{"a missing folder", (dir / "none" / "DrvM2.ini").string(), ENOENT},
          Case{"a file used as a folder", (dir / "DrvM2.ini" / "x.ini").string(), ENOTDIR},
          Case{"a drive without a mapping", "q:\\DrvM2.ini", ENOENT}}) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(bx::WritePrivateProfileStringA("Driver", "Code", "NEW", c.name.c_str()), 0);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"DrvM2.ini", "folder"}));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(ReadBytes(dir / "DrvM2.ini"), kSettings);
    }
}

TEST(ProfileWrite, RefusesLineBreaksAndChangesNothing) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const fs::path missing = dir / "new.ini";
    WriteBytes(file, kSettings);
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
        errno = 0;
        EXPECT_EQ(bx::WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str()), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(bx::WritePrivateProfileStringA(c.section, c.key, c.value, missing.c_str()), 0);
        EXPECT_EQ(ReadBytes(file), kSettings);
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    }
}

// A file without a byte-order mark that a put would make start with one would read as UTF-16 or
// UTF-8 afterwards, every line of it: such puts are refused and change nothing.
TEST(ProfileWrite, RefusesAPutThatWouldStartTheFileWithAByteOrderMark) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    struct Case {
        const char* what;
        std::string before;
        const char* key;  // in the keys before any header
        const char* value;
    };
    const Case cases[] = {
        {"a key named FF FE into an empty file", "", "\xFF\xFEx", "1"},
        {"a key named FE FF before the first header", "[S]\r\nk=v\r\n", "\xFE\xFFx", "1"},
        {"a key named EF BB BF", "[S]\r\nk=v\r\n", "\xEF\xBB\xBFx", "1"},
        {"a delete that brings such a line to the front",
         "a=1\r\n\xFF\xFE"
         "b=2\r\n[S]\r\n",
         "a", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(file, c.before);
        errno = 0;
        EXPECT_EQ(bx::WritePrivateProfileStringA("", c.key, c.value, file.c_str()), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ReadBytes(file), c.before);
    }
    // Such bytes further on are ordinary 1252 text.
    WriteBytes(file, "k=v\r\n");
    EXPECT_EQ(bx::WritePrivateProfileStringA("", "\xFF\xFEx", "1", file.c_str()), 1);
    EXPECT_EQ(ReadBytes(file), "k=v\r\n\xFF\xFEx=1\r\n");
}

TEST(ProfileWrite, NewFileTakesTheUsualModeAndCrlf) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const UmaskGuard mask(022);

    ASSERT_EQ(Write(file, "ABC"), 1);

    EXPECT_EQ(ReadBytes(file), "[Driver]\r\nCode=ABC\r\n");
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
}

// Files a user may write but not replace faithfully: changed in place (same inode), so that
// the owner, the other links and the attributes stay.
TEST(ProfileWrite, WritesInPlaceWhereANewFileWouldNotBeTheSame) {
    const std::optional<OtherUser> found = bx::test::FindNobody();
    const OtherUser nobody = found.value_or(OtherUser{});
    if (geteuid() != 0 || !found) {
        GTEST_SKIP() << "needs root, to make a file of one user that another may write";
    }
    struct Case {
        const char* what;
        mode_t folder_mode;
        bool folder_of_user;
    };
    // Sticky folder: a new file could be made, but the rename over root's file is refused.
    // Folder of the user: the rename would work, but the file would become the user's.
    for (const Case& c :
         {Case{"sticky folder of root", 01777, false}, Case{"folder of the user", 0755, true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GiveTo(nobody, dir.path());
        const fs::path folder = dir / "Brelvix";
        fs::create_directory(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        if (c.folder_of_user) {
            GiveTo(nobody, folder);
        }
        const fs::path file = folder / "DrvM2.ini";
        WriteBytes(file, kSettings);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        const ino_t before = StatOf(file).st_ino;

        const int ret = RunUnprivileged(nobody, folder, [&] { return ErrnoOfWrite(file); });
        if (ret == kCannotReach) {
            GTEST_SKIP() << "'nobody' cannot reach " << folder;
        }

        EXPECT_EQ(ret, 0) << std::strerror(ret);
        EXPECT_EQ(ReadBytes(file), kUpdated);
        EXPECT_EQ(StatOf(file).st_ino, before);
        EXPECT_EQ(StatOf(file).st_uid, 0u);
        EXPECT_EQ(StatOf(file).st_mode & 07777, 0666u);
        EXPECT_EQ(Listing(folder), std::set<std::string>{"DrvM2.ini"});
    }
}

// Kernel32 writes in place: every name of a hard-linked file sees the change.
TEST(ProfileWrite, ChangesAHardLinkedFileForEveryName) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const fs::path other = dir / "copy.ini";
    WriteBytes(file, kSettings);
    fs::create_hard_link(file, other);

    ASSERT_EQ(Write(file), 1);
    ASSERT_EQ(Write(file, "LONGER-THAN-BEFORE-AND-THE-OLD-VALUE"), 1);
    ASSERT_EQ(Write(other, "NEW"), 1);

    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_EQ(ReadBytes(other), kUpdated);
    EXPECT_EQ(StatOf(file).st_ino, StatOf(other).st_ino);
    EXPECT_EQ(StatOf(file).st_nlink, 2u);
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"DrvM2.ini", "copy.ini"}));
}

// The POSIX ACL of `user` with read and write, in the kernel's extended attribute form.
std::string AclGranting(uid_t user) {
    std::string acl;
    const auto put = [&acl](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    put(2, 4);  // version
    const struct {
        std::uint16_t tag, perm;
        std::uint32_t id;
    } entries[] = {{0x01, 6, ~0u}, {0x02, 6, user}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return acl;
}

std::optional<std::string> Attribute(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(value, std::size_t(n)));
}

// A replaced file gets the old one's extended attributes (and so its ACL), and no others.
TEST(ProfileWrite, KeepsExtendedAttributesAndTheAcl) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    if (setxattr(file.c_str(), "user.origin", "service", 7, 0) != 0) {
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    }
    const std::string acl = AclGranting(65534);
    const bool with_acl =
        setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;

    ASSERT_EQ(Write(file), 1);

    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_EQ(Attribute(file, "user.origin"), "service");
    if (with_acl) {
        EXPECT_EQ(Attribute(file, "system.posix_acl_access"), acl);
    }
    EXPECT_EQ(StatOf(file).st_mode & 07777, 0664u);
}

// A put removes what killed puts on the same file left, whatever its age, as soon as the lock that
// a writer holds on its own temporary is free; a temporary whose writer is still at work stays,
// and so does everything else.
TEST(ProfileWrite, RemovesTemporariesOfTheSameFileWhoseWriterIsGone) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    struct Leftover {
        const char* name;
        int minutes_old;
        bool writer_at_work;  // a process holds its lock
        bool removed;
    };
    const Leftover leftovers[] = {
        {".DrvM2.ini.bxupdate-Ab12Cd", 10, false, true},   // a killed put, long ago
        {".DrvM2.ini.bxupdate-Xy34Zw", 0, false, true},    // a killed put, a moment ago
        {".DrvM2.ini.bxupdate-Lv56Wr", 10, true, false},   // a put still at work
        {".Other.ini.bxupdate-Ab12Cd", 10, false, false},  // another file's
        {".DrvM2.ini.backup", 10, false, false},           // the user's own
        {".DrvM2.ini.bxupdate-Ab12Cd.keep", 10, false, false},
    };
    std::vector<pid_t> writers;
    for (const Leftover& l : leftovers) {
        const fs::path path = dir / l.name;
        WriteBytes(path, "half a file");
        const timespec times[2] = {{time(nullptr) - time_t{l.minutes_old} * 60, 0},
                                   {time(nullptr) - time_t{l.minutes_old} * 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        if (l.writer_at_work) {
            const pid_t writer = HoldLockInChild(path);
            ASSERT_GT(writer, 0);
            writers.push_back(writer);
        }
    }

    const int ret = Write(file);
    for (const pid_t writer : writers) {
        EndLockHolder(writer);
    }

    ASSERT_EQ(ret, 1);
    for (const Leftover& l : leftovers) {
        EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
    }
    EXPECT_EQ(ReadBytes(file), kUpdated);
}

// FIFOs, sockets and devices are neither read nor written, and never make a call wait: a read
// gives the default as for a file that cannot be opened, a put 0 with EINVAL.
TEST(ProfileWrite, RefusesFilesThatAreNotRegularAtOnce) {
    TempDir dir;
    const fs::path fifo = dir / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const fs::path socket_path = dir / "socket.ini";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const fs::path& path : {fifo, socket_path, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path);
        const int read_status = RunInChild([&] {
            char buffer[16];
            const bx::ProfileSize n = bx::GetPrivateProfileStringA(
                "Driver", "Code", "\"d\" ", buffer, sizeof buffer, path.c_str());
            return n == 3 && std::string(buffer) == "\"d\"" ? 0 : 1;
        });
        EXPECT_EQ(read_status, 0) << (read_status == kChildKilled ? "the read blocked" : "");
        const int write_status = RunInChild([&] {
            errno = 0;
            return bx::WritePrivateProfileStringA("Driver", "Code", "NEW", path.c_str()) == 0
                       ? errno
                       : 0;
        });
        EXPECT_EQ(write_status, EINVAL) << (write_status == kChildKilled ? "the put blocked" : "");
    }
    close(sock);
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Another writer holds the lock for longer than a put waits: 0 with EWOULDBLOCK, file unchanged.
TEST(ProfileWrite, GivesUpWhenTheLockIsHeldTooLong) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    const pid_t holder = HoldLockInChild(file);
    ASSERT_GT(holder, 0);

    errno = 0;
    const int ret = Write(file);
    const int error = errno;
    EndLockHolder(holder);

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(error, EWOULDBLOCK) << std::strerror(error);
    EXPECT_EQ(ReadBytes(file), kSettings);
    EXPECT_EQ(Write(file), 1) << "the lock is gone with its holder";
}

// A write that fails part way (here at the file size limit) leaves the file as it was on both
// paths, and errno gives the write's error, not one of the cleanup after it.
TEST(ProfileWrite, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
    const std::optional<OtherUser> found = bx::test::FindNobody();
    const OtherUser nobody = found.value_or(OtherUser{});
    if (geteuid() == 0 && !found) {
        GTEST_SKIP() << "running as root without a 'nobody' account to drop to";
    }
    struct Case {
        const char* what;
        mode_t folder_mode;  // 0555: no new file may be made, so the file is written in place
    };
    for (const Case& c : {Case{"replaced by a new file", 0755}, Case{"written in place", 0555}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GiveTo(nobody, dir.path());
        const fs::path folder = dir / "Brelvix";
        fs::create_directory(folder);
        const fs::path file = folder / "DrvM2.ini";
        // The key to change is near the end, as the update's keys are.
        const std::string settings = "[Other]\r\n" + std::string(3000, 'x') + "=1\r\n" + kSettings;
        WriteBytes(file, settings);
        GiveTo(nobody, folder);
        GiveTo(nobody, file);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);

        const int ret = RunUnprivileged(nobody, folder, [&] {
            const rlim_t limit = settings.size() + 4;
            const rlimit small{limit, limit};
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &small);
            return ErrnoOfWrite(file, "A-VALUE-LONGER-THAN-THE-OLD-ONE-BY-FAR");
        });
        if (ret == kCannotReach) {
            GTEST_SKIP() << "'nobody' cannot reach " << folder;
        }

        EXPECT_EQ(ret, EFBIG) << std::strerror(ret);
        EXPECT_EQ(ReadBytes(file), settings);
        EXPECT_EQ(Listing(folder), std::set<std::string>{"DrvM2.ini"});
    }
}

// Peak resident memory of one call, in a child process: at most the file's size and a little.
// The file is 32 MiB of line breaks, the worst case for anything that keeps a record per line.
TEST(ProfileMemory, OneCallNeedsLittleMoreThanTheFileSize) {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator's quarantine and shadow pages count in the peak, and by how much depends on
    // what the process did before: the figure would be the sanitizer's, not the call's.
    GTEST_SKIP() << "AddressSanitizer's own memory counts in the peak";
#endif
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    constexpr std::size_t kSize = std::size_t{32} << 20;
    WriteBytes(file, std::string(kSize, '\n'));
    const auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::size_t>(usage.ru_maxrss);
    };
    struct Case {
        const char* what;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"read",
         [&] {
             char buffer[16];
             return bx::GetPrivateProfileStringA("Driver", "Code", "d", buffer, sizeof buffer,
                                                 file.c_str()) == 1;
         }},
        {"put", [&] { return Write(file) == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exit status: 0, 1 when the call failed, 2 when it needed too much.
        const int status = RunInChild([&] {
            const std::size_t before = peak_kib();
            if (!c.call()) {
                return 1;
            }
            return (peak_kib() - before) * 1024 <= kSize + kSize / 5 ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
    }
}

// Out of memory is a failure result: the default, or 0 with ENOMEM and the file unchanged.
TEST(ProfileMemory, RunningOutOfMemoryIsAFailureNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const std::string settings = std::string(std::size_t{64} << 20, ';') + "\r\n" + kSettings;
    WriteBytes(file, settings);
    const int status = RunInChild([&] {
        // Room for what the process has now and 16 MiB more: not for the file.
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
        const rlimit room{limit, limit};
        setrlimit(RLIMIT_AS, &room);
        char buffer[16];
        if (bx::GetPrivateProfileStringA("Driver", "Code", "d", buffer, sizeof buffer,
                                         file.c_str()) != 1 ||
            std::string(buffer) != "d") {
            return 1;
        }
        return ErrnoOfWrite(file);
    });
    EXPECT_EQ(status, ENOMEM) << (status == kChildKilled ? "killed" : std::strerror(status));
    EXPECT_EQ(ReadBytes(file), settings);
#endif
}

// ---------------------------------------------------------------------------------------------
// Several keys as one put

// The update's two keys in one replace: both in the new file, which took the old one's place once,
// and the report holds the bytes before and after.
TEST(ProfileKeys, WritesSeveralKeysInOneReplaceAndReportsThem) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    const ino_t before = StatOf(file).st_ino;
    const bx::ProfileKey keys[] = {{"Code", "NEW"}, {"OPT", "M2,ver=202"}};
    bx::ProfileReport report;

    ASSERT_EQ(bx::WriteProfileKeys("Driver", keys, file.c_str(), &report), 1);

    const std::string updated = "[Driver]\r\nCode=NEW\r\nOPT=M2,ver=202\r\n";
    EXPECT_EQ(ReadBytes(file), updated);
    EXPECT_NE(StatOf(file).st_ino, before);
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    EXPECT_TRUE(report.existed);
    EXPECT_EQ(report.before, kSettings);
    EXPECT_EQ(report.after, updated);
    EXPECT_TRUE(bx::WritesAsOneUnit(file.c_str()));

    // Keys that the file holds already: success, and the file is not touched.
    ASSERT_EQ(bx::WriteProfileKeys("Driver", keys, file.c_str(), &report), 1);
    EXPECT_EQ(report.before, updated);
    EXPECT_EQ(report.after, updated);
}

// One key that is refused refuses the put: nothing changes, nothing is created, EINVAL.
TEST(ProfileKeys, OneRefusedKeyRefusesThemAll) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    const fs::path missing = dir / "new.ini";
    WriteBytes(file, kSettings);
    struct Case {
        const char* what;
        bx::ProfileKey second;
    };
    for (const Case& c : {Case{"a line break in a value", {"OPT", "x\r\n[evil]"}},
                          Case{"a null key", {nullptr, "x"}}}) {
        SCOPED_TRACE(c.what);
        const bx::ProfileKey keys[] = {{"Code", "NEW"}, c.second};
        for (const fs::path& target : {file, missing}) {
            errno = 0;
            EXPECT_EQ(bx::WriteProfileKeys("Driver", keys, target.c_str()), 0);
            EXPECT_EQ(errno, EINVAL);
            bx::ProfileReport report;
            errno = 0;
            EXPECT_EQ(bx::PreviewProfileKeys("Driver", keys, target.c_str(), report), 0);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(ReadBytes(file), kSettings);
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});
    }
}

// A preview gives the bytes now and after, and writes nothing: not the file, not a new one.
TEST(ProfileKeys, PreviewShowsTheChangeAndWritesNothing) {
    TempDir dir;
    const fs::path file = dir / "DrvM2.ini";
    WriteBytes(file, kSettings);
    const struct stat before = StatOf(file);
    const bx::ProfileKey keys[] = {{"Code", "NEW"}, {"OPT", nullptr}};
    bx::ProfileReport report;

    ASSERT_EQ(bx::PreviewProfileKeys("Driver", keys, file.c_str(), report), 1);
    EXPECT_TRUE(report.existed);
    EXPECT_EQ(report.before, kSettings);
    EXPECT_EQ(report.after, "[Driver]\r\nCode=NEW\r\n");
    EXPECT_EQ(ReadBytes(file), kSettings);
    EXPECT_EQ(StatOf(file).st_ino, before.st_ino);
    EXPECT_EQ(StatOf(file).st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const fs::path missing = dir / "new.ini";
    ASSERT_EQ(bx::PreviewProfileKeys("Driver", keys, missing.c_str(), report), 1);
    EXPECT_FALSE(report.existed);
    EXPECT_EQ(report.before, "");
    EXPECT_EQ(report.after, "[Driver]\r\nCode=NEW\r\n");
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"DrvM2.ini"});

    // A file that cannot be read is not known: 0 and the reason.
    errno = 0;
    EXPECT_EQ(bx::PreviewProfileKeys("Driver", keys, (dir / "none" / "x.ini").c_str(), report), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(bx::PreviewProfileKeys("Driver", keys, dir.path().c_str(), report), 0);
    EXPECT_EQ(errno, EISDIR);
}

// ---------------------------------------------------------------------------------------------

// Half a unit at the end of a UTF-16 file (an odd length) is a broken character: it reads as
// '?'. (Kernel32 makes a unit of it with a byte from outside the file, so the corpus cannot
// hold this case.)
TEST(ProfileRead, HalfAUnitAtTheEndOfAUtf16FileReadsAsAQuestionMarkBeforeAndAfterAPut) {
    TempDir dir;
    const fs::path file = dir / "half.ini";
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c : {Case{"UTF-16 LE", std::string("\xFF\xFE[\0S\0]\0\n\0k\0=\0v\0A", 17)},
                          Case{"UTF-16 BE", std::string("\xFE\xFF\0[\0S\0]\0\n\0k\0=\0vA", 17)}}) {
        SCOPED_TRACE(c.what);
        WriteBytes(file, c.bytes);
        char buffer[16];

        EXPECT_EQ(bx::GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, file.c_str()),
                  2u);
        EXPECT_STREQ(buffer, "v?");

        // Text added after it makes the half a whole unit, which still reads as '?': the line
        // that holds it keeps its value.
        ASSERT_NE(bx::WritePrivateProfileStringA("T", "n", "1", file.c_str()), 0);
        EXPECT_EQ(bx::GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, file.c_str()),
                  2u);
        EXPECT_STREQ(buffer, "v?");
        EXPECT_EQ(bx::GetPrivateProfileStringA("T", "n", "d", buffer, sizeof buffer, file.c_str()),
                  1u);
    }
    // A value given to the last line, a key without '=' that the half unit ends (its name cut at
    // a NUL), starts on a unit too.
    WriteBytes(file, std::string("\xFF\xFE[\0S\0]\0\n\0k\0\0\0A", 15));
    ASSERT_NE(bx::WritePrivateProfileStringA("S", "k", "1", file.c_str()), 0);
    char buffer[16];
    EXPECT_EQ(bx::GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, file.c_str()), 1u);
    EXPECT_STREQ(buffer, "1");
}

TEST(ProfileRead, DrivePathsGoThroughTheDriveMapping) {
    TempDir dir;
    const fs::path file = dir / "CODE.INI";
    WriteBytes(file, "[Driver]\r\nCode=ABC\r\n");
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
