// Profile (INI) file routines with the call contract of Kernel32's functions of the same name.
// Linux: our own implementation (profile/profile_posix.cpp over profile/profile_at.h); Windows: the
// same over the Windows file layer (profile/profile_win32.cpp), Kernel32's own for names that the
// registry's IniFileMapping maps.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/last_error.h"
#include "profile/engine.h"
#include "profile/file.h"

namespace bx {

// Both routines read the file as Kernel32 does: a file that starts with FF FE is UTF-16 LE, one
// with FE FF UTF-16 BE, one with EF BB BF UTF-8; any other is in code page 1252. Names and values
// pass to and from the caller in 1252 (a character the code page lacks reads as '?', where
// Kernel32 gives some of them a look-alike). A NUL in a section or key name in the file
// ends the name there. profile/engine.h holds these rules, the same on both platforms.
// How the file is opened, locked and written (regular files only, one writer at a time, whole or
// unchanged) is THE WRITE CONTRACT in profile/file.h, said once there. Each call reads the file
// once into one buffer of its size and needs no more memory than that and a small constant.

// Copies the value of `key` in `section` of `file_name`, cut to at most size - 1 bytes, and a NUL
// to the front of `returned`; copies `default_value` when the section or the key is missing (its
// trailing spaces and one pair of quotes removed) or when the file cannot be opened (trailing
// spaces removed, quotes kept, as Kernel32 does). Returns the count of bytes copied, without the
// NUL; 0 for an empty value. A null section or key lists the section or key names instead; a key
// list that is empty, or of a file that cannot be read, gives the default with one pair of quotes
// removed (its trailing spaces kept), and a section list of a file that cannot be read is empty.
// Never throws; when memory runs out it reads as for a file that cannot be opened.
// A read waits for a writer as the write contract says, then reads anyway.
// A file name of the form "X:\..." is a Windows drive path and goes through the drive mapping
// (drive_paths.h) on Linux; any other name is used as it stands.
ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name);

// Sets `key` in `section` of `file_name` to `value`, creating the file, the section and the key
// as needed. Returns nonzero on success and 0 on failure (what a failure leaves: the write
// contract in profile/file.h).
// A null value deletes the key, a null key the section. The file keeps its encoding, its
// byte-order mark and every byte that the change does not touch; a new file is in 1252.
// A put is refused when it could not be read back or would plant lines of its own: a
// section, key or value holding CR or LF, a key (of a value put) holding '=' or beginning with
// '[' where it or the value holds ']' (the line would read as a header), and a put that would
// make a file without a byte-order mark begin with one.
//
// How a put writes the file (whole or unchanged, one writer at a time, replaced or in place, and
// what a kill can leave) is the write contract in profile/file.h.
//
// Linux, failures: whenever it returns 0, errno tells why: EINVAL for a null section or file
// name, a refused put, or a file that is not a regular file (FIFO, device, socket); EISDIR for a
// folder; EACCES for a file or folder that may not be written (also a file without any write
// permission bit, even for root); ENOENT for an empty name, a drive without a mapping or a
// missing folder (ENOTDIR where a file stands in the way); EWOULDBLOCK when the lock was not had
// in time; ENOLCK on a file system without locks where no lock file can be made; ENOMEM when
// memory ran out; otherwise what the failed file call gave (ENOSPC, EDQUOT, EIO, EROFS, EFBIG,
// ...). Never throws.
//
// Windows: the same write contract. The name
// (in the ANSI code page) is resolved as Kernel32 resolves it: a bare file name is in the Windows
// folder, any other is taken against the current folder. A name whose file name (or "*") has a
// key under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\IniFileMapping, and a null
// name (win.ini), go to Kernel32's own routines, which keep mapped sections in the registry; so
// does Kernel32's cache flush (section, key and value all null), which returns 0 as Kernel32's
// does. Failures, in GetLastError: ERROR_INVALID_PARAMETER for a null section, a refused put, or a
// file that is no file on a disk (a pipe, a device such as NUL); ERROR_ACCESS_DENIED
// for a folder (an empty name is the Windows folder itself) or a file that may not be written
// (read-only); ERROR_SHARING_VIOLATION when another program holds the file open without sharing
// writes; ERROR_PATH_NOT_FOUND for a missing folder; ERROR_LOCK_VIOLATION when the lock
// was not had in time; ERROR_NOT_ENOUGH_MEMORY; otherwise what the failed file call gave
// (ERROR_DISK_FULL, ...).
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name);

// One key of a section and its value, for WriteProfileKeys; a null value deletes the key.
struct ProfileKey {
    const char* key = nullptr;
    const char* value = nullptr;
};

// GetPrivateProfileStringA with its lock waits spent from `budget`, which several calls may share
// (the reads and the write of one update do). Kernel32's names wait as Kernel32 waits.
ProfileSize GetProfileStringWithin(const char* section, const char* key, const char* default_value,
                                   char* returned, ProfileSize size, const char* file_name,
                                   LockBudget& budget);

// What a put found and left, for a caller that shows the change (a diff).
struct ProfileReport {
    bool existed = false;  // the file existed before the put
    std::string before;    // its bytes before
    std::string after;     // its bytes after (as written, or as they would be)
    // After a put that returned 0: whether the file's text changed before the disk refused to
    // confirm it (profile/file.h); kNo for every other failure, which changed nothing.
    Unconfirmed unconfirmed = Unconfirmed::kNo;
    // After a put or a preview that returned 0 because a folder on the way does not exist: that
    // folder, as the name gives it; else "".
    std::string missing_folder;
    // Asked of a put by its caller: before the write that changes a file that exists, its old
    // bytes go to a new backup beside it (profile/backup.h), made under the put's lock; a put
    // that cannot make it fails before writing. No backup where nothing changes, for a new file,
    // or in a preview, which fails where the folder is known to take no new file.
    bool backup = false;
    // After the put: the backup's name (the folder the file was opened in, then its own name) when
    // one was made, also when the write then failed, or the one that could not be made
    // (backup_failed); else "".
    std::string backup_file;
    bool backup_failed = false;
};

// Sets each of `keys` in `section` of `file_name` as one put, all of them or none (the write
// contract in profile/file.h). Returns nonzero on success and 0 on failure, with the
// last error set as WritePrivateProfileStringA sets it. `report`, when given, receives the file's
// bytes before and after a put that succeeded, or, after one that failed, whether it changed the
// file unconfirmed (and a folder found missing). A put that changes nothing completes without
// opening the file for writing, so a read-only file that holds the keys already is no failure.
// Where WritesAsOneUnit gives false, the keys are written one after another and `report` is left as
// it is. `budget`, when given, is what the lock wait may spend (else a few seconds of its own).
int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* report = nullptr, LockBudget* budget = nullptr);

// The file's bytes now, and as WriteProfileKeys would leave them, without writing or creating
// anything: the put's own steps with its write left out. Where the keys would change the file, it
// is opened for writing, locked and let go as the put would (profile/file.h, OpenToCheckWrite),
// so that it fails where the put would fail for what can be known without writing. Returns
// nonzero when the put would succeed, 0 (with the last error set, and a missing folder in
// `report`) when not; where WritesAsOneUnit gives false, never known.
int PreviewProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                       ProfileReport& report, LockBudget* budget = nullptr);

// Whether WriteProfileKeys writes `file_name` as one unit. Linux: always; Windows: unless the
// name goes to Kernel32 (IniFileMapping, a null name), which writes key by key.
bool WritesAsOneUnit(const char* file_name);

// The same two routines as an interface, so that the update can be driven through a test double.
class Profile {
  public:
    virtual ~Profile() = default;
    virtual ProfileSize GetString(const char* section, const char* key, const char* default_value,
                                  char* returned, ProfileSize size, const char* file_name) = 0;
    virtual int WriteString(const char* section, const char* key, const char* value,
                            const char* file_name) = 0;

    // WriteProfileKeys, PreviewProfileKeys and WritesAsOneUnit. This base writes the keys one
    // after another through WriteString, knows no preview and writes nothing as one unit.
    virtual int WriteKeys(const char* section, std::span<const ProfileKey> keys,
                          const char* file_name, ProfileReport* report) {
        (void)report;
        for (const ProfileKey& k : keys) {
            if (WriteString(section, k.key, k.value, file_name) == 0) {
                return 0;
            }
        }
        return 1;
    }
    virtual int PreviewKeys(const char* section, std::span<const ProfileKey> keys,
                            const char* file_name, ProfileReport& report) {
        (void)section, (void)keys, (void)file_name, (void)report;
        return 0;
    }
    virtual bool WritesAsOneUnit(const char* file_name) {
        (void)file_name;
        return false;
    }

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
// LastErrorText tells what that call recorded. All lock waits of one SystemProfile (the two
// readings of the carrier and the write of one update) come from one budget, `lock_waits` in
// all; names that go to Kernel32 wait as Kernel32 does.
class SystemProfile final : public Profile {
  public:
    explicit SystemProfile(std::chrono::milliseconds lock_waits = LockBudget::kDefault)
        : budget_(lock_waits) {}
    // profile/system_profile.cpp, the same on every platform.
    ProfileSize GetString(const char* section, const char* key, const char* default_value,
                          char* returned, ProfileSize size, const char* file_name) override;
    int WriteString(const char* section, const char* key, const char* value,
                    const char* file_name) override {
        ClearLastError();
        return WritePrivateProfileStringA(section, key, value, file_name);
    }
    int WriteKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                  ProfileReport* report) override {
        ClearLastError();
        return WriteProfileKeys(section, keys, file_name, report, &budget_);
    }
    int PreviewKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                    ProfileReport& report) override {
        ClearLastError();
        return PreviewProfileKeys(section, keys, file_name, report, &budget_);
    }
    bool WritesAsOneUnit(const char* file_name) override { return bx::WritesAsOneUnit(file_name); }
    // profile/system_profile_posix.cpp, system_profile_win32.cpp.
    std::string NativeName(const char* file_name) override;
    // The platform's words; on Linux a lock not had in time (EWOULDBLOCK) is "another program
    // holds it locked", said of the file that the reason names, and a symbolic link refused on the
    // way names the link and its owner.
    std::string LastErrorText() override;

    // What is left of the budget of lock waits.
    std::chrono::milliseconds LockWaitsLeft() const { return budget_.left(); }

  private:
    LockBudget budget_;
};

}  // namespace bx
