// Temporary files of the POSIX profile file layer (profile/file_posix.h): made beside the settings
// file and locked by their writer, and removed by a later put once that writer is gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "platform/ascii.h"
#include "profile/file_posix.h"

namespace bx::posix {
namespace {

// Temporary files are "." + the file's name + this + six random characters.
constexpr std::string_view kTemporaryMark = ".bxupdate-";
// A temporary that cannot be opened to try its lock (another user's) is taken for a killed put's
// once it is this old.
constexpr time_t kStaleTemporarySeconds = time_t{5} * 60;

// Whether `name` in the folder is a temporary file that a put on `base` made: "." + base +
// kTemporaryMark + six characters of mkstemp's.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
    if (name.size() != 1 + base.size() + kTemporaryMark.size() + 6 || name.front() != '.' ||
        name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    return std::all_of(name.end() - 6, name.end(),
                       [](char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); });
}

// Whether the temporary `name` in `folder` belongs to a put that is gone.
bool WriterGone(int folder, const char* name, const struct stat& st) {
    const Fd fd(RetryOnEintr([&] {
        return openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd.ok()) {
        return time(nullptr) - st.st_mtime > kStaleTemporarySeconds;
    }
    if (RetryOnEintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
        return true;
    }
    // A file system without flock: the caller holds the settings file's lock file, so no other
    // put on it is at work.
    return errno != EWOULDBLOCK;
}

// Makes a new temporary for `base` in `folder`, as mkostemp would but relative to the folder:
// its name in `name`, and its descriptor (not ok, errno from openat, when none could be made).
Fd MakeTemporary(int folder, const std::string& base, std::string& name) {
    static thread_local std::minstd_rand chance(static_cast<std::minstd_rand::result_type>(
        std::random_device{}() ^ static_cast<unsigned>(getpid())));
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (int tries = 0; tries < 100; ++tries) {
        name = "." + base + std::string(kTemporaryMark);
        for (int i = 0; i < 6; ++i) {
            name += kLetters[pick(chance)];
        }
        Fd fd(RetryOnEintr([&] {
            return openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        }));
        if (fd.ok() || errno != EEXIST) {
            return fd;
        }
    }
    return Fd();
}

}  // namespace

Temporary::Temporary(int folder, const std::string& name)
    : folder_(folder), file_(MakeTemporary(folder, name, name_)), created_(file_.ok()) {
    if (created_) {
        // On a file system without flock there is no lock to take: the settings file's lock file,
        // which the put holds, stands for it.
        (void)flock(file_.get(), LOCK_EX | LOCK_NB);
        lock_.Reset(fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    }
}

Temporary::~Temporary() {
    if (created_ && !renamed_) {
        const int saved = errno;
        unlinkat(folder_, name_.c_str(), 0);
        errno = saved;
    }
}

bool Temporary::RenameTo(const std::string& name) {
    renamed_ = renameat(folder_, name_.c_str(), folder_, name.c_str()) == 0;
    return renamed_;
}

void RemoveStaleTemporaries(int folder, const std::string& base) {
    const int saved = errno;
    const int listed =
        RetryOnEintr([&] { return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (dir == nullptr && listed >= 0) {
        close(listed);
    }
    if (dir != nullptr) {
        // cppcheck-suppress readdirCalled ; one stream, used by this call alone (readdir_r is
        // the deprecated one)
        while (const dirent* entry = readdir(dir)) {
            struct stat st {};
            if (IsTemporaryOf(entry->d_name, base) &&
                fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && WriterGone(dirfd(dir), entry->d_name, st)) {
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
        }
        closedir(dir);
    }
    errno = saved;
}

}  // namespace bx::posix
