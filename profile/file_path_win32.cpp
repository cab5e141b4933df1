// The Windows profile file layer's names (profile/file_win32.h): the UTF-8 name made wide, the
// name a handle ends at once links are followed, and the rule for the symbolic links and
// junctions on the way.
#include <windows.h>

#include <algorithm>
#include <string>

#include "profile/file_win32.h"

namespace bx::win32 {
namespace {

// Decides whose links LinksAllowedOn follows without looking at their targets: those owned by the
// Administrators group, by LocalSystem, or by the user this process runs as. A null owner, or a
// token that cannot be read, gives false, so the link then has to pass the target check.
bool TrustedOwner(PSID owner) {
    if (owner == nullptr) {
        return false;
    }
    if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(owner, WinLocalSystemSid)) {
        return true;
    }
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    const Handle held(token);
    // TokenUser writes a TOKEN_USER followed by the SID its pointer refers to, both in this one
    // buffer; hence the room for the largest SID and the alignment for the cast.
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
           ::EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, owner);
}

// Gives the index just past the `count`th separator at or after `from`, or the path's length when
// there are fewer.
std::size_t AfterNames(const std::wstring& path, std::size_t from, int count) {
    for (; count > 0; --count) {
        const std::size_t slash = path.find_first_of(L"\\/", from);
        if (slash == std::wstring::npos) {
            return path.size();
        }
        from = slash + 1;
    }
    return from;
}

// The length of the prefix that LinksAllowedOn must not split into parts: 3 for C:\dir, 7 for
// \\?\C:\dir, 15 for \\server\share\dir, and 0 for a relative name.
std::size_t RootLength(const std::wstring& path) {
    std::size_t at = 0;
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) {
        at = 4;
        if (path.compare(at, 4, L"UNC\\") == 0) {
            return AfterNames(path, at + 4, 2);
        }
    } else if (path.rfind(L"\\\\", 0) == 0) {
        return AfterNames(path, 2, 2);
    }
    // The min covers a bare "C:", which has no third character.
    return path.size() >= at + 2 && path[at + 1] == L':' ? std::min(path.size(), at + 3) : at;
}

bool SamePath(const std::wstring& final, const std::wstring& path) {
    std::wstring_view name = final;
    std::wstring unc;
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // Keeps the backslash at index 7 and puts one before it, so \\?\UNC\server\share\f becomes
        // \\server\share\f. `unc` is declared outside the block because `name` goes on viewing it.
        unc = L"\\" + std::wstring(name.substr(7));
        name = unc;
    } else if (name.rfind(L"\\\\?\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0) {
        name.remove_prefix(4);
    }
    return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), path.data(),
                                  static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool WideOf(const std::string& utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // The first call only measures. With an explicit byte count the length includes no terminator,
    // and the flag makes malformed UTF-8 fail instead of turning into replacement characters.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                             static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) {
        return Fail(ERROR_INVALID_NAME);
    }
    wide.resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          wide.data(), length);
    return true;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring BaseOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FinalNameOf(HANDLE file, const std::wstring& given) {
    std::wstring name(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return given;
        }
        // On success the length leaves out the terminator; when the buffer is too small it
        // includes it. A 300-character name first gives 301, the buffer grows to 302, and the
        // second call gives 300.
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(length + 1);
    }
    return given;
}

bool IsRegular(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return true;
}

// Compares identity, not names, so two hard links to one file are the same file.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Opens the name afresh, following links, and asks only for attributes. A name that is gone or
// cannot be opened counts as not leading to the file.
bool NameLeadsTo(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info) {
    Handle now(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION now_info{};
    return now.ok() && ::GetFileInformationByHandle(now.get(), &now_info) &&
           SameFile(now_info, info);
}

// Looks at growing prefixes of the path: for C:\a\b first C:\a, then C:\a\b.
bool LinksAllowedOn(const std::wstring& path) {
    for (std::size_t at = RootLength(path); at < path.size();) {
        std::size_t end = path.find_first_of(L"\\/", at);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        const std::wstring part = path.substr(0, end);
        at = end + 1;
        // The reparse flag opens the link itself rather than its target; backup semantics are
        // needed to open a folder at all.
        const Handle link(::CreateFileW(
            part.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        FILE_ATTRIBUTE_TAG_INFO tag{};
        // Other reparse tags are passed over, as only symbolic links and junctions fall under the
        // owner rule.
        if (!link.ok() ||
            !::GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
            (tag.ReparseTag != IO_REPARSE_TAG_SYMLINK &&
             tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT)) {
            continue;
        }
        Security link_security;
        if (link_security.ReadOwner(link.get()) && TrustedOwner(link_security.owner)) {
            continue;
        }
        // Without the reparse flag this open follows the link, so the owner read is that of the
        // target. Another user's link is accepted only when both owners match.
        const Handle target(::CreateFileW(part.c_str(), READ_CONTROL, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        Security target_security;
        if (link_security.owner != nullptr && target.ok() &&
            target_security.ReadOwner(target.get()) &&
            SameOwner(link_security.owner, target_security.owner)) {
            continue;
        }
        return Fail(kStoppedOnLink);
    }
    return true;
}

// Takes the cheap comparison first; only a name that ended elsewhere has its links examined.
bool OpenedThroughAllowedLinks(const std::wstring& final, const std::wstring& path,
                               const BY_HANDLE_FILE_INFORMATION& info) {
    if (SamePath(final, path)) {
        return true;
    }
    if (!LinksAllowedOn(path)) {
        return false;
    }
    // The links were examined after the file was opened, so one may have been changed in between.
    // The name must still reach the file described by `info`; otherwise the error is ERROR_RETRY,
    // distinct from a refused link.
    return NameLeadsTo(path, info) || Fail(ERROR_RETRY);
}

}  // namespace bx::win32
