// The pieces of the Windows profile file layer (profile/file.h), one concern a file:
//   profile/file_lock_win32.cpp       LockFileEx tried within a budget, and the creators' mutex
//   profile/file_path_win32.cpp       names, the name a handle ends at, and the links and
//                                     junctions on the way
//   profile/file_io_win32.cpp         whole-file reads, writes at an offset, the length, and
//                                     room reserved
//   profile/file_replace_win32.cpp    a temporary born with the file's security, and what a new
//                                     file could not keep
//   profile/file_temporary_win32.cpp  temporaries beside the file: made locked, renamed by
//                                     handle, and those of gone writers removed
//   profile/file_win32.cpp            ProfileFile and SetProfileError, joining them under the
//                                     open and write policies (profile/file_open_policy.h,
//                                     profile/file_policy.h)
// Internal to those files; needs <windows.h>.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_win32.h"
#include "profile/engine.h"
#include "profile/file.h"

namespace bx::win32 {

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

// The attributes a new file can take over from the old one.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes that a new file cannot take by a plain write: such a file is written in place.
constexpr DWORD kUnkeptAttributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                    FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE;

// ---------------------------------------------------------------------------------------------
// profile/file_lock_win32.cpp

bool Fail(DWORD error);

// A number that differs between processes and calls, for temporary names and wait jitter.
std::uint64_t Scramble();

double NowMs();

// Waits between tries for a lock, spending `budget`: a few milliseconds, more as the tries go on,
// with jitter so that waiting writers do not try in step.
class Waiter {
  public:
    explicit Waiter(LockBudget& budget) : budget_(budget) {}
    // False, without waiting, once the budget is spent.
    bool Wait();

  private:
    LockBudget& budget_;
    int tries_ = 0;
};

// Tries once for the lock; false with ERROR_LOCK_VIOLATION while another holds it.
bool TryLock(HANDLE file, bool exclusive);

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
    bool Acquire(const std::wstring& path, LockBudget& budget);
    // Lets the mutex go, if it is held; keeps the last error.
    void Release();

  private:
    Handle mutex_;
    bool owned_ = false;
};

// ---------------------------------------------------------------------------------------------
// profile/file_path_win32.cpp

bool WideOf(const std::string& utf8, std::wstring& wide);

std::wstring FolderOf(const std::wstring& path);

std::wstring BaseOf(const std::wstring& path);

// The name that `file` has once links and junctions are followed: where the temporary goes and
// what it is renamed to. `given` when the system cannot tell.
std::wstring FinalNameOf(HANDLE file, const std::wstring& given);

// Whether `file` is a file on a disk: not a pipe (a FIFO under Wine), a device or a console.
bool IsRegular(HANDLE file);

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

// Whether the name `path` leads to the file `info` describes.
bool NameLeadsTo(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info);

// Whether every symbolic link and junction on the way to `path` (its folders and its own name) may
// be followed: it belongs to this user, the Administrators or SYSTEM, or what it leads to belongs
// to the link's own owner. False with kStoppedOnLink for one that may not (another user may have
// planted it to lead an administrator's update into a file of a third), and for one whose owner
// cannot be read. A part that cannot be opened to tell (a name that does not exist yet) is passed
// over: the rule holds where the system can tell a link's owner. Wine cannot: it reports no Unix
// link as a reparse point on an open handle (folder links only in their attributes), and opens
// what a link leads to even when asked for the link itself.
bool LinksAllowedOn(const std::wstring& path);

// Applies LinksAllowedOn to the file that `path` was opened to, described by `info`, whose own
// name is `final` (FinalNameOf): where that differs from `path`, links or junctions were followed,
// and each must be allowed; then `path` must still lead to the file, so that the rule holds for
// what was opened and not for a name swapped meanwhile. False with kStoppedOnLink for a link that
// may not be followed, with ERROR_RETRY when the name now leads elsewhere (open it again).
bool OpenedThroughAllowedLinks(const std::wstring& final, const std::wstring& path,
                               const BY_HANDLE_FILE_INFORMATION& info);

// ---------------------------------------------------------------------------------------------
// profile/file_io_win32.cpp

// Reads the whole of `file` into `bytes`.
bool ReadWhole(HANDLE file, std::string& bytes);

// A buffer for ReadWhole: empty, with the room that this thread's last one kept. The heap hands a
// large block back to the system when it is freed, so that a new one for every call would have
// each of its pages faulted in afresh, which costs more than reading the file (a 1 MiB file read
// many times in a row under Wine: tens of times the read). Never throws.
std::string TakeReadBuffer() noexcept;

// Keeps `bytes`' room for this thread's next TakeReadBuffer where it is at most kKeptReadBuffer
// and more than what is kept already; frees it otherwise. Never throws.
void GiveBackReadBuffer(std::string bytes) noexcept;
inline constexpr std::size_t kKeptReadBuffer = std::size_t{8} << 20;

// Writes all of `bytes` at `offset`.
bool WriteAt(HANDLE file, std::string_view bytes, std::uint64_t offset);

bool SetLength(HANDLE file, std::uint64_t length);

// Room for `length` bytes, without changing the file's length, so that a full disk fails here.
// Where the file system cannot do that (Wine), the write itself finds the full disk and the old
// bytes are put back.
bool Reserve(HANDLE file, std::uint64_t old_length, std::uint64_t length);

bool WritePieces(HANDLE file, const ProfileEdit& edit);

// ---------------------------------------------------------------------------------------------
// profile/file_temporary_win32.cpp

// A new file beside `path`, "." + name + kTemporaryMark + six characters, locked by its writer
// from the start. Removed at the end of its scope unless it was put in the file's place.
class Temporary {
  public:
    // Makes it with the security `security` (nullptr: what the folder gives a new file). False
    // with the last error when it cannot be made (ERROR_ACCESS_DENIED: the folder refuses new
    // files; ERROR_INVALID_OWNER: this user may not give a file that owner).
    bool Create(const std::wstring& path, PSECURITY_DESCRIPTOR security = nullptr);
    ~Temporary() { Discard(); }
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    HANDLE get() const { return file_.get(); }
    // Renames it to `to`; after that it is the file, and closing it lets the lock go.
    bool PutInPlace(const std::wstring& to, bool replace);
    // Closes it, removed unless it was put in place.
    void Discard();

  private:
    Handle file_;
    bool placed_ = false;
};

// The names of the temporaries of `path` in its folder (full names). Leaves the last error as it
// was. Throws only std::bad_alloc.
std::vector<std::wstring> TemporariesOf(const std::wstring& path);

// Removes the temporaries `names` whose writer is gone; false when one is held by its writer
// (that writer is about to put it in the file's place). Leaves the last error as it was.
bool ClearTemporaries(const std::vector<std::wstring>& names);

// ---------------------------------------------------------------------------------------------
// profile/file_replace_win32.cpp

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
    // Reads the owner and the DACL of `file`; false with the error of GetSecurityInfo.
    bool Read(HANDLE file);
    // Reads the owner alone.
    bool ReadOwner(HANDLE file);
    // Whether the DACL is protected from inheritance.
    bool Protected() const;
};

bool SameOwner(PSID a, PSID b);

// Whether a temporary that could not be made with the file's security calls for a write in place
// (the folder refuses new files, or this user may not give a file that owner or DACL) rather than
// a failure.
bool RefusedSecurity(DWORD error);

// Whether the file has named streams, which a new file would not have. A system that cannot list
// them (Wine) has none.
bool HasNamedStreams(const std::wstring& path);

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
bool MakeTemporaryLike(HANDLE file, const std::wstring& path, Temporary& temporary);

}  // namespace bx::win32
