// The POSIX profile file layer's plain file calls: descriptors, paths, pauses, whole-file reads
// and writes (profile/file_posix.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

#include "profile/file_posix.h"

namespace bx::posix {

// Returns false so that a caller can set errno and fail in one statement, as in `return
// Fail(ENOLCK)`.
bool Fail(int error) {
    errno = error;
    return false;
}

// Sleeps for a random half to whole of `pause`, so that waiters who met the same lock do not all
// try again at the same moment: 20 ms with a draw of 750 becomes 15 ms. The sleep is cut to the
// time left, and a deadline already past gives no sleep.
void PauseBefore(Clock::duration pause, Clock::time_point deadline) {
    static std::mutex mutex;
    static std::minstd_rand chance(static_cast<std::minstd_rand::result_type>(
        Clock::now().time_since_epoch().count() ^ getpid()));
    long permille = 1000;
    {
        // The generator is shared by the process's threads; the lock covers the draw alone, so
        // that no thread sleeps holding it.
        const std::lock_guard<std::mutex> lock(mutex);
        permille = std::uniform_int_distribution<long>(500, 1000)(chance);
    }
    const Clock::duration left = deadline - Clock::now();
    std::this_thread::sleep_for(std::min(pause * permille / 1000, left));
}

// `pieces` is a copy because a short write trims it. If 15 bytes go out of pieces of 10 and 20,
// the first is passed, the second loses its first 5, and the next call starts 15 bytes further on.
bool WriteAt(int fd, std::vector<std::string_view> pieces, std::size_t offset) {
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    std::size_t first = 0;  // the first piece not yet written whole
    while (first < pieces.size()) {
        parts.clear();
        for (std::size_t i = first; i < pieces.size(); ++i) {
            if (!pieces[i].empty()) {
                parts.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
            }
        }
        // Only empty pieces are left, and there is nothing to write.
        if (parts.empty()) {
            break;
        }
        const ssize_t n = RetryOnEintr([&] {
            return pwritev(fd, parts.data(), static_cast<int>(parts.size()),
                           static_cast<off_t>(offset));
        });
        if (n < 0) {
            return false;
        }
        auto written = static_cast<std::size_t>(n);
        offset += written;
        while (first < pieces.size() && written >= pieces[first].size()) {
            written -= pieces[first].size();
            ++first;
        }
        if (first < pieces.size()) {
            pieces[first].remove_prefix(written);
        }
    }
    return true;
}

// Opens the folder anew for reading, since fsync refuses some descriptors (an O_PATH one). A
// folder that cannot be opened so, or a file system that answers EINVAL, counts as success.
bool SyncFolder(int folder) {
    const Fd fd(
        RetryOnEintr([&] { return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return !fd.ok() || RetryOnEintr([&] { return fsync(fd.get()); }) == 0 || errno == EINVAL;
}

namespace {

// A large buffer filled once: huge pages spare most of the page faults of filling it.
void AskForHugePages(char* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    // The second remainder makes the skip 0 for an address already aligned. At 5 MiB with 8 MiB of
    // data, 1 MiB is skipped and 6 MiB advised.
    const std::size_t skip = static_cast<std::size_t>((kHuge - address % kHuge) % kHuge);
    if (size >= skip + kHuge) {
        const std::size_t length = (size - skip) / kHuge * kHuge;
        madvise(data + skip, length, MADV_HUGEPAGE);
    }
}

}  // namespace

// Success can leave fewer than `size` bytes, when the file got shorter meanwhile; `size_` counts
// what was really read. Bytes past `size` are not looked for.
bool Contents::Read(int fd, std::size_t size) {
    data_.reset(new char[size == 0 ? 1 : size]);
    size_ = 0;
    // Must come before the first read, which is what touches the pages.
    AskForHugePages(data_.get(), size);
    while (size_ < size) {
        const ssize_t n = RetryOnEintr([&] {
            return pread(fd, data_.get() + size_, size - size_, static_cast<off_t>(size_));
        });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        size_ += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace bx::posix
