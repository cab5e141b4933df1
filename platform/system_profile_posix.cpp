// SystemProfile on Linux: drive paths go through the drive mapping, as the routines take them.
#include "platform/drive_paths.h"
#include "platform/profile.h"

namespace bx {

std::string SystemProfile::NativeName(const char* file_name) {
    const std::string name = file_name == nullptr ? "" : file_name;
    return IsDrivePath(name) ? NativePath(name) : name;
}

}  // namespace bx
