/*
 * Forks a child that gives up root's rights, checks that it can enter the folder and then runs the
 * work. The result travels back as the child's exit status, with some values set aside for
 * failures.
 */
#include "tests/support/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bx::test {

namespace {

// Set aside as well: work that returns 100 looks to RunAs like a failed change of user.
constexpr int kCannotBecome = 100;

}  // namespace

void ExitChildWith(const std::function<int()>& work) {
    try {
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(work());
    } catch (...) {
        _exit(kChildThrew);
    }
}

std::optional<OtherUser> FindNobody() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> strings(16384);
    if (getpwnam_r("nobody", &entry, strings.data(), strings.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return OtherUser{found->pw_uid, found->pw_gid};
}

bool BecomeUser(const OtherUser& user) {
    // The user goes last: without root's rights the two group calls would fail.
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

int RunAs(const OtherUser& user, const std::filesystem::path& folder,
          const std::function<int()>& work) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!BecomeUser(user)) {
            _exit(kCannotBecome);
        }
        if (access(folder.c_str(), X_OK) != 0) {
            _exit(kCannotReach);
        }
        ExitChildWith(work);
    }
    int status = 0;
    pid_t waited = -1;
    // A signal may interrupt the wait; the child is still there to be waited for.
    do {
        waited = pid > 0 ? waitpid(pid, &status, 0) : -1;
    } while (waited < 0 && errno == EINTR && pid > 0);
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) == kCannotBecome) {
        return -1;
    }
    // An exit status keeps only the low eight bits: 256 from `work` arrives as 0.
    return WEXITSTATUS(status);
}

}  // namespace bx::test
