// The backup of a settings file on Windows (profile/backup.h): a new file made with CREATE_NEW
// beside the settings file, with its DACL, written whole and flushed. Needs <windows.h> and
// advapi32 (the file's security).
#include "profile/backup.h"

#include <aclapi.h>
#include <windows.h>

namespace bx::win32 {
namespace {

BackupTime Now() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// The DACL of a file, as GetSecurityInfo gives it, freed at the end of its scope.
class FileDacl {
  public:
    FileDacl() = default;
    ~FileDacl() {
        if (descriptor_ != nullptr) {
            ::LocalFree(descriptor_);
        }
    }
    FileDacl(const FileDacl&) = delete;
    FileDacl& operator=(const FileDacl&) = delete;
    // False with the last error set when the system could not tell it.
    bool Read(HANDLE file) {
        const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, &dacl_, nullptr, &descriptor_);
        if (error != ERROR_SUCCESS) {
            ::SetLastError(error);
            return false;
        }
        return true;
    }
    PACL dacl() const { return dacl_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    PACL dacl_ = nullptr;
};

}  // namespace

bool WriteSettingsBackup(void* file, const std::wstring& path, std::string_view bytes,
                         std::wstring& made) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
    const std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // The name's characters beyond the base are ASCII.
    const std::string tail = SettingsBackupName("", Now(), ::GetCurrentProcessId());
    made = folder + base + std::wstring(tail.begin(), tail.end());

    FileDacl dacl;
    SECURITY_DESCRIPTOR descriptor{};
    if (!dacl.Read(static_cast<HANDLE>(file)) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, dacl.dacl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE backup =
        ::CreateFileW(made.c_str(), GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (backup == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    std::string_view left = bytes;
    while (written && !left.empty()) {
        const DWORD chunk = left.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left.size());
        DWORD wrote = 0;
        written = ::WriteFile(backup, left.data(), chunk, &wrote, nullptr) != FALSE && wrote > 0;
        left.remove_prefix(wrote);
    }
    if (written && ::FlushFileBuffers(backup) != FALSE) {
        if (::CloseHandle(backup) != FALSE) {
            return true;
        }
        const DWORD error = ::GetLastError();
        ::DeleteFileW(made.c_str());
        ::SetLastError(error);
        return false;
    }
    const DWORD error = ::GetLastError();
    // Removed while still open, so that no other program finds a backup cut short.
    FILE_DISPOSITION_INFO removed{TRUE};
    (void)::SetFileInformationByHandle(backup, FileDispositionInfo, &removed, sizeof removed);
    ::CloseHandle(backup);
    ::SetLastError(error);
    return false;
}

}  // namespace bx::win32
