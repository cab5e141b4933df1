// SystemProfile on Windows: Kernel32 opens every name as it stands.
#include "platform/profile.h"

namespace bx {

std::string SystemProfile::NativeName(const char* file_name) {
    return file_name == nullptr ? "" : file_name;
}

}  // namespace bx
