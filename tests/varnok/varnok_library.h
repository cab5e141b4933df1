// The decoder library as the program reaches it: loaded by the platform's loader, entry "Varnok".
// One implementation per platform (varnok_library_posix.cpp, varnok_library_win32.cpp).
#pragma once

namespace varnok_test {

// Loads the library at the first call (a failed load or a missing entry throws) and calls its
// entry Varnok(code, text) with the platform's calling convention.
void CallVarnok(char* code, char* text);

}  // namespace varnok_test
