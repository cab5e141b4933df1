// The backup of a settings file on POSIX (profile/backup.h): a new file made exclusively in the
// folder the settings file was opened in, with its owner and mode, written whole and flushed
// with its folder. Needs POSIX file calls and the file layer's pieces (profile/file_posix.h).
#include "profile/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "profile/file_posix.h"

namespace bx::posix {
namespace {

BackupTime Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    BackupTime time;
    if (localtime_r(&now, &local) != nullptr) {
        time = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour,        local.tm_min,     local.tm_sec};
    }
    return time;
}

// Gives the backup the settings file's owner, group and permission bits, as far as this user
// may: a group it cannot keep loses the group's bits, so that the backup is readable by no one
// the settings file keeps out. False with errno only for a fault of the calls themselves.
bool TakeOwner(int fd, const BackupOwner& owner) {
    mode_t mode = static_cast<mode_t>(owner.mode) & 0777;
    if (fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) {
        if (errno != EPERM) {
            return false;
        }
        // Not root: the owner stays ours; the group only where we belong to it.
        if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(owner.gid)) != 0) {
            if (errno != EPERM) {
                return false;
            }
            mode &= ~static_cast<mode_t>(070);
        }
    }
    // After the change of owner, which clears set-id bits; there are none to keep.
    return fchmod(fd, mode) == 0;
}

}  // namespace

bool WriteSettingsBackup(int folder, std::string_view name, const BackupOwner& owner,
                         std::string_view bytes, std::string& made) {
    made = SettingsBackupName(name, Now(), static_cast<unsigned long>(getpid()));
    Fd fd(RetryOnEintr([&] {
        return openat(folder, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!fd.ok()) {
        return false;
    }
    if (WriteAt(fd.get(), {bytes}, 0) && TakeOwner(fd.get(), owner) && fsync(fd.get()) == 0 &&
        fd.Close() && SyncFolder(folder)) {
        return true;
    }
    const int error = errno;
    (void)unlinkat(folder, made.c_str(), 0);
    return Fail(error);
}

}  // namespace bx::posix
