// The log of runs on Linux: the XDG state folder, localtime_r, and one O_APPEND write that never
// waits (O_NONBLOCK keeps a FIFO without a reader from holding the program). Needs POSIX.
#include "platform/run_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The log opened for appending, or -1. Only a regular file will do.
int OpenLog(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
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
        struct stat st {};
        int fd = OpenLog(path, st);
        if (fd < 0) {
            return false;
        }
        if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > limit) {
            // Moved aside once; a log that cannot be moved is written to all the same.
            ::close(fd);
            const std::string old = path + ".1";
            ::rename(path.c_str(), old.c_str());
            fd = OpenLog(path, st);
            if (fd < 0) {
                return false;
            }
        }
        ssize_t written = -1;
        do {
            written = ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ::close(fd);
        return written == static_cast<ssize_t>(line.size());
    } catch (...) {
        return false;
    }
}

}  // namespace bx
