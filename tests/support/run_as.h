// Running test code as another user: the unprivileged account `nobody`, which root drops to so
// that a folder's or a file's permissions stop it as they stop any user. POSIX only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace bx::test {

struct OtherUser {
    uid_t uid;
    gid_t gid;
};

// The account `nobody`; nullopt when the system has none.
std::optional<OtherUser> FindNobody();

// Turns this process into `user` (no supplementary groups, then its group, then its user); false
// when that failed. Meant for a child process: there is no way back.
bool BecomeUser(const OtherUser& user);

// Exit status of RunAs's child when `user` cannot enter `folder` (a temporary folder under a
// private TMPDIR stops `nobody`), and when `work` threw.
inline constexpr int kCannotReach = 77;
inline constexpr int kChildThrew = 78;

// Ends a child process with what `work` returns, or kChildThrew when it throws, rather than leave
// a copy of the test program to run the rest of the tests.
[[noreturn]] void ExitChildWith(const std::function<int()>& work);

// Runs `work` in a child process that has become `user` and gives what it returns; kCannotReach
// when `user` may not enter `folder`, kChildThrew when `work` threw, -1 when the child could not
// be started, could not become `user` or did not end by returning.
int RunAs(const OtherUser& user, const std::filesystem::path& folder,
          const std::function<int()>& work);

}  // namespace bx::test
