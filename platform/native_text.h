// Windows-1252 text (driver types, settings file names made from an option text) in the
// platform's own 8-bit form, where it meets file names, the terminal and the log of runs.
// Linux: UTF-8, the encoding of file names there and of the Qt dialog's choice
// (native_text_posix.cpp); Windows: the 1252 bytes as they stand, which the ANSI routines take
// (native_text_win32.cpp).
#pragma once

#include <string>
#include <string_view>

namespace bx {

// `windows_1252` as the platform writes it. Never fails; throws only std::bad_alloc.
std::string NativeText(std::string_view windows_1252);

}  // namespace bx
