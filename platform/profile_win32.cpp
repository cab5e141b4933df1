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

}  // namespace bx
