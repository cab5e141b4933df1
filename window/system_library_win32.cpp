// The window's system libraries by name, from the system folder. Needs kernel32.
#include "window/system_library_win32.h"

#include <stdexcept>
#include <string>

#include "platform/last_error.h"

namespace bx {
namespace {

// Loaded once and kept: a library that the process holds is found again by its name without a
// second load, and none is ever freed.
HMODULE SystemLibrary(const char* library) {
    return ::LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

FARPROC SystemRoutine(const char* library, const char* name) {
    HMODULE module = SystemLibrary(library);
    if (module == nullptr) {
        throw std::runtime_error("cannot load the system library " + std::string(library) + ": " +
                                 LastErrorText());
    }
    FARPROC routine = ::GetProcAddress(module, name);
    if (routine == nullptr) {
        throw std::runtime_error("the system library " + std::string(library) + " has no " + name +
                                 ": " + LastErrorText());
    }
    return routine;
}

FARPROC SystemRoutineIfThere(const char* library, const char* name) noexcept {
    HMODULE module = SystemLibrary(library);
    return module != nullptr ? ::GetProcAddress(module, name) : nullptr;
}

}  // namespace bx
