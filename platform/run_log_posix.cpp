// The log of runs on Linux: the XDG state folder, localtime_r, and one O_APPEND write to the
// user's own regular file (O_NOFOLLOW; O_NONBLOCK keeps a FIFO without a reader from holding the
// program), under a lock on the log's folder (flock) that makes moving it aside one run's act.
// Needs POSIX and flock.
#include "platform/eintr_posix.h"
#include "platform/run_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace bx {
namespace {

// The folder holding `path` and each folder above it, made where missing (mode 0700, as the XDG
// base directories are made). False when one cannot be made or is not a folder.
bool MakeFolders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    const std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT || !MakeFolders(dir)) {
        return false;
    }
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// How long a run waits for another run's hold on the log's folder.
constexpr auto kLockWait = std::chrono::seconds(1);

// The log `name` in the folder `folder`, opened for appending, or -1. Only the user's own regular
// file with one link will do: a symbolic link (even one to nowhere, which is not followed to
// create its target), a second name of another file, or another user's file is not written.
int OpenLog(int folder, const std::string& name, struct stat& st) {
    const int fd = ::openat(
        folder, name.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the lock on `folder` that a run holds while it appends and moves the log aside, so that
// two runs never both move it (the second would move the first one's new log over the history).
// False when it was not had within kLockWait.
bool LockFolder(int folder) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            return false;
        }
        ::usleep(2000);
    }
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

LocalTime LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) {
        return {};
    }
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(local.tm_gmtoff / 60)};
}

std::string RunLogPath() {
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        state = xdg;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) {
            return {};
        }
        state = home + "/.local/state";
    }
    return state + "/bxupdate/bxupdate.log";
}

bool AppendToRunLog(const std::string& path, std::string_view line, std::uint64_t limit) noexcept {
    try {
        if (path.empty() || !MakeFolders(path)) {
            return false;
        }
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            return false;
        }
        // Held until the folder is closed. Without it the line is still appended, but the log is
        // not moved aside.
        const bool locked = LockFolder(folder);
        struct stat st {};
        int fd = OpenLog(folder, name, st);
        if (fd >= 0 && locked &&
            RunLogIsFull(static_cast<std::uint64_t>(st.st_size), line.size(), limit)) {
            // Moved aside once; a log that cannot be moved is written to all the same.
            ::close(fd);
            ::renameat(folder, name.c_str(), folder, (name + ".1").c_str());
            fd = OpenLog(folder, name, st);
        }
        ssize_t written = -1;
        if (fd >= 0) {
            written = posix::RetryOnEintr([&] { return ::write(fd, line.data(), line.size()); });
            ::close(fd);
        }
        ::close(folder);
        return written == static_cast<ssize_t>(line.size());
    } catch (...) {
        return false;
    }
}

}  // namespace bx
