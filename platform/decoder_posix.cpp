// The decoder library loaded with dlopen: from the program's own folder first, as Windows looks
// beside the program, then from the library search path. Needs <dlfcn.h>.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/decoder.h"

namespace bx {
namespace {

// A bare library name is looked for beside the running program before the search path. The run
// path ($ORIGIN) says the same, but is not consulted when a sanitizer runtime intercepts dlopen.
std::string BesideProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return name;
    }
    const auto beside = exe.parent_path() / name;
    return std::filesystem::exists(beside, ec) ? beside.string() : name;
}

}  // namespace

const char* const LibraryDecoder::kDefaultName = "libVarnok.so";

LibraryDecoder::LibraryDecoder(std::string library_name) : library_name_(std::move(library_name)) {}

void LibraryDecoder::Varnok(char* code, char* text) {
    using Entry = void (*)(char*, char*);
    if (entry_ == nullptr) {
        // Loaded once and never unloaded: the library stays until the program ends.
        void* library = dlopen(BesideProgram(library_name_).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error("cannot load the decoder library: " + std::string(dlerror()));
        }
        void* entry = dlsym(library, "Varnok");
        if (entry == nullptr) {
            dlclose(library);
            throw std::runtime_error("the decoder library has no entry Varnok");
        }
        entry_ = entry;
        // cppcheck-suppress resourceLeak ; the library stays loaded until the program ends
    }
    reinterpret_cast<Entry>(entry_)(code, text);
}

}  // namespace bx
