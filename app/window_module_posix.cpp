// Loads the window's module from the running program's own folder with dlopen.
// Needs the C library's dlopen and /proc/self/exe.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/window_module.h"

namespace bx {

WindowMain* LoadWindowModule() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error(
            "cannot find the window's module: the program's own place "
            "(/proc/self/exe) cannot be read: " +
            error.message());
    }
    const std::string module =
        (program.parent_path() / kWindowModuleFromProgram).lexically_normal().string();
    // Every symbol bound now, so that a module that does not fit fails here and not in the
    // window; its own symbols stay its own.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error("cannot load the window's module: " +
                                 std::string(why != nullptr ? why : module));
    }
    void* entry = ::dlsym(handle, kWindowMainName);
    if (entry == nullptr) {
        ::dlclose(handle);
        throw std::runtime_error("the window's module " + module + " has no entry " +
                                 kWindowMainName);
    }
    // cppcheck-suppress resourceLeak ; the module stays loaded until the process ends
    return reinterpret_cast<WindowMain*>(entry);
}

}  // namespace bx
