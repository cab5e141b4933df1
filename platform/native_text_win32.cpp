// Windows-1252 as it stands: the program's ANSI code page.
#include "platform/native_text.h"

namespace bx {

std::string NativeText(std::string_view windows_1252) { return std::string(windows_1252); }

}  // namespace bx
