// The Windows profile file layer's replace (profile/file_win32.h): a temporary made with the
// file's owner and DACL, and what a new file could not keep (named streams), which calls for a
// write in place. Needs advapi32.
#include <aclapi.h>
#include <windows.h>

#include <cstring>

#include "profile/file_win32.h"

namespace bx::win32 {
namespace {

// Compares security as read back from two handles, since creating a file with a descriptor does
// not prove that the file carries it. MakeTemporaryLike reads the old file, makes the temporary,
// reads that too and keeps it only if owner, DACL and protection agree. Its last error goes
// through RefusedSecurity, by which Writer::Replace chooses between writing in place and failing.
bool SameAcl(const ACL* a, const ACL* b) {
    if (a == nullptr || b == nullptr) {
        // A null DACL grants everyone access and an empty one nobody, so null matches only null.
        return a == b;
    }
    return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

bool SameSecurity(const Security& a, const Security& b) {
    // Equal entries are not enough: an unprotected DACL can still take on inheritable entries from
    // its folder later.
    return SameOwner(a.owner, b.owner) && SameAcl(a.dacl, b.dacl) && a.Protected() == b.Protected();
}

bool UnderWine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace

// `owner` and `dacl` point into `descriptor` and are valid only as long as it is.
bool Security::Read(HANDLE file) {
    const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &descriptor);
    return error == ERROR_SUCCESS || Fail(error);
}

bool Security::ReadOwner(HANDLE file) {
    const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                          nullptr, nullptr, nullptr, &descriptor);
    return error == ERROR_SUCCESS || Fail(error);
}

bool Security::Protected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
}

bool SameOwner(PSID a, PSID b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return ::EqualSid(a, b) != FALSE;
}

// ERROR_INVALID_SECURITY_DESCR is also what MakeTemporaryLike sets on a mismatch, so that ends in
// a write in place.
bool RefusedSecurity(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_OWNER ||
           error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_INVALID_SECURITY_DESCR ||
           error == ERROR_INVALID_ACL;
}

bool HasNamedStreams(const std::wstring& path) {
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE find = ::FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool named = false;
    do {
        named = std::wstring_view(stream.cStreamName) != L"::$DATA";
    } while (!named && ::FindNextStreamW(find, &stream));
    ::FindClose(find);
    return named;
}

bool MakeTemporaryLike(HANDLE file, const std::wstring& path, Temporary& temporary) {
    Security wanted;
    if (!wanted.Read(file)) {
        return false;
    }
    // Under Wine the temporary starts with default security, and the comparison below decides
    // whether that matches.
    if (!temporary.Create(path, UnderWine() ? nullptr : wanted.descriptor)) {
        return false;
    }
    Security got;
    if (!got.Read(temporary.get())) {
        // Taken before Discard, which closes the handle and may change the last error.
        const DWORD error = ::GetLastError();
        temporary.Discard();
        return Fail(error);
    }
    if (!SameSecurity(wanted, got)) {
        temporary.Discard();
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    }
    return true;
}

}  // namespace bx::win32
