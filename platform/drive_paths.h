// Windows drive paths ("a:\CODE.INI", "C:\Programme\Brelvix") on a file system without drives.
// Linux only (drive_paths_posix.cpp); on Windows paths are used as they stand.
#pragma once

#include <string>
#include <vector>

namespace bx {

// True for "X:\..." or "X:/..." (and "X:" alone) with an ASCII letter X.
bool IsDrivePath(const std::string& path);

// Maps a drive path to a native one: drive letter X goes to the folder that the link
// `dosdevices/x:` points to, looked up beside the running executable, then in the user's own
// folder (UserDriveConfigDir) and then in /etc/bxupdate/, letter by letter;
// without such a link a: is /media/floppy and c: is /. Backslashes become '/'. Each name after the
// drive that has no exact match is looked up without regard to ASCII case; names that do not exist
// at all are kept as given. A path that is not a drive path is returned unchanged.
// A drive without a link and without a default (any other than a: and c:) gives "", which the
// profile routines treat as a file that cannot be read or written.
std::string NativePath(const std::string& path);

// The same, with the folders to look for `dosdevices/x:` in, in order.
std::string NativePath(const std::string& path, const std::vector<std::string>& config_dirs);

// The folders NativePath(path) looks in: the running executable's folder, the user's own folder
// when there is one that may be trusted, then /etc/bxupdate.
std::vector<std::string> DriveConfigDirs();

// The folder of the drive links of the user the program runs as (its effective uid):
// `$XDG_CONFIG_HOME/bxupdate` (XDG_CONFIG_HOME only when absolute), else `$HOME/.config/bxupdate`.
// It is used only when the configuration folder, `bxupdate` and `bxupdate/dosdevices` are
// folders of that user that no one else may write (no write right for group or others), the two
// below the configuration folder not symbolic links. A configuration folder of another user (root
// run through `sudo -E` with a technician's HOME) gives way to the user's own, from the password
// database. Returns "" when there is no such folder or one of them fails the rule; never fails
// otherwise.
std::string UserDriveConfigDir();

// The same with the given values of XDG_CONFIG_HOME and HOME (nullptr: not set).
std::string UserDriveConfigDir(const char* xdg_config_home, const char* home);

}  // namespace bx
