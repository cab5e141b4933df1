// SystemProfile on Windows: the names are the routines' own (profile_win32.cpp resolves them), and
// every lock wait is spent from the profile's one budget.
#include "platform/profile.h"

namespace bx {

ProfileSize SystemProfile::GetString(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    ClearLastError();
    return GetProfileStringWithin(section, key, default_value, returned, size, file_name, budget_);
}

std::string SystemProfile::NativeName(const char* file_name) {
    return file_name == nullptr ? "" : file_name;
}

std::string SystemProfile::LastErrorText() { return bx::LastErrorText(); }

}  // namespace bx
