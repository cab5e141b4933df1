// Windows drive paths ("a:\CODE.INI", "C:\Programme\Brelvix") on a file system without drives.
// Linux only (drive_paths_posix.cpp); on Windows paths are used as they stand.
#pragma once

#include <string>
#include <vector>

namespace bx {

// True for "X:\..." or "X:/..." (and "X:" alone) with an ASCII letter X.
bool IsDrivePath(const std::string& path);

// Maps a drive path to a native one: drive letter X goes to the folder that the link
// `dosdevices/x:` points to, looked up beside the running executable and then in /etc/bxupdate/;
// without such a link a: is /media/floppy and c: is /. Backslashes become '/'. Each name after the
// drive that has no exact match is looked up without regard to ASCII case; names that do not exist
// at all are kept as given. A path that is not a drive path is returned unchanged.
// A drive without a link and without a default (any other than a: and c:) gives "", which the
// profile routines treat as a file that cannot be read or written.
std::string NativePath(const std::string& path);

// The same, with the folders to look for `dosdevices/x:` in, in order.
std::string NativePath(const std::string& path, const std::vector<std::string>& config_dirs);

// The folders NativePath(path) looks in: the running executable's folder, then /etc/bxupdate.
std::vector<std::string> DriveConfigDirs();

}  // namespace bx
