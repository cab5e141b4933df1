// Profile (INI) file routines with the call contract of Kernel32's functions of the same name.
// Linux: our own implementation (profile_posix.cpp); Windows: forwards to Kernel32
// (profile_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/last_error.h"

namespace bx {

using ProfileSize = std::uint32_t;  // DWORD on Windows

// Copies the value of `key` in `section` of `file_name`, cut to at most size - 1 bytes, and a NUL
// to the front of `returned`; copies `default_value` when the section or the key is missing (its
// trailing spaces and one pair of quotes removed) or when the file cannot be opened (trailing
// spaces removed, quotes kept, as Kernel32 does). Returns the count of bytes copied, without the
// NUL; 0 for an empty value. A null section or key lists the section or key names instead.
// Never throws.
// A file name of the form "X:\..." is a Windows drive path and goes through the drive mapping
// (drive_paths.h) on Linux; any other name is used as it stands.
ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name);

// Sets `key` in `section` of `file_name` to `value`, creating the file, the section and the key
// as needed. Returns nonzero on success and 0 on failure; on failure nothing on disk changed.
// A null value deletes the key, a null key the section. On Linux a section, key or value holding
// CR or LF is refused (it would plant lines of its own), and the file is replaced atomically.
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name);

// The same two routines as an interface, so that the update can be driven through a test double.
class Profile {
  public:
    virtual ~Profile() = default;
    virtual ProfileSize GetString(const char* section, const char* key, const char* default_value,
                                  char* returned, ProfileSize size, const char* file_name) = 0;
    virtual int WriteString(const char* section, const char* key, const char* value,
                            const char* file_name) = 0;

    // The name of the file that the routines open for `file_name`: on Linux the drive mapping's
    // native path ("" for a drive that maps to no folder), on Windows the name as it stands. This
    // base gives the name as it stands. Throws only std::bad_alloc.
    virtual std::string NativeName(const char* file_name) {
        return file_name == nullptr ? "" : file_name;
    }

    // Why the last GetString or WriteString returned 0, in the platform's words (strerror of
    // errno, the text of GetLastError); "" when it recorded no reason. Read it right after that
    // call. This base records none. Throws only std::bad_alloc.
    virtual std::string LastErrorText() { return {}; }
};

// The routines above, behind the interface. Each call first forgets the last error, so that
// LastErrorText tells what that call recorded.
class SystemProfile final : public Profile {
  public:
    ProfileSize GetString(const char* section, const char* key, const char* default_value,
                          char* returned, ProfileSize size, const char* file_name) override {
        ClearLastError();
        return GetPrivateProfileStringA(section, key, default_value, returned, size, file_name);
    }
    int WriteString(const char* section, const char* key, const char* value,
                    const char* file_name) override {
        ClearLastError();
        return WritePrivateProfileStringA(section, key, value, file_name);
    }
    // system_profile_posix.cpp, system_profile_win32.cpp.
    std::string NativeName(const char* file_name) override;
    std::string LastErrorText() override { return bx::LastErrorText(); }
};

}  // namespace bx
