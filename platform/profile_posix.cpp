// The profile routines of profile.h on Linux: a drive path goes through the drive mapping
// (drive_paths.h), any other name is used as it stands, and the shared routines
// (profile_routines.h) do the rest.
#include <cerrno>
#include <new>
#include <string>

#include "platform/drive_paths.h"
#include "platform/profile.h"
#include "platform/profile_routines.h"

namespace bx {
namespace {

// The file name as a path of this system: drive paths mapped, others as given. Throws only
// std::bad_alloc.
std::string NativeName(const char* file_name) { return NativePath(file_name); }

}  // namespace

ProfileSize GetProfileStringWithin(const char* section, const char* key, const char* default_value,
                                   char* returned, ProfileSize size, const char* file_name,
                                   LockBudget& budget) {
    try {
        const std::string path = file_name != nullptr ? NativeName(file_name) : std::string();
        return GetProfileAt(path, section, key, default_value, returned, size, budget);
    } catch (const std::bad_alloc&) {
        return ReadUnopenedProfile(section, key, default_value, returned, size);
    }
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name) {
    if (file_name == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const ProfileChange change{section, key, value};
    try {
        return PutProfileAt(NativeName(file_name), {&change, 1});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
}

int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* report, LockBudget* budget) {
    if (file_name == nullptr) {
        errno = EINVAL;
        return 0;
    }
    try {
        return PutProfileKeysAt(NativeName(file_name), section, keys, report, budget);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
}

int PreviewProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                       ProfileReport& report, LockBudget* budget) {
    if (file_name == nullptr) {
        errno = EINVAL;
        return 0;
    }
    try {
        return PreviewProfileKeysAt(NativeName(file_name), section, keys, report, budget);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
}

bool WritesAsOneUnit(const char* file_name) {
    (void)file_name;
    return true;
}

}  // namespace bx
