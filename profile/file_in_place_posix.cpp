// The POSIX profile file layer's room for a write in place (profile/file_posix.h); the write
// itself is the policy's (profile/file_policy.cpp), for a file that a new one could not stand in
// for faithfully.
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

#include "profile/file_posix.h"

namespace bx::posix {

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

}  // namespace bx::posix
