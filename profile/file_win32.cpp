// The profile routines' file layer on Windows (profile/file.h): LockFileEx, a flushed temporary
// made with the file's owner and DACL and renamed over it, or a rewrite in place; symbolic links
// and junctions on the way followed only where their owner allows it. Needs <windows.h>, kernel32
// and advapi32 (the file's security).
//
// Names reach this layer as UTF-8 full paths (profile/profile_win32.cpp makes them from the
// caller's ANSI name), so that every character of a folder's name survives to the wide calls.
//
// How writers keep out of each other's way. A file cannot be renamed over while a handle to it is
// open (Wine refuses it for any handle; Windows for one that does not share deletion, as
// Kernel32's do not), so a put cannot keep its lock on the old file while the new one takes its
// place. (ReplaceFileW gets round that under Wine by moving the old file away first: for a moment
// the name leads nowhere, and a kill then leaves no file at all.)
// Instead the temporary carries the lock across: a writer locks its temporary before it lets go of
// the file, and renames the temporary, still open and locked, into the file's place. A writer
// that gets a file's lock looks for temporaries of that file whose writer holds them locked; while
// one is there, the file is about to be replaced, and the writer lets go and waits. Temporaries
// whose writer is gone (their lock free) are removed at once.
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle_win32.h"
#include "profile/file.h"

namespace bx {
namespace {

constexpr std::wstring_view kTemporaryMark = L".bxupdate-";
constexpr std::size_t kTemporaryTail = 6;  // characters after the mark

// Every lock covers one byte far beyond the end of any settings file: Windows enforces a lock on
// reads and writes of its range, and a lock there stops no reader of the file's bytes (Kernel32's
// among them), only other lockers.
constexpr DWORD kLockOffsetHigh = 0x40000000;  // byte 2^62

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ERROR_STOPPED_ON_SYMLINK ("The create operation stopped after reaching a symbolic link"), which
// mingw-w64's headers lack: a link on the way that may not be followed.
constexpr DWORD kStoppedOnLink = 681;

// How often a writer tries the rename while another program holds the file open, and how long it
// waits between tries, before it writes in place instead.
constexpr int kRenameTries = 10;
constexpr DWORD kRenameWaitMs = 2;

bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

// A number that differs between processes and calls, for temporary names and wait jitter.
std::uint64_t Scramble() {
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                      (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 16) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    // splitmix64's finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

double NowMs() {
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Waits between tries for a lock, spending `budget`: a few milliseconds, more as the tries go on,
// with jitter so that waiting writers do not try in step.
class Waiter {
  public:
    explicit Waiter(LockBudget& budget) : budget_(budget) {}
    // False, without waiting, once the budget is spent.
    bool Wait() {
        const auto left = budget_.left().count();
        if (left <= 0) {
            return false;
        }
        const auto most = static_cast<std::uint64_t>(std::min<long long>(2 + tries_ / 4, 16));
        const auto ms = static_cast<DWORD>(std::min<long long>(
            1 + static_cast<long long>(Scramble() % most), static_cast<long long>(left)));
        ++tries_;
        const double start = NowMs();
        ::Sleep(ms);
        budget_.Spend(std::chrono::milliseconds(static_cast<long long>(NowMs() - start + 0.5)));
        return true;
    }

  private:
    LockBudget& budget_;
    int tries_ = 0;
};

// Tries once for the lock; false with ERROR_LOCK_VIOLATION while another holds it.
bool TryLock(HANDLE file, bool exclusive) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(file, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY,
                        0, 1, 0, &at) != FALSE;
}

bool WideOf(const std::string& utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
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

// The name that `file` has once links and junctions are followed: where the temporary goes and
// what it is renamed to. `given` when the system cannot tell.
std::wstring FinalNameOf(HANDLE file, const std::wstring& given) {
    std::wstring name(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return given;
        }
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(length + 1);
    }
    return given;
}

// Whether `file` is a file on a disk: not a pipe (a FIFO under Wine), a device or a console.
bool IsRegular(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return true;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the name `path` leads to the file `info` describes.
bool NameLeadsTo(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info) {
    Handle now(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION now_info{};
    return now.ok() && ::GetFileInformationByHandle(now.get(), &now_info) &&
           SameFile(now_info, info);
}

// Reads the whole of `file` into `bytes`.
bool ReadWhole(HANDLE file, std::string& bytes) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        return false;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > std::uint64_t{0x7FFFFFFF}) {
        return Fail(ERROR_FILE_TOO_LARGE);
    }
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!::ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                        nullptr)) {
            return false;
        }
        if (got == 0) {
            break;  // the file got shorter meanwhile
        }
        done += got;
    }
    bytes.resize(done);
    return true;
}

// Writes all of `bytes` at `offset`.
bool WriteAt(HANDLE file, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, &at)) {
            return false;
        }
        if (written == 0) {
            return Fail(ERROR_DISK_FULL);
        }
        bytes.remove_prefix(written);
        offset += written;
    }
    return true;
}

bool SetLength(HANDLE file, std::uint64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

// Room for `length` bytes, without changing the file's length, so that a full disk fails here.
// Where the file system cannot do that (Wine), the write itself finds the full disk and the old
// bytes are put back.
bool Reserve(HANDLE file, std::uint64_t old_length, std::uint64_t length) {
    if (length <= old_length) {
        return true;
    }
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION;
}

// The security of a file: its owner and its DACL, as GetSecurityInfo gives them.
struct Security {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    Security() = default;
    ~Security() {
        if (descriptor != nullptr) {
            ::LocalFree(descriptor);
        }
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    bool Read(HANDLE file) {
        const DWORD error = ::GetSecurityInfo(
            file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
            nullptr, &dacl, nullptr, &descriptor);
        return error == ERROR_SUCCESS || Fail(error);
    }
    // Reads the owner alone.
    bool ReadOwner(HANDLE file) {
        const DWORD error = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                              &owner, nullptr, nullptr, nullptr, &descriptor);
        return error == ERROR_SUCCESS || Fail(error);
    }
    bool Protected() const {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        return ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
               (control & SE_DACL_PROTECTED) != 0;
    }
};

bool SameAcl(const ACL* a, const ACL* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

bool SameOwner(PSID a, PSID b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return ::EqualSid(a, b) != FALSE;
}

// Whether the system reports the same owner, DACL and DACL protection for both.
bool SameSecurity(const Security& a, const Security& b) {
    return SameOwner(a.owner, b.owner) && SameAcl(a.dacl, b.dacl) && a.Protected() == b.Protected();
}

// Whether this runs under Wine, whose file security is the Unix file's owner and permission bits.
bool UnderWine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// Whether a temporary that could not be made with the file's security calls for a write in place
// (the folder refuses new files, or this user may not give a file that owner or DACL) rather than
// a failure.
bool RefusedSecurity(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_OWNER ||
           error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_INVALID_SECURITY_DESCR ||
           error == ERROR_INVALID_ACL;
}

// Whether `owner` may lead this user anywhere: the user itself, the Administrators or SYSTEM (the
// system's own junctions, such as "C:\Documents and Settings", are SYSTEM's).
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
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
           ::EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, owner);
}

// Where the part of `path` after `from` and `count` more names begins (the whole length when the
// path ends first).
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

// The length of the part of `path` that names its volume: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\".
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
    return path.size() >= at + 2 && path[at + 1] == L':' ? std::min(path.size(), at + 3) : at;
}

// Whether `final`, a name from GetFinalPathNameByHandleW ("\\?\C:\..."), is `path` itself, in
// any letter case: then no link or junction was followed on the way.
bool SamePath(const std::wstring& final, const std::wstring& path) {
    std::wstring_view name = final;
    std::wstring unc;
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        unc = L"\\" + std::wstring(name.substr(7));
        name = unc;
    } else if (name.rfind(L"\\\\?\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0) {
        name.remove_prefix(4);
    }
    return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), path.data(),
                                  static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

// Whether every symbolic link and junction on the way to `path` (its folders and its own name) may
// be followed: it belongs to this user, the Administrators or SYSTEM, or what it leads to belongs
// to the link's own owner. False with kStoppedOnLink for one that may not (another user may have
// planted it to lead an administrator's update into a file of a third), and for one whose owner
// cannot be read. A part that cannot be opened to tell (a name that does not exist yet) is passed
// over: the rule holds where the system can tell a link's owner. Wine cannot: it reports no Unix
// link as a reparse point on an open handle (folder links only in their attributes), and opens
// what a link leads to even when asked for the link itself.
bool LinksAllowedOn(const std::wstring& path) {
    for (std::size_t at = RootLength(path); at < path.size();) {
        std::size_t end = path.find_first_of(L"\\/", at);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        const std::wstring part = path.substr(0, end);
        at = end + 1;
        const Handle link(::CreateFileW(
            part.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        FILE_ATTRIBUTE_TAG_INFO tag{};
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

// Applies LinksAllowedOn to the file that `path` was opened to, described by `info`, whose own
// name is `final` (FinalNameOf): where that differs from `path`, links or junctions were followed,
// and each must be allowed; then `path` must still lead to the file, so that the rule holds for
// what was opened and not for a name swapped meanwhile. False with kStoppedOnLink for a link that
// may not be followed, with ERROR_RETRY when the name now leads elsewhere (open it again).
bool OpenedThroughAllowedLinks(const std::wstring& final, const std::wstring& path,
                               const BY_HANDLE_FILE_INFORMATION& info) {
    if (SamePath(final, path)) {
        return true;
    }
    if (!LinksAllowedOn(path)) {
        return false;
    }
    return NameLeadsTo(path, info) || Fail(ERROR_RETRY);
}

// Whether the file has named streams, which a new file would not have. A system that cannot list
// them (Wine) has none.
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

// The attributes a new file can take over from the old one.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes that a new file cannot take by a plain write: such a file is written in place.
constexpr DWORD kUnkeptAttributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                    FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE;

// Renames the open `file` to `to`; `replace` lets it take the place of a file that has the name.
bool RenameTo(HANDLE file, const std::wstring& to, bool replace) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, to.data(), bytes);
    return ::SetFileInformationByHandle(file, FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size())) != FALSE;
}

// Marks the open `file` for deletion when its last handle closes.
void DeleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    const DWORD saved = ::GetLastError();
    ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    ::SetLastError(saved);
}

// Whether `name` is "." + `base` + kTemporaryMark + six letters or digits.
bool IsTemporaryOf(std::wstring_view name, std::wstring_view base) {
    if (name.size() != 1 + base.size() + kTemporaryMark.size() + kTemporaryTail ||
        name.front() != L'.' ||
        ::CompareStringOrdinal(name.data() + 1, static_cast<int>(base.size()), base.data(),
                               static_cast<int>(base.size()), TRUE) != CSTR_EQUAL ||
        name.substr(1 + base.size(), kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    return std::all_of(name.end() - kTemporaryTail, name.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    });
}

// The names of the temporaries of `path` in its folder (full names). Leaves the last error as it
// was. Throws only std::bad_alloc.
std::vector<std::wstring> TemporariesOf(const std::wstring& path) {
    const DWORD saved = ::GetLastError();
    const std::wstring folder = FolderOf(path);
    const std::wstring base = BaseOf(path);
    const std::wstring pattern = folder + L"\\." + base + std::wstring(kTemporaryMark) + L"*";
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                IsTemporaryOf(found.cFileName, base)) {
                names.push_back(folder + L"\\" + found.cFileName);
            }
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    ::SetLastError(saved);
    return names;
}

// Removes the temporaries `names` whose writer is gone; false when one is held by its writer
// (that writer is about to put it in the file's place). Leaves the last error as it was.
bool ClearTemporaries(const std::vector<std::wstring>& names) {
    const DWORD saved = ::GetLastError();
    bool clear = true;
    for (const std::wstring& name : names) {
        Handle temporary(
            ::CreateFileW(name.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!temporary.ok()) {
            continue;  // gone meanwhile, or not ours to remove
        }
        if (!TryLock(temporary.get(), true)) {
            clear = false;
            continue;
        }
        DeleteOnClose(temporary.get());
    }
    ::SetLastError(saved);
    return clear;
}

// A new file beside `path`, "." + name + kTemporaryMark + six characters, locked by its writer
// from the start. Removed at the end of its scope unless it was put in the file's place.
class Temporary {
  public:
    // Makes it with the security `security` (nullptr: what the folder gives a new file). False
    // with the last error when it cannot be made (ERROR_ACCESS_DENIED: the folder refuses new
    // files; ERROR_INVALID_OWNER: this user may not give a file that owner).
    bool Create(const std::wstring& path, PSECURITY_DESCRIPTOR security = nullptr) {
        static constexpr wchar_t kCharacters[] =
            L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        const std::wstring stem =
            FolderOf(path) + L"\\." + BaseOf(path) + std::wstring(kTemporaryMark);
        for (int tries = 0; tries < 100; ++tries) {
            std::uint64_t bits = Scramble();
            std::wstring name = stem;
            for (std::size_t i = 0; i < kTemporaryTail; ++i) {
                name += kCharacters[bits % 62];
                bits /= 62;
            }
            // Hidden while it is a temporary; it takes the old file's attributes before it
            // takes its place.
            SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
            file_.Reset(::CreateFileW(name.c_str(),
                                      GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                                      kShareAll, security != nullptr ? &attributes : nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
            if (file_.ok()) {
                if (!TryLock(file_.get(), true)) {
                    Discard();
                    return false;
                }
                return true;
            }
            if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                return false;
            }
        }
        return false;
    }
    ~Temporary() { Discard(); }
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    HANDLE get() const { return file_.get(); }
    // Renames it to `to`; after that it is the file, and closing it lets the lock go.
    bool PutInPlace(const std::wstring& to, bool replace) {
        placed_ = RenameTo(file_.get(), to, replace);
        return placed_;
    }
    void Discard() {
        if (file_.ok() && !placed_) {
            DeleteOnClose(file_.get());
        }
        file_.Reset();
    }

  private:
    Handle file_;
    bool placed_ = false;
};

// Creators of the same file wait for each other on a named mutex (a file that does not exist
// cannot be locked); then the file is created by a rename that does not replace, so that a file
// another program made meanwhile is never overwritten.
class CreatorLock {
  public:
    ~CreatorLock() { Release(); }
    CreatorLock() = default;
    CreatorLock(const CreatorLock&) = delete;
    CreatorLock& operator=(const CreatorLock&) = delete;

    // False with ERROR_LOCK_VIOLATION when the budget ran out. Where the mutex cannot be had
    // (another user's, which this one may not open) creators do not wait for each other; the
    // rename still never overwrites.
    bool Acquire(const std::wstring& path, LockBudget& budget) {
        std::wstring folded = path;
        ::CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
        std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
        for (const wchar_t c : folded) {
            hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001B3ULL;
        }
        wchar_t name[64];
        ::wsprintfW(name, L"Global\\bxupdate-create-%08lx%08lx",
                    static_cast<unsigned long>(hash >> 32), static_cast<unsigned long>(hash));
        mutex_.Reset(::CreateMutexW(nullptr, FALSE, name));
        if (!mutex_.ok()) {
            mutex_.Reset();
            return true;
        }
        Waiter waiter(budget);
        for (;;) {
            const DWORD waited = ::WaitForSingleObject(mutex_.get(), 0);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                owned_ = true;
                return true;
            }
            if (!waiter.Wait()) {
                mutex_.Reset();
                return Fail(ERROR_LOCK_VIOLATION);
            }
        }
    }
    void Release() {
        if (owned_) {
            const DWORD saved = ::GetLastError();
            ::ReleaseMutex(mutex_.get());
            ::SetLastError(saved);
            owned_ = false;
        }
        mutex_.Reset();
    }

  private:
    Handle mutex_;
    bool owned_ = false;
};

}  // namespace

struct ProfileFile::State {
    std::wstring path;        // as given
    std::wstring final_path;  // links followed: where the file is replaced
    Handle file;              // open (and locked) while the file exists
    BY_HANDLE_FILE_INFORMATION info{};
    bool exists = false;
    bool for_write = false;
    bool checking = false;  // OpenToCheckWrite: nothing is made, removed or written
    std::string given;      // the name as given, to name a missing folder
    CreatorLock creator;    // held while a put creates the file
    std::string bytes;
    LockBudget* budget = nullptr;  // OpenForWrite's, which Write spends if it must lock again
};

void SetProfileError(ProfileError error) {
    switch (error) {
        case ProfileError::kNone:
            return;
        case ProfileError::kInvalidName:
        case ProfileError::kStartsWithMark:
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return;
        case ProfileError::kNoMemory:
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return;
    }
}

ProfileFile::ProfileFile() : state_(std::make_unique<State>()) {}
ProfileFile::~ProfileFile() = default;

bool ProfileFile::exists() const { return state_->exists; }
std::string_view ProfileFile::bytes() const { return state_->bytes; }

bool ProfileFile::OpenForRead(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.given = path;
    if (!WideOf(path, s.path)) {
        return false;
    }
    Waiter waiter(budget);
    for (;;) {
        // Shares deletion, so that a writer's rename is not held up by this reader (Windows).
        s.file.Reset(::CreateFileW(s.path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!s.file.ok()) {
            // A file that does not exist in a folder that does reads as empty.
            return ::GetLastError() == ERROR_FILE_NOT_FOUND;
        }
        if (!IsRegular(s.file.get())) {
            s.file.Reset();
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(s.file.get(), &info) ||
            !OpenedThroughAllowedLinks(FinalNameOf(s.file.get(), s.path), s.path, info)) {
            s.file.Reset();
            if (::GetLastError() != ERROR_RETRY || !waiter.Wait()) {
                return false;
            }
            continue;
        }
        s.exists = true;
        // A writer holds the lock while it writes in place; after the budget the file is read
        // anyway, and where locks are not supported at once.
        if (TryLock(s.file.get(), false) || ::GetLastError() != ERROR_LOCK_VIOLATION ||
            budget.left().count() <= 0) {
            break;
        }
        s.file.Reset();  // no handle kept while waiting: it would stop the writer's rename
        waiter.Wait();   // spent: once more, then read without the lock
    }
    const bool read = ReadWhole(s.file.get(), s.bytes);
    s.file.Reset();
    return read;
}

bool ProfileFile::OpenForWrite(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.for_write = true;
    s.budget = &budget;
    s.given = path;
    if (!WideOf(path, s.path)) {
        return false;
    }
    Waiter waiter(budget);
    for (;;) {
        // Opened for reading and writing as Kernel32 opens it, so that a program that holds it
        // open without sharing writes makes this fail with ERROR_SHARING_VIOLATION. Deletion is
        // shared too: the temporary that another put has just renamed into the file's place is
        // still open for deletion, and would refuse this open otherwise.
        s.file.Reset(::CreateFileW(s.path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!s.file.ok()) {
            if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
                return false;
            }
            // The folders on the way are checked as for a file that exists.
            if (!LinksAllowedOn(s.path) || !s.creator.Acquire(s.path, budget)) {
                return false;
            }
            if (::GetFileAttributesW(s.path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                ::GetLastError() == ERROR_FILE_NOT_FOUND) {
                // What a creating put left when it was killed or the power went: no other put
                // creates the file while this one holds the creator's lock.
                if (!s.checking) {
                    ClearTemporaries(TemporariesOf(s.path));
                }
                s.final_path = s.path;
                s.exists = false;
                s.bytes.clear();
                return true;
            }
            s.creator.Release();  // made meanwhile: open it
            continue;
        }
        if (!IsRegular(s.file.get())) {
            s.file.Reset();
            return false;
        }
        if (!TryLock(s.file.get(), true)) {
            if (::GetLastError() != ERROR_LOCK_VIOLATION) {
                s.file.Reset();
                return false;  // no locks here: no put either, rather than one unguarded
            }
            s.file.Reset();
            if (!waiter.Wait()) {
                return Fail(ERROR_LOCK_VIOLATION);
            }
            continue;
        }
        if (!::GetFileInformationByHandle(s.file.get(), &s.info)) {
            s.file.Reset();
            return false;
        }
        // Windows refuses to open a read-only file for writing; Wine lets root open one.
        if ((s.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            s.file.Reset();
            return Fail(ERROR_ACCESS_DENIED);
        }
        s.final_path = FinalNameOf(s.file.get(), s.path);
        if (!OpenedThroughAllowedLinks(s.final_path, s.path, s.info)) {
            s.file.Reset();
            if (::GetLastError() != ERROR_RETRY || !waiter.Wait()) {
                return false;
            }
            continue;
        }
        // Another writer may have put a new file in this one's place before the lock was had, or
        // be about to (its temporary locked): then this one waits and tries again. Temporaries
        // are only removed while the name leads to the locked file (a writer that holds the
        // current file's lock is the only one that makes them); the name is checked again after
        // them, since one may have been renamed into its place meanwhile.
        const std::vector<std::wstring> temporaries = TemporariesOf(s.final_path);
        if ((!temporaries.empty() && !s.checking &&
             (!NameLeadsTo(s.final_path, s.info) || !ClearTemporaries(temporaries))) ||
            !NameLeadsTo(s.final_path, s.info)) {
            s.file.Reset();
            if (!waiter.Wait()) {
                return Fail(ERROR_LOCK_VIOLATION);
            }
            continue;
        }
        s.exists = true;
        if (!s.checking && !ReadWhole(s.file.get(), s.bytes)) {
            s.file.Reset();
            return false;
        }
        return true;
    }
}

namespace {

// Makes `temporary`, beside `path`, with the security of the open `file` (its owner, DACL and the
// DACL's protection) from its creation on, so that nobody whom the file keeps out can open it at
// any moment; checked before a byte goes in. False with the last error when that cannot be done:
// the descriptor cannot be read (ERROR_ACCESS_DENIED), this user may not give that owner or DACL
// (ERROR_INVALID_OWNER, ERROR_PRIVILEGE_NOT_HELD), the folder refuses new files
// (ERROR_ACCESS_DENIED), or the system gives the new file other security than asked
// (ERROR_INVALID_SECURITY_DESCR); other errors of CreateFileW as they are.
//
// Under Wine the security is the Unix file's owner and permission bits, and a descriptor given at
// creation becomes bits that give the owner's rights to the group too and execute with read (a
// 0600 file's descriptor makes a 0750 file): there the temporary is made as any new file (0666
// less the server's umask), and kept only when Wine then reports the file's own security for it,
// which holds for a file that everyone may read (0644). A file that the group or nobody else may
// read (0640, 0600) is written in place.
bool MakeTemporaryLike(HANDLE file, const std::wstring& path, Temporary& temporary) {
    Security wanted;
    if (!wanted.Read(file)) {
        return false;
    }
    if (!temporary.Create(path, UnderWine() ? nullptr : wanted.descriptor)) {
        return false;
    }
    Security got;
    if (!got.Read(temporary.get())) {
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

// Rewrites `file`, which holds `old`, to the new text of `edit`: room first, then the bytes from
// the first one that differs in one write, then the length; a failure puts the old bytes back.
bool RewriteInPlace(HANDLE file, std::string_view old, const ProfileEdit& edit) {
    const std::size_t from = std::min(edit.first_changed(), old.size());
    std::string changed;
    changed.reserve(edit.size() - from);
    for (const std::string_view piece : edit.PiecesFrom(from)) {
        changed.append(piece);
    }
    if (!Reserve(file, old.size(), edit.size())) {
        return false;
    }
    const bool ok = WriteAt(file, changed, from) &&
                    (edit.size() >= old.size() || SetLength(file, edit.size())) &&
                    ::FlushFileBuffers(file);
    if (!ok) {
        const DWORD error = ::GetLastError();
        (void)WriteAt(file, old.substr(from), from);
        (void)SetLength(file, old.size());
        ::FlushFileBuffers(file);
        ::SetLastError(error);
    }
    return ok;
}

bool WritePieces(HANDLE file, const ProfileEdit& edit) {
    std::uint64_t at = 0;
    for (const std::string_view piece : edit.pieces()) {
        if (!WriteAt(file, piece, at)) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

}  // namespace

bool ProfileFile::OpenToCheckWrite(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.checking = true;
    if (!OpenForWrite(path, budget)) {
        return false;
    }
    if (s.exists) {
        return true;  // written in place where its folder refuses the temporary
    }
    // A new file is made in the folder: the right to add one, asked of the folder's handle,
    // which makes nothing. A folder that cannot be asked so is left to the put.
    const Handle folder(::CreateFileW(FolderOf(s.final_path).c_str(), FILE_ADD_FILE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return folder.ok() || ::GetLastError() != ERROR_ACCESS_DENIED;
}

std::string ProfileFile::MissingFolder() const {
    if (::GetLastError() != ERROR_PATH_NOT_FOUND) {
        return {};
    }
    const std::string& given = state_->given;
    const std::size_t slash = given.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : given.substr(0, slash);
}

bool ProfileFile::Write(const ProfileEdit& edit) {
    State& s = *state_;
    if (!s.for_write || s.checking) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!edit.changed()) {
        return true;
    }
    // After the rename by handle, the file's flush, which on NTFS also commits the journalled
    // rename, so that a put that returns success has its new name on disk too (under Wine it
    // flushes the file alone). Refused by the disk: the new text is in place, unconfirmed.
    const auto confirmed = [this](HANDLE renamed) {
        if (::FlushFileBuffers(renamed)) {
            return true;
        }
        unconfirmed_ = Unconfirmed::kNewText;
        return false;
    };
    if (!s.exists) {
        // A new file: written whole beside it, then created by a rename that never replaces.
        Temporary temporary;
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        return temporary.Create(s.final_path) && WritePieces(temporary.get(), edit) &&
               ::SetFileInformationByHandle(temporary.get(), FileBasicInfo, &basic, sizeof basic) &&
               ::FlushFileBuffers(temporary.get()) && temporary.PutInPlace(s.final_path, false) &&
               confirmed(temporary.get());
    }
    // In place where a new file would lose something: other links, attributes or streams of its
    // own, an owner or security it cannot take.
    bool in_place = s.info.nNumberOfLinks > 1 ||
                    (s.info.dwFileAttributes & kUnkeptAttributes) != 0 ||
                    HasNamedStreams(s.final_path);
    Temporary temporary;
    if (!in_place) {
        in_place = !MakeTemporaryLike(s.file.get(), s.final_path, temporary);
        if (in_place && !RefusedSecurity(::GetLastError())) {
            return false;
        }
    }
    if (!in_place) {
        if (!WritePieces(temporary.get(), edit)) {
            return false;
        }
        FILE_BASIC_INFO basic{};
        basic.CreationTime.LowPart = s.info.ftCreationTime.dwLowDateTime;
        basic.CreationTime.HighPart = static_cast<LONG>(s.info.ftCreationTime.dwHighDateTime);
        basic.FileAttributes = (s.info.dwFileAttributes & kKeptAttributes) != 0
                                   ? s.info.dwFileAttributes & kKeptAttributes
                                   : FILE_ATTRIBUTE_NORMAL;
        in_place =
            !::SetFileInformationByHandle(temporary.get(), FileBasicInfo, &basic, sizeof basic);
    }
    if (!in_place) {
        if (!::FlushFileBuffers(temporary.get())) {
            return false;
        }
        // The temporary, locked, now stands for the file: writers that get the file's lock from
        // here on find it and wait.
        s.file.Reset();
        for (int tries = 0; tries < kRenameTries; ++tries) {
            if (temporary.PutInPlace(s.final_path, true)) {
                return confirmed(temporary.get());
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
                return false;
            }
            ::Sleep(kRenameWaitMs);
        }
        // Another program keeps the file open: back to the file, under its lock again, to write
        // it in place. Our writers keep off while the temporary is held. The wait is spent from
        // the put's own budget, so that the whole put keeps within it.
        Waiter waiter(*s.budget);
        for (;;) {
            s.file.Reset(::CreateFileW(s.final_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
            if (!s.file.ok()) {
                return false;
            }
            if (TryLock(s.file.get(), true)) {
                break;
            }
            s.file.Reset();
            if (!waiter.Wait()) {
                return Fail(ERROR_LOCK_VIOLATION);
            }
        }
        // The same file, unchanged since it was read (a program that ignores the lock may have
        // written it meanwhile).
        BY_HANDLE_FILE_INFORMATION now{};
        if (!::GetFileInformationByHandle(s.file.get(), &now) || !SameFile(now, s.info) ||
            now.nFileSizeHigh != s.info.nFileSizeHigh || now.nFileSizeLow != s.info.nFileSizeLow ||
            ::CompareFileTime(&now.ftLastWriteTime, &s.info.ftLastWriteTime) != 0) {
            return Fail(ERROR_LOCK_VIOLATION);
        }
    }
    temporary.Discard();
    return RewriteInPlace(s.file.get(), s.bytes, edit);
}

}  // namespace bx
