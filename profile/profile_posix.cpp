// The profile routines of profile/profile.h on Linux: a drive path goes through the drive mapping
// (drive_paths.h), any other name is used as it stands, and the shared routines
// (profile/profile_at.h) do the rest.
#include <cerrno>
#include <new>
#include <string>

#include "platform/drive_paths.h"
#include "profile/profile.h"
#include "profile/profile_at.h"

namespace bx {
namespace {

// The file name as a path of this system: drive paths mapped, others as given. Throws only
// std::bad_alloc.
std::string PathToOpen(const char* file_name) { return NativePath(file_name); }

}  // namespace

ProfileSize GetProfileStringWithin(const char* section, const char* key, const char* default_value,
                                   char* returned, ProfileSize size, const char* file_name,
                                   LockBudget& budget) {
    try {
        const std::string path = file_name != nullptr ? PathToOpen(file_name) : std::string();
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
        return PutProfileAt(PathToOpen(file_name), {&change, 1});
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
        return PutProfileKeysAt(PathToOpen(file_name), section, keys, report, budget);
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
        return PreviewProfileKeysAt(PathToOpen(file_name), section, keys, report, budget);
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
