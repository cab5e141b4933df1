// SystemProfile on Linux: drive paths go through the drive mapping, as the routines take them.
#include <cerrno>

#include "platform/drive_paths.h"
#include "profile/file_posix.h"
#include "profile/profile.h"

namespace bx {

std::string SystemProfile::NativeName(const char* file_name) {
    return file_name == nullptr ? "" : NativePath(file_name);
}

std::string SystemProfile::LastErrorText() {
    if (errno == EWOULDBLOCK) {
        return "another program holds it locked";
    }
    // A link refused on the way: the reason names it and its owner.
    if (errno == EACCES && !posix::LinkRefusal().empty()) {
        return posix::LinkRefusal();
    }
    return bx::LastErrorText();
}

}  // namespace bx
