// SystemProfile on Linux: drive paths go through the drive mapping, as the routines take them, and
// the gets spend their lock waits from the profile's one budget.
#include <cerrno>
#include <new>

#include "platform/drive_paths.h"
#include "platform/profile.h"
#include "platform/profile_routines.h"

namespace bx {

ProfileSize SystemProfile::GetString(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    ClearLastError();
    try {
        return GetProfileAt(file_name != nullptr ? NativeName(file_name) : std::string(), section,
                            key, default_value, returned, size, read_budget_);
    } catch (const std::bad_alloc&) {
        return ReadUnopenedProfile(section, key, default_value, returned, size);
    }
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
