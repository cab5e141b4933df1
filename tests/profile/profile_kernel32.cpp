// The profile routines forwarded to Kernel32 with the same arguments, for the probes that are
// built against Kernel32 to compare our routines with it under Wine (profile_probe_kernel32.exe,
// put_probe_kernel32.exe). Needs <windows.h> and kernel32.
#include <windows.h>

#include "profile/profile.h"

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

// Kernel32 has no put of several keys: they go one after another, and the first that fails ends
// it (the file keeps the keys written before).
int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* /*report*/, LockBudget* /*budget*/) {
    for (const ProfileKey& k : keys) {
        if (!::WritePrivateProfileStringA(section, k.key, k.value, file_name)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace bx
