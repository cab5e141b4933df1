// The decoder library loaded with dlopen by the full path of the built libVarnok.so.
// Needs <dlfcn.h>; VARNOK_LIBRARY comes from tests/varnok/CMakeLists.txt.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "tests/varnok/varnok_library.h"

namespace varnok_test {

void CallVarnok(char* code, char* text) {
    using Entry = void (*)(char*, char*);
    static const Entry entry = [] {
        void* library = dlopen(VARNOK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error(std::string("cannot load the decoder: ") + dlerror());
        }
        void* found = dlsym(library, "Varnok");
        if (found == nullptr) {
            throw std::runtime_error("the decoder has no entry Varnok");
        }
        return reinterpret_cast<Entry>(found);
    }();
    entry(code, text);
}

}  // namespace varnok_test
