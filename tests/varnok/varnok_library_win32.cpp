// The decoder library loaded as the Windows program loads it: LoadLibraryA("Varnok") from beside
// the test program, GetProcAddress "Varnok", called with stdcall. Needs <windows.h>.
#include <windows.h>

#include <stdexcept>

#include "tests/varnok/varnok_library.h"

namespace varnok_test {

void CallVarnok(char* code, char* text) {
    using Entry = void(WINAPI*)(char*, char*);
    static const Entry entry = [] {
        HMODULE library = LoadLibraryA("Varnok");
        if (library == nullptr) {
            throw std::runtime_error("cannot load Varnok.dll");
        }
        FARPROC found = GetProcAddress(library, "Varnok");
        if (found == nullptr) {
            throw std::runtime_error("Varnok.dll has no entry Varnok");
        }
        return reinterpret_cast<Entry>(reinterpret_cast<void*>(found));
    }();
    entry(code, text);
}

}  // namespace varnok_test
