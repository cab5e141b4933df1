// The log of runs on Linux: the XDG state folder of a user the run may write for, localtime_r, and
// one O_APPEND write to the user's own regular file, under a lock on the log's folder (flock) that
// makes moving it aside one run's act. The folders below the state folder are made (mkdirat) and
// opened (openat, O_NOFOLLOW) each relative to the one above, so that no name is looked up twice
// and no link is followed; what each is, is checked on what was opened (fstat). O_NONBLOCK keeps a
// FIFO without a reader from holding the program. Needs POSIX and flock.
#include "platform/eintr_posix.h"
#include "platform/fd_posix.h"
#include "platform/last_error.h"
#include "platform/password_home_posix.h"
#include "run_log/run_log.h"

#include <fcntl.h>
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

std::string OwnerText(uid_t uid) {
    return "belongs to another user (uid " + std::to_string(uid) + ")";
}

// `base` (an absolute folder name) as a place: its nearest folder that is there as root, the names
// below that lead to `base`, then "bxupdate" and the log. `others` tells a root that is not the own
// folder of the user the program runs as (the place is then empty, as it is when there is no
// folder at all).
RunLogPlace PlaceIn(const std::string& base, bool& others) {
    others = false;
    RunLogPlace place{base, {"bxupdate"}, "bxupdate.log"};
    while (place.root.size() > 1 && place.root.back() == '/') {
        place.root.pop_back();
    }
    std::vector<std::string> missing;
    struct stat st {};
    while (::stat(place.root.c_str(), &st) != 0) {
        const std::size_t slash = place.root.rfind('/');
        if (errno != ENOENT || slash == std::string::npos) {
            return {};
        }
        missing.insert(missing.begin(), place.root.substr(slash + 1));
        place.root.erase(slash == 0 ? 1 : slash);
    }
    if (!S_ISDIR(st.st_mode)) {
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        others = true;
        return {};
    }
    for (const std::string& name : missing) {
        if (!name.empty()) {
            place.folders.insert(place.folders.end() - 1, name);
        }
    }
    return place;
}

std::string StateFolderOf(const std::string& home) { return home + "/.local/state"; }

// Why the folder `name` in `parent` could not be opened as a folder of the log: a link, no folder,
// or what the system said.
std::string NotAFolder(int parent, const std::string& name, const std::string& shown, int error) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return "its folder " + shown + " is a symbolic link";
        }
        if (!S_ISDIR(st.st_mode)) {
            return shown + " is not a folder";
        }
    }
    errno = error;
    return "its folder " + shown + " cannot be opened: " + LastErrorText();
}

// The log's folder at `place`, each folder below the root made where missing and opened relative to
// the one above without following a link, each the user's own; -1 and `reason` when one is not.
int OpenFolders(const RunLogPlace& place, std::string& reason) {
    const uid_t user = ::geteuid();
    Fd folder(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string shown = place.root;
    struct stat st {};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
        reason = "its folder " + shown + " cannot be opened: " + LastErrorText();
        return -1;
    }
    if (st.st_uid != user) {
        reason = "its folder " + shown + " " + OwnerText(st.st_uid);
        return -1;
    }
    for (const std::string& name : place.folders) {
        shown += (shown == "/" ? "" : "/") + name;
        if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = "its folder " + shown + " cannot be made: " + LastErrorText();
            return -1;
        }
        const int next =
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            reason = NotAFolder(folder.get(), name, shown, errno);
            return -1;
        }
        folder.Reset(next);
        if (::fstat(folder.get(), &st) != 0) {
            reason = "its folder " + shown + " cannot be opened: " + LastErrorText();
            return -1;
        }
        if (st.st_uid != user) {
            reason = "its folder " + shown + " " + OwnerText(st.st_uid);
            return -1;
        }
    }
    return folder.Release();
}

// The log `name` in the folder `folder`, opened for appending, or -1 and `reason`. Only the user's
// own regular file with one link will do: a symbolic link (even one to nowhere, which is not
// followed to create its target), a second name of another file, or another user's file is not
// written.
int OpenLog(int folder, const std::string& name, struct stat& st, std::string& reason) {
    const int fd = ::openat(
        folder, name.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if (::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(link.st_mode)) {
                reason = "it is a symbolic link";
                return -1;
            }
            if (S_ISFIFO(link.st_mode)) {
                reason = "it is a FIFO";
                return -1;
            }
        }
        errno = error;
        reason = LastErrorText();
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        reason = LastErrorText();
    } else if (!S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
    } else if (st.st_nlink != 1) {
        reason = "it is one of " + std::to_string(st.st_nlink) + " names of one file";
    } else if (st.st_uid != ::geteuid()) {
        reason = "it " + OwnerText(st.st_uid);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Takes the lock on `folder` that a run holds while it appends and moves the log aside, so that
// two runs never both move it (the second would move the first one's new log over the history).
// False when it was not had within kRunLogTurnWaitMs.
bool LockFolder(int folder) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLogTurnWaitMs);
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

RunLogPlace RunLogPlaceNow() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = StateFolderOf(home);
    }
    bool others = false;
    if (!base.empty()) {
        RunLogPlace place = PlaceIn(base, others);
        if (!others) {
            return place;
        }
    }
    // No state folder named, or one of another user's (root's run with a technician's HOME and
    // XDG_STATE_HOME, through sudo -E): the user's own, from the password database.
    const std::string own = PasswordHome(::geteuid());
    return own.empty() ? RunLogPlace{} : PlaceIn(StateFolderOf(own), others);
}

std::string RunLogPathOf(const RunLogPlace& place) {
    if (place.root.empty()) {
        return {};
    }
    std::string path = place.root;
    for (const std::string& name : place.folders) {
        path += (path.back() == '/' ? "" : "/") + name;
    }
    return path + (path.back() == '/' ? "" : "/") + place.name;
}

std::string RunLogPath() { return RunLogPathOf(RunLogPlaceNow()); }

std::string AppendToRunLog(const RunLogPlace& place, std::string_view line,
                           std::uint64_t limit) noexcept {
    try {
        if (place.root.empty() || place.name.empty()) {
            return "no folder to keep it in";
        }
        std::string reason;
        Fd folder(OpenFolders(place, reason));
        if (folder.get() < 0) {
            return reason;
        }
        // Held until the folder is closed. Without it the line is still appended, but the log is
        // not moved aside.
        const bool locked = LockFolder(folder.get());
        struct stat st {};
        Fd log(OpenLog(folder.get(), place.name, st, reason));
        if (log.get() >= 0 && locked &&
            RunLogIsFull(static_cast<std::uint64_t>(st.st_size), line.size(), limit)) {
            // Moved aside once; a log that cannot be moved is written to all the same.
            log.Reset();
            ::renameat(folder.get(), place.name.c_str(), folder.get(), (place.name + ".1").c_str());
            log.Reset(OpenLog(folder.get(), place.name, st, reason));
        }
        if (log.get() < 0) {
            return reason;
        }
        const ssize_t written =
            posix::RetryOnEintr([&] { return ::write(log.get(), line.data(), line.size()); });
        if (written < 0) {
            return LastErrorText();
        }
        if (static_cast<std::size_t>(written) != line.size()) {
            return "only " + std::to_string(written) + " of " + std::to_string(line.size()) +
                   " bytes went in";
        }
        return {};
    } catch (...) {
        return "out of memory";
    }
}

void WriteToStandardError(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n =
            posix::RetryOnEintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace bx
