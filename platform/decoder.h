// The option decoder: the maker's library `Varnok`, loaded by name at the first call.
// Linux: dlopen (decoder_posix.cpp); Windows: LoadLibraryA (decoder_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace bx {

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Calls the library's entry `Varnok`(code, text). `code` holds the option code and a NUL and
    // may be rewritten in place; `text` has room for 256 bytes and a NUL and receives the option
    // text and a NUL (a NUL in its first place: no option text). Throws when the library cannot
    // be loaded or lacks the entry.
    virtual void Varnok(char* code, char* text) = 0;
};

// The decoder library found by name: on Linux in the places DecoderPlaces gives, on Windows where
// LoadLibraryA looks (the program's folder first). The library is loaded at the first call and
// stays loaded for the life of the process (never unloaded).
class LibraryDecoder final : public Decoder {
  public:
    // The platform's name of the maker's library: "libVarnok.so" on Linux, "Varnok" on Windows.
    static const char* const kDefaultName;

    explicit LibraryDecoder(std::string library_name = kDefaultName);
    void Varnok(char* code, char* text) override;

  private:
    std::string library_name_;
    void* entry_ = nullptr;  // the entry's address once loaded
};

// Linux only (decoder_posix.cpp): where LibraryDecoder looks for `library_name`, in order. A name
// with a '/' is its one place. A bare name: beside the program (`program_dir`/name; left out when
// `program_dir` is ""), /usr/local/lib/bxupdate/name (the maker's library, put there by an
// administrator), /usr/lib/bxupdate/name (the reference decoder's package), and last the bare name
// for the library search path. The first of these files that exists is loaded, so the maker's
// library is never shadowed by the reference decoder. Never fails.
std::vector<std::string> DecoderPlaces(const std::string& library_name,
                                       const std::string& program_dir);

// The same, beside the running program (the folder of /proc/self/exe; left out when unreadable).
std::vector<std::string> DecoderPlaces(const std::string& library_name);

}  // namespace bx
