// The password database's home folder of a user (password_home_posix.h).
#include "platform/password_home_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace bx {

std::string PasswordHome(uid_t uid) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A uid without an entry also returns 0, with `found` left null, so both are tested.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        // pw_dir points into `buffer`, so the path is copied into the result before the buffer
        // goes.
        return found->pw_dir;
    }
    return {};
}

}  // namespace bx
