// The backup of a settings file that a put makes before the write that changes it (--backup):
// the file's old bytes in a new file beside it, named by the time it was made. The name is the
// same on every platform; the copy is each platform's own (profile/backup_posix.cpp,
// profile/backup_win32.cpp), called by the file layer (ProfileFile::Backup) while the put holds
// the file's lock, so that the backup holds exactly the bytes that the write replaces. No OS
// header here.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace bx {

// The local time at which a backup is made.
struct BackupTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The backup's own name for the settings file `name` (its last name, without a folder):
// "<name>.<YYYY-MM-DD@HH-MM-SS>.<pid>~", as "DrvK7.ini.2025-03-14@09-26-53.4242~". The time
// comes before the process's number, so that the backups of one file sort by the time they were
// made; the time has no ':', which Windows does not take in a name. Throws only std::bad_alloc.
inline std::string SettingsBackupName(std::string_view name, const BackupTime& time,
                                      unsigned long pid) {
    std::array<char, 64> stamp{};
    (void)std::snprintf(stamp.data(), stamp.size(), ".%04d-%02d-%02d@%02d-%02d-%02d.%lu~",
                        time.year, time.month, time.day, time.hour, time.minute, time.second, pid);
    return std::string(name) + stamp.data();
}

namespace posix {

// The settings file's owner, group and permission bits, which its backup takes.
struct BackupOwner {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;
};

// Writes `bytes` to a new file SettingsBackupName(name, now, getpid()) in the folder `folder`
// (a descriptor of the folder the settings file was opened in; O_PATH will do): created
// exclusively and without following a link (O_CREAT | O_EXCL | O_NOFOLLOW), so that it never
// writes over a file or through a link that stands at that name; mode 0600 until it has the
// settings file's owner and group and then its permission bits (without set-id bits; without the
// group's bits where the group could not be kept); written whole, flushed, and its folder
// flushed. `made` receives the backup's own name, also when it fails. False with errno when it
// could not be made so (EEXIST for a name that stands already, a link among them); then no backup
// is left.
bool WriteSettingsBackup(int folder, std::string_view name, const BackupOwner& owner,
                         std::string_view bytes, std::string& made);

}  // namespace posix

namespace win32 {

// Writes `bytes` to a new file SettingsBackupName(<the last name of path>, now,
// GetCurrentProcessId()) beside `path`, the settings file's full name, whose open handle is `file`
// (a HANDLE): created with CREATE_NEW, which never opens a file or a link that stands at that
// name, with the settings file's DACL (protected, so that the folder's inherited entries add
// nothing); written whole and flushed. `made` receives the backup's full name, also when it
// fails. False with the last error set when it could not be made so (ERROR_FILE_EXISTS for a
// name that stands already); then no backup is left.
bool WriteSettingsBackup(void* file, const std::wstring& path, std::string_view bytes,
                         std::wstring& made);

}  // namespace win32

}  // namespace bx
