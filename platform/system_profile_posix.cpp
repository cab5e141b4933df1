// SystemProfile on Linux: drive paths go through the drive mapping, as the routines take them, and
// every lock wait is spent from the profile's one budget.
#include <cerrno>

#include "platform/drive_paths.h"
#include "platform/profile.h"

namespace bx {

ProfileSize SystemProfile::GetString(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    ClearLastError();
    return GetProfileStringWithin(section, key, default_value, returned, size, file_name, budget_);
}

std::string SystemProfile::NativeName(const char* file_name) {
    const std::string name = file_name == nullptr ? "" : file_name;
    return IsDrivePath(name) ? NativePath(name) : name;
}

std::string SystemProfile::LastErrorText() {
    if (errno == EWOULDBLOCK) {
        return "another program holds it locked";
    }
    return bx::LastErrorText();
}

}  // namespace bx
