// Windows drive paths ("a:\CODE.INI", "C:\Programme\Brelvix") on a file system without drives.
// Linux only (drive_paths_posix.cpp); on Windows paths are used as they stand.
#pragma once

#include <string>

namespace bx {

// True for "X:\..." or "X:/..." (and "X:" alone) with an ASCII letter X.
bool IsDrivePath(const std::string& path);

// Maps a drive path to a native one: drive letter X goes to the folder that the link
// `dosdevices/x:` points to, looked up beside the running executable and then in /etc/bxupdate/;
// without such a link a: is /media/floppy and c: is /. Backslashes become '/'. Each name after the
// drive that has no exact match is looked up without regard to ASCII case; names that do not exist
// at all are kept as given. A path that is not a drive path is returned unchanged.
std::string NativePath(const std::string& path);

}  // namespace bx
