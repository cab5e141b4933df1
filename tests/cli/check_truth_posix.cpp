// check_truth.h on POSIX: flock, `nobody` (run_as.h), modes and lchown.
#include "tests/cli/check_truth.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/run_as.h"

namespace bx::test {

struct HeldLock::Handle {
    int fd = -1;
};

HeldLock::HeldLock(const std::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
    handle_->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(handle_->fd, 0) << file;
    EXPECT_EQ(::flock(handle_->fd, LOCK_EX), 0) << file;
}

HeldLock::~HeldLock() {
    if (handle_->fd >= 0) {
        ::close(handle_->fd);
    }
}

bool HasOtherUsers() { return geteuid() != 0 || FindNobody().has_value(); }

int RunUnprivileged(const std::filesystem::path& folder, const std::function<int()>& work) {
    if (geteuid() != 0) {
        return work();
    }
    const std::optional<OtherUser> nobody = FindNobody();
    return nobody ? RunAs(*nobody, folder, work) : -1;
}

void GiveToUnprivileged(const std::filesystem::path& path) {
    if (const std::optional<OtherUser> nobody = FindNobody(); geteuid() == 0 && nobody) {
        ASSERT_EQ(::lchown(path.c_str(), nobody->uid, nobody->gid), 0) << path;
    }
}

void MakeReadOnly(const std::filesystem::path& file) {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0) << file;
}

void KeepNewFilesOut(const std::filesystem::path& folder) {
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0) << folder;
}

void PlantOthersLink(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, link);
    // A user that is neither root, nor the one the runs are made as, nor the target's owner.
    constexpr uid_t kStranger = 54321;
    if (geteuid() == 0) {
        ASSERT_EQ(::lchown(link.c_str(), kStranger, kStranger), 0) << link;
    }
}

}  // namespace bx::test
