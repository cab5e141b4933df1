// check_truth.h on Windows: LockFileEx and the read-only attribute; no other user here.
#include <windows.h>

#include "tests/cli/check_truth.h"

#include <gtest/gtest.h>

namespace bx::test {

struct HeldLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
};

HeldLock::HeldLock(const std::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
    handle_->file = ::CreateFileW(file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle_->file, INVALID_HANDLE_VALUE) << file;
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;  // the byte that the profile routines' puts lock
    EXPECT_TRUE(::LockFileEx(handle_->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) << file;
}

HeldLock::~HeldLock() {
    if (handle_->file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle_->file);
    }
}

bool HasOtherUsers() { return false; }

int RunUnprivileged(const std::filesystem::path& folder, const std::function<int()>& work) {
    (void)folder;
    return work();
}

void GiveToUnprivileged(const std::filesystem::path& path) { (void)path; }

void MakeReadOnly(const std::filesystem::path& file) {
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY)) << file;
}

void KeepNewFilesOut(const std::filesystem::path& folder) { (void)folder; }

void PlantOthersLink(const std::filesystem::path& link, const std::filesystem::path& target) {
    (void)link, (void)target;
}

}  // namespace bx::test
