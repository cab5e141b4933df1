// The decoder library loaded with dlopen, from the first of DecoderPlaces that holds it. Needs
// <dlfcn.h>.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"

namespace bx {
namespace {

// Folders looked in after the program's own, before the library search path: the maker's library
// where an administrator puts it, then the reference decoder's package.
constexpr const char* kDecoderDirs[] = {"/usr/local/lib/bxupdate", "/usr/lib/bxupdate"};

std::string ProgramDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The name dlopen is given: the first place that holds the library, as a full path, so that the
// look-up beside the program does not rest on the run path ($ORIGIN), which is not consulted when
// a sanitizer runtime intercepts dlopen. The last place, the bare name, is left to the search path.
std::string FirstPresent(const std::vector<std::string>& places) {
    for (std::size_t i = 0; i + 1 < places.size(); ++i) {
        std::error_code ec;
        if (std::filesystem::exists(places[i], ec)) {
            return places[i];
        }
    }
    return places.back();
}

}  // namespace

std::vector<std::string> DecoderPlaces(const std::string& library_name,
                                       const std::string& program_dir) {
    if (library_name.find('/') != std::string::npos) {
        return {library_name};
    }
    std::vector<std::string> places;
    if (!program_dir.empty()) {
        places.push_back((std::filesystem::path(program_dir) / library_name).string());
    }
    for (const char* dir : kDecoderDirs) {
        places.push_back((std::filesystem::path(dir) / library_name).string());
    }
    places.push_back(library_name);
    return places;
}

std::vector<std::string> DecoderPlaces(const std::string& library_name) {
    return DecoderPlaces(library_name, ProgramDir());
}

std::string decoder_host::LibraryForHost(const std::string& library_name) {
    return FirstPresent(DecoderPlaces(library_name));
}

const char* const LibraryDecoder::kDefaultName = "libVarnok.so";

LibraryDecoder::LibraryDecoder(std::string library_name) : library_name_(std::move(library_name)) {}

void LibraryDecoder::Varnok(char* code, char* text) {
    using Entry = void (*)(char*, char*);
    if (entry_ == nullptr) {
        // Loaded once and never unloaded: the library stays until the program ends. A library that
        // is found but does not load is an error; the next place is not tried instead.
        void* library =
            dlopen(FirstPresent(DecoderPlaces(library_name_)).c_str(), RTLD_NOW | RTLD_LOCAL);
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
