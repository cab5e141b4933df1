// The decoder library loaded with dlopen from the library search path (the program's run path
// includes its own folder). Needs <dlfcn.h>.
#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "platform/decoder.h"

namespace bx {

const char* const LibraryDecoder::kDefaultName = "libVarnok.so";

LibraryDecoder::LibraryDecoder(std::string library_name)
    : library_name_(std::move(library_name)) {}

void LibraryDecoder::Varnok(char* code, char* text) {
    using Entry = void (*)(char*, char*);
    if (entry_ == nullptr) {
        // Loaded once and never unloaded: the library stays until the program ends.
        void* library = dlopen(library_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error("cannot load the decoder library: " +
                                     std::string(dlerror()));
        }
        void* entry = dlsym(library, "Varnok");
        if (entry == nullptr) {
            throw std::runtime_error("the decoder library has no entry Varnok");
        }
        entry_ = entry;
    }
    reinterpret_cast<Entry>(entry_)(code, text);
}

}  // namespace bx
