// The decoder library loaded with LoadLibraryA by name, entry called with the WINAPI convention.
// Needs <windows.h> (Kernel32). A load that fails says why in the system's words.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/decoder.h"
#include "platform/last_error.h"

namespace bx {

const char* const LibraryDecoder::kDefaultName = "Varnok";

LibraryDecoder::LibraryDecoder(std::string library_name) : library_name_(std::move(library_name)) {}

void LibraryDecoder::Varnok(char* code, char* text) {
    using Entry = void(WINAPI*)(char*, char*);
    if (entry_ == nullptr) {
        // The current directory leaves the search order, so that a library planted there (on the
        // carrier, in a shared folder) is never loaded in place of the maker's. The program's own
        // folder, the system folders and PATH stay.
        ::SetDllDirectoryA("");
        // Loaded once and never freed: the library stays until the program ends.
        HMODULE library = ::LoadLibraryA(library_name_.c_str());
        if (library == nullptr) {
            const std::string why = LastErrorText();
            throw std::runtime_error("cannot load the decoder library " + library_name_ + ": " +
                                     (why.empty() ? "the system gave no reason" : why));
        }
        FARPROC entry = ::GetProcAddress(library, "Varnok");
        if (entry == nullptr) {
            throw std::runtime_error("the decoder library " + library_name_ +
                                     " has no entry Varnok");
        }
        entry_ = reinterpret_cast<void*>(entry);
    }
    reinterpret_cast<Entry>(entry_)(code, text);
}

}  // namespace bx
