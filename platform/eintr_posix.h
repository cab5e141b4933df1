// The retry of a system call that a signal interrupted, for the POSIX layer and its tests.
#pragma once

#include <cerrno>

namespace bx::posix {

// Calls `call` again for as long as it fails with EINTR; gives its last result.
template <typename Call>
auto RetryOnEintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace bx::posix
