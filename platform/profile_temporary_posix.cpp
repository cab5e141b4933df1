// Temporary files of the POSIX profile file layer (profile_file_posix.h): made beside the settings
// file and locked by their writer, and removed by a later put once that writer is gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/ascii.h"
#include "platform/profile_file_posix.h"

namespace bx::posix {
namespace {

// Temporary files are "." + the file's name + this + six random characters.
constexpr std::string_view kTemporaryMark = ".bxupdate-";
// Temporary files of a put that was killed, removed by a later put once this old.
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

// Whether the temporary `name` in `folder` belongs to a put that is gone: one that is a few
// minutes old.
bool WriterGone(int folder, const char* name, const struct stat& st) {
    (void)folder, (void)name;
    return time(nullptr) - st.st_mtime > kStaleTemporarySeconds;
}

}  // namespace

Temporary::Temporary(const std::string& path)
    : name_(FolderOf(path) + "/." + BaseOf(path) + std::string(kTemporaryMark) + "XXXXXX"),
      file_(mkostemp(name_.data(), O_CLOEXEC)),
      created_(file_.ok()) {}

Temporary::~Temporary() {
    if (created_ && !renamed_) {
        const int saved = errno;
        unlink(name_.c_str());
        errno = saved;
    }
}

bool Temporary::RenameTo(const std::string& path) {
    renamed_ = rename(name_.c_str(), path.c_str()) == 0;
    return renamed_;
}

void RemoveStaleTemporaries(const std::string& path) {
    const int saved = errno;
    const std::string base = BaseOf(path);
    if (DIR* dir = opendir(FolderOf(path).c_str())) {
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
