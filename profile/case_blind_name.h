// The settings file that a chosen or named file name stands for, found as the dialog and the
// drive paths find names: without regard to letter case. Linux: profile/case_blind_name_posix.cpp;
// Windows, where the file system finds names so itself: settings_name_win32.cpp. No OS header.
#pragma once

#include <string>
#include <vector>

namespace bx {

struct SettingsName {
    // The name to read and write: the one given, or the one file that matches it.
    std::string name;
    // More than one file matches the name given (which is then `name`): their names, in order.
    std::vector<std::string> several;
};

// Linux: a name that exists (a file, a folder, a link) stands as given; one that does not is
// looked up without regard to ASCII case among the names in its folder, as drive paths are
// (drive_paths.h): the one that matches is taken, several that match are given in `several`, and
// with none the name stands (a new file is made). A drive path stands as given, since the drive
// mapping finds its names so itself; so does a name whose folder cannot be read, or is reached
// only through a symbolic link that the profile routines do not follow (profile/file.h). Windows:
// the name stands as given. Throws only std::bad_alloc.
SettingsName FindSettingsName(const std::string& name);

}  // namespace bx
