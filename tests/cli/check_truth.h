// What the table of checks against real runs needs of the platform: another program's lock on a
// file, a file that may not be written, and on POSIX a user other than root, a folder that takes
// no new file and another user's symbolic link.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace bx::test {

// Another writer's exclusive lock on a file (POSIX: flock on a descriptor of its own; Windows:
// LockFileEx on a handle of its own, on the byte that the profile routines lock), held until the
// object goes. Fails the test when it cannot
// be had.
class HeldLock {
  public:
    explicit HeldLock(const std::filesystem::path& file);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Whether this platform can run the rows that need another user (POSIX: always).
bool HasOtherUsers();

// Runs `work` as a user that permissions stop (POSIX: `nobody` when we are root, in a child;
// Windows: right here) and gives what it returns; -1 when it could not be run, 77 when that user
// cannot reach `folder`.
int RunUnprivileged(const std::filesystem::path& folder, const std::function<int()>& work);

// Hands `path` (not followed when a link) to the user RunUnprivileged runs as.
void GiveToUnprivileged(const std::filesystem::path& path);

// Makes `file` one that nobody may write (POSIX: mode 0444; Windows: the read-only attribute).
void MakeReadOnly(const std::filesystem::path& file);

// Makes `folder` one in which the unprivileged user may make no file (mode 0555). POSIX.
void KeepNewFilesOut(const std::filesystem::path& folder);

// Plants `link` to `target` as a symbolic link of a user that owns neither `target` nor is the
// unprivileged user or root, which the link rule refuses to follow. POSIX.
void PlantOthersLink(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace bx::test
