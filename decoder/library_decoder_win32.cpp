// The decoder library loaded with LoadLibraryExA by name, entry called with the WINAPI convention.
// Needs <windows.h> (Kernel32). A load that fails says why in the system's words.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"
#include "platform/last_error.h"

namespace bx {
namespace {

// Where the library and the libraries it needs are looked for: the program's folder, then the
// system folder; never the current folder, PATH or the Windows folder.
constexpr DWORD kLibrarySearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

[[noreturn]] void CannotLoad(const std::string& name, const std::string& why) {
    throw std::runtime_error("cannot load the decoder library " + name + ": " +
                             (why.empty() ? "the system gave no reason" : why));
}

}  // namespace

std::string decoder_host::LibraryForHost(const std::string& library_name) { return library_name; }

const char* const LibraryDecoder::kDefaultName = "Varnok";

LibraryDecoder::LibraryDecoder(std::string library_name) : library_name_(std::move(library_name)) {}

void LibraryDecoder::Varnok(char* code, char* text) {
    using Entry = void(WINAPI*)(char*, char*);
    if (entry_ == nullptr) {
        // The same order for whatever the library loads later by name. A system without it
        // (Windows 7 without its update KB2533623) cannot keep the current folder out: the
        // library is not loaded there.
        if (!::SetDefaultDllDirectories(kLibrarySearch)) {
            CannotLoad(library_name_,
                       "the system cannot keep the current folder out of the search "
                       "for libraries (" +
                           LastErrorText() + ")");
        }
        // Loaded once and never freed: the library stays until the program ends.
        HMODULE library = ::LoadLibraryExA(library_name_.c_str(), nullptr, kLibrarySearch);
        if (library == nullptr) {
            CannotLoad(library_name_, LastErrorText());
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
