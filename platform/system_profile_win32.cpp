// SystemProfile on Windows: Kernel32 opens every name as it stands, and waits for its own locks.
#include "platform/profile.h"

namespace bx {

ProfileSize SystemProfile::GetString(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    ClearLastError();
    return GetPrivateProfileStringA(section, key, default_value, returned, size, file_name);
}

std::string SystemProfile::NativeName(const char* file_name) {
    return file_name == nullptr ? "" : file_name;
}

std::string SystemProfile::LastErrorText() { return bx::LastErrorText(); }

}  // namespace bx
