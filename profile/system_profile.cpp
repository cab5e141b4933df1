// SystemProfile's reads, the same on every platform: every lock wait is spent from the profile's
// one budget. The names and the error texts are per platform (profile/system_profile_posix.cpp,
// profile/system_profile_win32.cpp).
#include "profile/profile.h"

namespace bx {

ProfileSize SystemProfile::GetString(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    ClearLastError();
    return GetProfileStringWithin(section, key, default_value, returned, size, file_name, budget_);
}

}  // namespace bx
