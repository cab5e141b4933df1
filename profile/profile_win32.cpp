// The profile routines of profile/profile.h on Windows. A name that the registry's IniFileMapping
// maps goes to Kernel32, which keeps such a file's values where Windows keeps them (the registry);
// so does a null name (win.ini, which Windows maps). Any other name is resolved as Kernel32
// resolves it and goes, as a full path, to the shared routines (profile/profile_at.h) over the
// Windows file layer (profile/file_win32.cpp). Needs <windows.h>, kernel32 and advapi32.
#include <windows.h>

#include <new>
#include <string>
#include <string_view>

#include "profile/profile.h"
#include "profile/profile_at.h"

namespace bx {
namespace {

// The caller's name (in the ANSI code page) as wide text; false with the last error set when it
// cannot be converted. Throws only std::bad_alloc.
bool WideOf(const char* name, std::wstring& wide) {
    wide.clear();
    const int length = ::MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), length);
    wide.pop_back();  // the NUL
    return true;
}

// The last part of a name: what follows its last separator (or its drive).
std::wstring_view FileNameOf(std::wstring_view name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) {
        return name.substr(slash + 1);
    }
    return name.size() >= 2 && name[1] == L':' ? name.substr(2) : name;
}

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

// Whether Kernel32 reads and writes `file_name` through the registry's IniFileMapping: a key of
// the name's file name, or "*", under IniFileMapping. Keeps the last error. Throws only
// std::bad_alloc.
bool IsMapped(const char* file_name) {
    const DWORD saved = ::GetLastError();
    std::wstring name;
    bool mapped = false;
    if (WideOf(file_name, name)) {
        const std::wstring mapping =
            L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping\\";
        const std::wstring_view file = FileNameOf(name);
        mapped =
            (!file.empty() && KeyExists(mapping + std::wstring(file))) || KeyExists(mapping + L"*");
    }
    ::SetLastError(saved);
    return mapped;
}

// Whether Kernel32 handles `file_name` itself: a null name, or one that IniFileMapping maps.
bool ForKernel32(const char* file_name) { return file_name == nullptr || IsMapped(file_name); }

// The file that Kernel32 opens for `file_name`, as a UTF-8 full path: a bare file name (no folder,
// no drive) in the Windows folder, any other name made full against the current folder. "" with
// the last error set when it cannot be made. Throws only std::bad_alloc.
std::string PathToOpen(const char* file_name) {
    std::wstring name;
    if (!WideOf(file_name, name)) {
        return {};
    }
    if (name.find_first_of(L"\\/") == std::wstring::npos &&
        !(name.size() >= 2 && name[1] == L':')) {
        std::wstring folder(MAX_PATH, L'\0');
        const UINT length = ::GetWindowsDirectoryW(folder.data(), MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return {};
        }
        folder.resize(length);
        name = folder + L"\\" + name;
    }
    std::wstring full(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD length =
            ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return {};
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length + 1);
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()),
                                            nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), utf8.data(),
                          bytes, nullptr, nullptr);
    return utf8;
}

int OutOfMemory() {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

}  // namespace

ProfileSize GetProfileStringWithin(const char* section, const char* key, const char* default_value,
                                   char* returned, ProfileSize size, const char* file_name,
                                   LockBudget& budget) {
    try {
        if (ForKernel32(file_name)) {
            return ::GetPrivateProfileStringA(section, key, default_value, returned, size,
                                              file_name);
        }
        return GetProfileAt(PathToOpen(file_name), section, key, default_value, returned, size,
                            budget);
    } catch (const std::bad_alloc&) {
        return ReadUnopenedProfile(section, key, default_value, returned, size);
    }
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name) {
    try {
        // All three null is Kernel32's flush of its cache, which Kernel32 answers itself.
        if (ForKernel32(file_name) || (section == nullptr && key == nullptr && value == nullptr)) {
            return ::WritePrivateProfileStringA(section, key, value, file_name) ? 1 : 0;
        }
        const std::string path = PathToOpen(file_name);
        if (path.empty()) {
            return 0;
        }
        const ProfileChange change{section, key, value};
        return PutProfileAt(path, {&change, 1});
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* report, LockBudget* budget) {
    try {
        if (ForKernel32(file_name)) {
            // Kernel32 writes key by key; `report` stays as it is.
            for (const ProfileKey& k : keys) {
                if (!::WritePrivateProfileStringA(section, k.key, k.value, file_name)) {
                    return 0;
                }
            }
            return 1;
        }
        const std::string path = PathToOpen(file_name);
        if (path.empty()) {
            return 0;
        }
        return PutProfileKeysAt(path, section, keys, report, budget);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

int PreviewProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                       ProfileReport& report, LockBudget* budget) {
    try {
        if (ForKernel32(file_name)) {
            ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return 0;
        }
        const std::string path = PathToOpen(file_name);
        if (path.empty()) {
            return 0;
        }
        return PreviewProfileKeysAt(path, section, keys, report, budget);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

bool WritesAsOneUnit(const char* file_name) {
    try {
        return !ForKernel32(file_name);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace bx
