// The window's system libraries (common controls, common dialogs, COM) loaded by name from the
// system folder when the window first needs them, rather than imported by the program: the
// command line, which makes no window, then loads none of them, nor what they pull in.
#pragma once

#include <windows.h>

namespace bx {

// The routine `name` of the system library `library` ("comctl32.dll"), the library loaded from
// the system folder alone (and, as every program's, through its manifest's redirection) at the
// first call and kept until the process ends. Throws std::runtime_error naming the library or the
// routine and the system's reason when the library cannot be loaded or lacks the routine.
FARPROC SystemRoutine(const char* library, const char* name);

// The same, nullptr where SystemRoutine would throw: for what the window does without.
FARPROC SystemRoutineIfThere(const char* library, const char* name) noexcept;

// SystemRoutine as the routine's own type: SystemRoutineAs<decltype(&::GetOpenFileNameA)>(...).
template <typename Fn>
Fn SystemRoutineAs(const char* library, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(SystemRoutine(library, name)));
}

template <typename Fn>
Fn SystemRoutineIfThereAs(const char* library, const char* name) noexcept {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(SystemRoutineIfThere(library, name)));
}

}  // namespace bx
