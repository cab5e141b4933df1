// The home folder of a user as the password database has it, for the places that must not take
// HOME's word for it (a root run through sudo -E keeps another user's HOME). Needs POSIX.
#pragma once

#include <sys/types.h>

#include <string>

namespace bx {

// The home folder of `uid` from the password database; "" when it has no entry or no absolute
// home. Throws only std::bad_alloc.
std::string PasswordHome(uid_t uid);

}  // namespace bx
