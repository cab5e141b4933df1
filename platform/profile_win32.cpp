// Profile (INI) file routines on Windows: Kernel32's own, called with the same arguments.
// Needs <windows.h> and kernel32.
#include "platform/profile.h"

#include <windows.h>

namespace bx {

ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    return ::GetPrivateProfileStringA(section, key, default_value, returned, size, file_name);
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name) {
    return ::WritePrivateProfileStringA(section, key, value, file_name) ? 1 : 0;
}

// For now WriteProfileKeys writes key by key; the profile engine makes it one put.
int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* report) {
    (void)report;
    for (const ProfileKey& k : keys) {
        if (WritePrivateProfileStringA(section, k.key, k.value, file_name) == 0) {
            return 0;
        }
    }
    return 1;
}

int PreviewProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                       ProfileReport& report) {
    (void)section, (void)keys, (void)file_name, (void)report;
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

bool WritesAsOneUnit(const char* file_name) {
    (void)file_name;
    return false;
}

}  // namespace bx
