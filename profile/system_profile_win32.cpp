// SystemProfile on Windows: the names are the routines' own (profile/profile_win32.cpp resolves
// them).
#include "profile/profile.h"

namespace bx {

std::string SystemProfile::NativeName(const char* file_name) {
    return file_name == nullptr ? "" : file_name;
}

std::string SystemProfile::LastErrorText() { return bx::LastErrorText(); }

}  // namespace bx
