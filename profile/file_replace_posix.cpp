// The POSIX profile file layer's replace (profile/file_posix.h): the new text in a temporary file
// beside the old one, flushed, given the old one's owner, permission bits and extended attributes
// (ACLs among them), and renamed over it.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "profile/file_posix.h"

namespace bx::posix {
namespace {

// The permission bits of a new file: 0666 less the umask.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// The names of the extended attributes of `fd`, each ended by a NUL; false when they cannot be
// listed (a file system without them has none).
bool AttributeNames(int fd, std::string& names) {
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0) {
            names.clear();
            return size == 0 || errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Calls `visit(name)` for each name of a list of AttributeNames until it returns false; gives
// false then.
template <typename Visit>
bool EachName(const std::string& names, Visit visit) {
    for (std::size_t pos = 0; pos < names.size();) {
        const char* name = names.c_str() + pos;
        if (!visit(name)) {
            return false;
        }
        pos += std::strlen(name) + 1;
    }
    return true;
}

// Gives the new file `to` the extended attributes of `from`, and only those. False when one of
// them cannot be kept.
bool CopyAttributes(int from, int to) {
    std::string wanted;
    std::string present;
    if (!AttributeNames(from, wanted) || !AttributeNames(to, present)) {
        return false;
    }
    std::string value;
    const bool copied = EachName(wanted, [&](const char* name) {
        for (;;) {
            const ssize_t size = fgetxattr(from, name, nullptr, 0);
            if (size < 0) {
                return false;
            }
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = fgetxattr(from, name, value.data(), value.size());
            if (got >= 0) {
                return fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) == 0;
            }
            if (errno != ERANGE) {
                return false;
            }
        }
    });
    // Attributes the new file got from its folder (a default ACL) that the old one lacks.
    return copied && EachName(present, [&](const char* name) {
               const std::string_view n(name);
               bool kept = false;
               EachName(wanted, [&](const char* w) { return !(kept = (n == w)); });
               return kept || fremovexattr(to, name) == 0;
           });
}

// Writes `pieces` from the descriptor's start; false with errno.
bool WriteAll(int fd, const std::vector<std::string_view>& pieces) {
    return WriteAt(fd, pieces, 0);
}

}  // namespace

Stored Replace(int folder, const std::string& name, int original_fd, const struct stat* original,
               const ProfileEdit& edit) {
    Temporary temp(folder, name);
    if (!temp.ok()) {
        return original != nullptr && (errno == EACCES || errno == EPERM) ? Stored::kInPlace
                                                                          : Stored::kFailed;
    }
    if (original != nullptr) {
        struct stat st {};
        if (fstat(temp.fd(), &st) != 0) {
            return Stored::kFailed;
        }
        // Owner first: a change of owner clears set-id bits, which the mode then restores.
        if ((st.st_uid != original->st_uid || st.st_gid != original->st_gid) &&
            fchown(temp.fd(), original->st_uid, original->st_gid) != 0) {
            return Stored::kInPlace;
        }
        if (!CopyAttributes(original_fd, temp.fd())) {
            return Stored::kInPlace;
        }
    }
    if (fchmod(temp.fd(), original != nullptr ? original->st_mode & 07777 : NewFileMode()) != 0 ||
        !WriteAll(temp.fd(), edit.pieces()) ||
        RetryOnEintr([&] { return fsync(temp.fd()); }) != 0 || !temp.Close()) {
        return Stored::kFailed;
    }
    if (!temp.RenameTo(name)) {
        return original != nullptr && errno == EPERM ? Stored::kInPlace : Stored::kFailed;
    }
    return SyncFolder(folder) ? Stored::kDone : Stored::kUnconfirmed;
}

}  // namespace bx::posix
