// Locks of the POSIX profile file layer (profile/file_posix.h): flock, waited for a few seconds at
// most; and, on a file system without flock, a lock file beside the settings file, created
// exclusively (O_EXCL) as git's lock files are.
//
// A lock file holds its writer's process id, machine id and boot id, so that a later put on the
// same machine can tell that the writer was killed (or the machine restarted) and remove it. One of
// another machine's is waited for, and then the put fails; a lock file that holds nothing (its
// writer killed between making and filling it) counts as left behind once it is a few seconds old.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include "profile/file_posix.h"

namespace bx::posix {
namespace {

// The first pause and the longest of a lock wait; pauses double from one to the other.
constexpr Clock::duration kFirstPause = std::chrono::microseconds(500);
constexpr Clock::duration kLongestPause = std::chrono::milliseconds(20);
// A lock file that holds no writer yet is left behind once it is this old.
constexpr time_t kEmptyLockFileSeconds = 10;
constexpr std::string_view kLockFileMark = ".bxupdate-lock";

std::string LockFileOf(const std::string& name) { return "." + name + std::string(kLockFileMark); }

// This process's machine and boot, as a lock file names them after the process id: the machine's
// id (its host name where it has none) and the id of its boot.
const std::string& Holder() {
    static const std::string holder = [] {
        std::string machine;
        std::ifstream("/etc/machine-id") >> machine;
        if (machine.empty()) {
            std::array<char, 256> host{};
            machine = "host:";
            if (gethostname(host.data(), host.size() - 1) == 0) {
                machine += host.data();
            }
        }
        std::string boot;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
        return machine + " " + (boot.empty() ? "-" : boot);
    }();
    return holder;
}

// Whether the lock file that `fd` has open was left by a writer that is gone: one of this machine
// whose process is gone or whose boot is over, or one that named no writer a few seconds on.
bool LeftBehind(int fd) {
    std::array<char, 512> text{};
    const ssize_t n = RetryOnEintr([&] { return pread(fd, text.data(), text.size() - 1, 0); });
    std::istringstream fields(std::string(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    long pid = 0;
    std::string machine;
    std::string boot;
    if (!(fields >> pid >> machine >> boot) || pid <= 0) {
        struct stat st {};
        return fstat(fd, &st) == 0 && time(nullptr) - st.st_mtime > kEmptyLockFileSeconds;
    }
    if (!Holder().starts_with(machine + " ")) {
        return false;  // another machine's: its writer cannot be seen from here
    }
    if (!Holder().ends_with(" " + boot)) {
        return true;
    }
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The lock file `name` in `folder` when another writer holds it: open, for LeftBehind; not ok when
// there is none.
Fd OpenLockFile(int folder, const std::string& name) {
    return Fd(RetryOnEintr([&] {
        return openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
}

// Claims of one lock file left behind are tried in turn when their writers die while removing it.
constexpr int kMostClaims = 16;

// Removes the lock file `name` in `folder` that `fd` has open and was found left behind, unless
// another writer removed it first. There is no call that removes a name only while it is a given
// file, and a fresh lock file can take the name the moment the old one is gone; so the removal is
// claimed first: the claim, name + "-" + the lock file's inode + "." + a number, is made
// exclusively and names its writer as a lock file does. While it stands no other writer removes
// that lock file, and that lock file alone (which `fd` keeps from being freed, so that its inode
// is no other file's) has that inode: the name is removed only while it is still the file found.
// A claim whose writer is gone is passed over for the next number, and removed with the lock file.
// Returns true when the lock file is gone (a new one may be tried for), false when another writer
// is removing it or it could not be removed (the caller waits, as for a lock file held).
bool RemoveLeftBehind(int folder, const std::string& name, int fd) {
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        return false;
    }
    const std::string holder = std::to_string(getpid()) + " " + Holder() + "\n";
    const std::string claims = name + "-" + std::to_string(found.st_ino) + ".";
    for (int number = 0; number < kMostClaims; ++number) {
        const std::string claim = claims + std::to_string(number);
        const Fd mine(RetryOnEintr([&] {
            return openat(folder, claim.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }));
        if (!mine.ok()) {
            if (errno != EEXIST) {
                return false;
            }
            const Fd other = OpenLockFile(folder, claim);
            if (!other.ok()) {
                return true;  // its writer is done: the lock file is gone
            }
            if (!LeftBehind(other.get())) {
                return false;  // another writer is removing it
            }
            continue;
        }
        bool removed = false;
        struct stat now {};
        if (RetryOnEintr([&] { return write(mine.get(), holder.data(), holder.size()); }) ==
            static_cast<ssize_t>(holder.size())) {
            removed = fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                      now.st_dev != found.st_dev || now.st_ino != found.st_ino ||
                      unlinkat(folder, name.c_str(), 0) == 0;
        }
        // Ours and those of the writers that died before us: the lock file they were for is gone,
        // or stays for the next writer to claim anew.
        for (int earlier = number; earlier >= 0; --earlier) {
            unlinkat(folder, (claims + std::to_string(earlier)).c_str(), 0);
        }
        return removed;
    }
    return false;
}

}  // namespace

Locked Lock(int fd, LockKind kind, Clock::time_point deadline) {
    const int mode = kind == LockKind::kShared ? LOCK_SH : LOCK_EX;
    Clock::duration pause = kFirstPause;
    for (;;) {
        if (RetryOnEintr([&] { return flock(fd, mode | LOCK_NB); }) == 0) {
            return Locked::kYes;
        }
        if (errno != EWOULDBLOCK) {
            return Locked::kUnsupported;  // ENOLCK, EOPNOTSUPP: a file system without flock
        }
        if (Clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return Locked::kTimedOut;
        }
        PauseBefore(pause, deadline);
        pause = std::min(pause * 2, kLongestPause);
    }
}

bool LockFile::Take(int folder, const std::string& file_name, Clock::time_point deadline) {
    const std::string name = LockFileOf(file_name);
    const std::string holder = std::to_string(getpid()) + " " + Holder() + "\n";
    Clock::duration pause = kFirstPause;
    for (;;) {
        Fd fd(RetryOnEintr([&] {
            return openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }));
        if (fd.ok()) {
            struct stat st {};
            const bool written = RetryOnEintr([&] {
                                     return write(fd.get(), holder.data(), holder.size());
                                 }) == static_cast<ssize_t>(holder.size()) &&
                                 fstat(fd.get(), &st) == 0;
            Fd held(fcntl(folder, F_DUPFD_CLOEXEC, 0));
            if (!written || !held.ok()) {
                const int error = errno;
                unlinkat(folder, name.c_str(), 0);
                return Fail(error);
            }
            folder_ = std::move(held);
            name_ = name;
            device_ = st.st_dev;
            inode_ = st.st_ino;
            return true;
        }
        if (errno == EACCES || errno == EPERM) {
            return Fail(ENOLCK);  // no lock file may be made here, and no flock is to be had
        }
        if (errno != EEXIST) {
            return false;
        }
        if (const Fd other = OpenLockFile(folder, name);
            other.ok() && LeftBehind(other.get()) && RemoveLeftBehind(folder, name, other.get())) {
            continue;
        }
        if (Clock::now() >= deadline) {
            return Fail(EWOULDBLOCK);
        }
        PauseBefore(pause, deadline);
        pause = std::min(pause * 2, kLongestPause);
    }
}

bool LockFile::HeldFor(int folder, const std::string& file_name) const {
    struct stat ours {};
    struct stat asked {};
    return held() && name_ == LockFileOf(file_name) && fstat(folder_.get(), &ours) == 0 &&
           fstat(folder, &asked) == 0 && ours.st_dev == asked.st_dev && ours.st_ino == asked.st_ino;
}

void LockFile::Release() {
    if (name_.empty()) {
        return;
    }
    const int saved = errno;
    struct stat st {};
    if (fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == device_ && st.st_ino == inode_) {
        unlinkat(folder_.get(), name_.c_str(), 0);
    }
    name_.clear();
    folder_.Reset();
    errno = saved;
}

void LockFile::WaitWhileHeld(int folder, const std::string& file_name, Clock::time_point deadline) {
    const std::string name = LockFileOf(file_name);
    Clock::duration pause = kFirstPause;
    while (Clock::now() < deadline) {
        const Fd other = OpenLockFile(folder, name);
        if (!other.ok() || LeftBehind(other.get())) {
            return;
        }
        PauseBefore(pause, deadline);
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace bx::posix
