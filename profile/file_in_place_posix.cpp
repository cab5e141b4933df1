// The POSIX profile file layer's write in place (profile/file_posix.h), for a file that a new one
// could not stand in for faithfully.
//
// What a kill can leave: the changed bytes go out in one write, from the first byte that differs,
// which the kernel may stop at a page boundary of the file; so new bytes up to some point and old
// ones after it, or, for a file that got shorter, the new text and then the old one's last bytes.
// Never a byte of neither text: the room for a longer file is reserved without changing its
// length (fallocate with FALLOC_FL_KEEP_SIZE), and where the file system cannot do that (ext2)
// nothing is reserved, since growing the file first would show zero bytes until the write; the
// one write then grows it, and a full disk fails that write, whose bytes are put back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "profile/file_posix.h"

namespace bx::posix {
namespace {

// Reserves room for the file to grow from `old_size` to `size` bytes without changing its length,
// so that a full disk fails here, before any byte changes. True, reserving nothing, where the file
// system cannot reserve that way.
bool Reserve(int fd, std::size_t old_size, std::size_t size) {
    if (size <= old_size) {
        return true;
    }
    if (RetryOnEintr([&] {
            return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size),
                             static_cast<off_t>(size - old_size));
        }) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

// Puts the old bytes from `from` on back and the old length, after a failed write; keeps errno.
void Restore(int fd, std::string_view old, std::size_t from) {
    const int saved = errno;
    (void)WriteAt(fd, {old.substr(from)}, from);
    (void)!RetryOnEintr([&] { return ftruncate(fd, static_cast<off_t>(old.size())); });
    (void)RetryOnEintr([&] { return fsync(fd); });
    errno = saved;
}

}  // namespace

Stored RewriteInPlace(int fd, std::string_view old, const ProfileEdit& edit) {
    const std::size_t size = edit.size();
    const std::size_t from = edit.first_changed();
    if (!Reserve(fd, old.size(), size)) {
        Restore(fd, old, old.size());  // what a failed reservation may have taken, given back
        return Stored::kFailed;
    }
    // The changed bytes go out in one call, so that a kill cannot fall between the new line and
    // the bytes after it.
    const bool written = WriteAt(fd, edit.PiecesFrom(from), from) &&
                         (size >= old.size() || RetryOnEintr([&] {
                                                    return ftruncate(fd, static_cast<off_t>(size));
                                                }) == 0);
    const bool flushed = written && RetryOnEintr([&] { return fsync(fd); }) == 0;
    if (!flushed) {
        Restore(fd, old, std::min(from, old.size()));
    }
    return flushed ? Stored::kDone : written ? Stored::kUnconfirmed : Stored::kFailed;
}

}  // namespace bx::posix
