// The calling thread's last system error as text, for reasons that name what the platform said.
// Linux: errno and strerror (last_error_posix.cpp); Windows: GetLastError and FormatMessageA
// (last_error_win32.cpp).
#pragma once

#include <string>

namespace bx {

// Forgets the last system error (errno = 0, SetLastError(0)), so that a later LastErrorText tells
// what the calls since then recorded. Never throws.
void ClearLastError();

// The last system error's text: strerror(errno) on Linux; on Windows FormatMessageA's text of
// GetLastError (in English where the system has it) and the number, "... (error 2)". Without a
// trailing period or line break. "" when no error is recorded (0). Read it right after the call
// that failed: most calls may change it. Throws only std::bad_alloc.
std::string LastErrorText();

}  // namespace bx
