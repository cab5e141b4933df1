// The log of runs on Windows: %LOCALAPPDATA%\BxUpdate, the local time and its bias, and one write
// to the log's own file opened for appending, under a lock that makes moving it aside one run's
// act. What the log and its folder are is checked on the opened handles by what the file system
// says (attributes, number of names, final name, owner), not by what a name looked like: Wine
// follows a Unix symbolic link without reporting a reparse point. Needs <windows.h> (kernel32,
// advapi32).
#include "platform/handle_win32.h"
#include "platform/last_error.h"
#include "run_log/run_log.h"

#include <aclapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace bx {
namespace {

std::string Joined(const std::string& folder, const std::string& name) {
    return folder + (folder.back() == '\\' || folder.back() == '/' ? "" : "\\") + name;
}

std::wstring Wide(const std::string& text) {
    const int n =
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              n);
    }
    return wide;
}

// The name that the file system gives the open file or folder `file` ("\\?\C:\..."): where it
// is, whatever name led there (Wine follows a Unix symbolic link without telling, and names its
// target here). "" when there is none.
std::wstring FinalName(HANDLE file) {
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= name.size()) {
        name.resize(n);
        n = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= name.size()) {
        return {};
    }
    name.resize(n);
    return name;
}

// Whether the final name of the file or folder `name` opened in the folder whose final name is
// `folder` is `folder\name`, without regard to case, as the file system finds names.
bool NamedAsOpened(const std::wstring& final_name, const std::wstring& folder,
                   const std::string& name) {
    const std::wstring expected = folder + L"\\" + Wide(name);
    return !final_name.empty() && !folder.empty() &&
           ::CompareStringOrdinal(final_name.c_str(), static_cast<int>(final_name.size()),
                                  expected.c_str(), static_cast<int>(expected.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The token's information of `kind` (TokenUser, TokenOwner), empty when it cannot be had.
std::vector<char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<char> data(size);
    if (size == 0 || !::GetTokenInformation(token, kind, data.data(), size, &size)) {
        data.clear();
    }
    ::CloseHandle(token);
    return data;
}

// Whether `sid` is the Administrators group and the token holds it, enabled or only for denying
// (an administrator's token before elevation).
bool IsAdministratorsOfToken(PSID sid) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                    0, 0, 0, 0, 0, &administrators)) {
        return false;
    }
    bool held = false;
    if (::EqualSid(sid, administrators)) {
        const std::vector<char> data = TokenInformation(TokenGroups);
        if (!data.empty()) {
            const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(data.data());
            for (DWORD i = 0; i < groups->GroupCount && !held; ++i) {
                held = ::EqualSid(groups->Groups[i].Sid, administrators) != FALSE;
            }
        }
    }
    ::FreeSid(administrators);
    return held;
}

// "" when the owner of the open `file` is the user the program runs as: the token's user, the
// owner it gives what it makes, or the Administrators group of an administrator (what an
// elevated run made belongs to Administrators, and stays the administrator's own in a later run
// that is not elevated). Else why not.
std::string OwnerFault(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                          nullptr, nullptr, nullptr, &security);
    if (error != ERROR_SUCCESS) {
        ::SetLastError(error);
        return "its owner cannot be read: " + LastErrorText();
    }
    bool own = owner == nullptr;  // a file system without owners
    if (!own) {
        const std::vector<char> user = TokenInformation(TokenUser);
        const std::vector<char> maker = TokenInformation(TokenOwner);
        own = (!user.empty() &&
               ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) ||
              (!maker.empty() &&
               ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(maker.data())->Owner)) ||
              IsAdministratorsOfToken(owner);
    }
    ::LocalFree(security);
    return own ? std::string() : std::string("belongs to another user");
}

// The folder `name` opened as itself (a reparse point is not followed), to look at and at its
// owner.
HANDLE OpenFolder(const std::string& name, DWORD flags) {
    return ::CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// The final name of the log's folder at `place`, each folder below the root made where missing
// and checked on what was opened: a folder, no reparse point, where its name says (no link), the
// user's own. "" and `reason` when one is not. `shown` gets the folder's name as given.
std::wstring CheckFolders(const RunLogPlace& place, std::string& shown, std::string& reason) {
    shown = place.root;
    Handle folder(OpenFolder(shown, 0));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder.ok() || !::GetFileInformationByHandle(folder.get(), &info)) {
        reason = "its folder " + shown + " cannot be opened: " + LastErrorText();
        return {};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = shown + " is not a folder";
        return {};
    }
    std::wstring final_name = FinalName(folder.get());
    if (const std::string owner = OwnerFault(folder.get()); !owner.empty()) {
        reason = "its folder " + shown + " " + owner;
        return {};
    }
    for (const std::string& name : place.folders) {
        shown = Joined(shown, name);
        if (!::CreateDirectoryA(shown.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            reason = "its folder " + shown + " cannot be made: " + LastErrorText();
            return {};
        }
        folder.Reset(OpenFolder(shown, FILE_FLAG_OPEN_REPARSE_POINT));
        if (!folder.ok() || !::GetFileInformationByHandle(folder.get(), &info)) {
            reason = "its folder " + shown + " cannot be opened: " + LastErrorText();
            return {};
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !NamedAsOpened(FinalName(folder.get()), final_name, name)) {
            reason = "its folder " + shown + " is a link to another place";
            return {};
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            reason = shown + " is not a folder";
            return {};
        }
        if (const std::string owner = OwnerFault(folder.get()); !owner.empty()) {
            reason = "its folder " + shown + " " + owner;
            return {};
        }
        final_name = FinalName(folder.get());
    }
    return final_name;
}

// Whether `path` still names the file `file` is open on (another run may have moved it aside).
bool StillNamed(const std::string& path, HANDLE file) {
    HANDLE named = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = ::GetFileInformationByHandle(named, &a) &&
                      ::GetFileInformationByHandle(file, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

// The log opened for appending (and for reading, which its lock needs), or INVALID_HANDLE_VALUE and
// `reason`. Only the user's own file on a disk with one name, where its name says, will do: a
// reparse point (a symbolic link, a junction) is opened as itself, neither followed nor its target
// made, and not written; nor is a file that has a second name (a hard link), or one that its name
// only leads to (a Unix symbolic link under Wine, which Wine follows without calling it a reparse
// point: its final name is another). A missing log is made new, never through a link to nowhere.
HANDLE OpenLog(const std::string& path, const std::wstring& folder, const std::string& name,
               std::string& reason) {
    // Another run may move the log aside between its opening here and the look at its final
    // name; a file no longer named `path` is let go and the new log opened instead.
    for (int moved = 0; moved < 8; ++moved) {
        Handle file;
        for (int attempt = 0; attempt < 2 && !file.ok(); ++attempt) {
            for (const DWORD how :
                 {static_cast<DWORD>(OPEN_EXISTING), static_cast<DWORD>(CREATE_NEW)}) {
                file.Reset(::CreateFileA(
                    path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
                const DWORD error = ::GetLastError();
                if (file.ok() || (how == OPEN_EXISTING && error != ERROR_FILE_NOT_FOUND) ||
                    (how == CREATE_NEW && error != ERROR_FILE_EXISTS)) {
                    break;
                }
            }
        }
        if (!file.ok()) {
            reason = LastErrorText();
            return INVALID_HANDLE_VALUE;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
            !::GetFileInformationByHandle(file.get(), &info)) {
            reason = "it is not a file on a disk";
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            reason = "it is a folder";
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            reason = "it is a link to another file";
        } else if (!NamedAsOpened(FinalName(file.get()), folder, name)) {
            if (!StillNamed(path, file.get())) {
                continue;
            }
            reason = "it is a link to another file";
        } else if (info.nNumberOfLinks != 1) {
            reason = "it is one of " + std::to_string(info.nNumberOfLinks) + " names of one file";
        } else if (const std::string owner = OwnerFault(file.get()); !owner.empty()) {
            reason = "it " + owner;
        } else {
            return file.Release();
        }
        return INVALID_HANDLE_VALUE;
    }
    reason = "other runs kept moving it aside";
    return INVALID_HANDLE_VALUE;
}

// The turn at the log: a lock on one byte far beyond any end the log reaches, which no write
// touches. False when it was not had within kRunLogTurnWaitMs.
constexpr DWORD kTurnOffsetHigh = 0x7FFF0000;

bool TakeTurn(HANDLE file) {
    const DWORD until = ::GetTickCount() + static_cast<DWORD>(kRunLogTurnWaitMs);
    for (;;) {
        OVERLAPPED at{};
        at.OffsetHigh = kTurnOffsetHigh;
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            return true;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION ||
            static_cast<LONG>(::GetTickCount() - until) >= 0) {
            return false;
        }
        ::Sleep(2);
    }
}

// "" when `line` went into `file` whole, else why not.
std::string WriteLine(HANDLE file, std::string_view line) {
    DWORD written = 0;
    if (!::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        return LastErrorText();
    }
    return written == line.size() ? std::string()
                                  : "only " + std::to_string(written) + " of " +
                                        std::to_string(line.size()) + " bytes went in";
}

}  // namespace

LocalTime LocalTimeNow() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone{};
    LONG bias = 0;
    switch (::GetTimeZoneInformation(&zone)) {
        case TIME_ZONE_ID_STANDARD:
            bias = zone.Bias + zone.StandardBias;
            break;
        case TIME_ZONE_ID_DAYLIGHT:
            bias = zone.Bias + zone.DaylightBias;
            break;
        case TIME_ZONE_ID_UNKNOWN:
            bias = zone.Bias;
            break;
        default:
            break;
    }
    // The bias is UTC minus local time.
    return {local.wYear,   local.wMonth,           local.wDay, local.wHour, local.wMinute,
            local.wSecond, static_cast<int>(-bias)};
}

RunLogPlace RunLogPlaceNow() {
    std::vector<char> value(MAX_PATH + 1);
    DWORD n =
        ::GetEnvironmentVariableA("LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n >= value.size()) {
        value.resize(n);
        n = ::GetEnvironmentVariableA("LOCALAPPDATA", value.data(),
                                      static_cast<DWORD>(value.size()));
    }
    if (n == 0 || n >= value.size()) {
        return {};
    }
    return {std::string(value.data(), n), {"BxUpdate"}, "BxUpdate.log"};
}

std::string RunLogPathOf(const RunLogPlace& place) {
    if (place.root.empty()) {
        return {};
    }
    std::string path = place.root;
    for (const std::string& name : place.folders) {
        path = Joined(path, name);
    }
    return Joined(path, place.name);
}

std::string RunLogPath() { return RunLogPathOf(RunLogPlaceNow()); }

std::string AppendToRunLog(const RunLogPlace& place, std::string_view line,
                           std::uint64_t limit) noexcept {
    try {
        if (place.root.empty() || place.name.empty()) {
            return "no folder to keep it in";
        }
        std::string reason;
        std::string folder_name;
        const std::wstring folder = CheckFolders(place, folder_name, reason);
        if (folder.empty()) {
            return reason;
        }
        const std::string path = Joined(folder_name, place.name);
        for (int attempt = 0; attempt < 8; ++attempt) {
            Handle file(OpenLog(path, folder, place.name, reason));
            if (!file.ok()) {
                return reason;
            }
            // Without the turn the line is still appended, but the log is not moved aside; to
            // the new log if the run whose turn it was moved this one aside meanwhile.
            if (!TakeTurn(file.get())) {
                if (!StillNamed(path, file.get())) {
                    continue;
                }
                return WriteLine(file.get(), line);
            }
            if (!StillNamed(path, file.get())) {
                // Moved aside by the run whose turn it was: the log is a new file now.
                continue;
            }
            LARGE_INTEGER size{};
            if (::GetFileSizeEx(file.get(), &size) &&
                RunLogIsFull(static_cast<std::uint64_t>(size.QuadPart), line.size(), limit) &&
                ::MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
                // Moved aside once, in this run's turn (the turn ends as `file` is closed); a log
                // that cannot be moved is written to all the same. The new log is written in its
                // own turn, as every write is where the turn can be had: under Wine two handles'
                // appends are not atomic, and one can land over the other's line.
                Handle fresh(OpenLog(path, folder, place.name, reason));
                if (!fresh.ok()) {
                    return reason;
                }
                TakeTurn(fresh.get());
                return WriteLine(fresh.get(), line);
            }
            return WriteLine(file.get(), line);
        }
        return "other runs kept moving it aside";
    } catch (...) {
        return "out of memory";
    }
}

void WriteToStandardError(std::string_view text) noexcept {
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

}  // namespace bx
