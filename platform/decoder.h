// The option decoder: the maker's library `Varnok`, loaded by name at the first call.
// Linux: dlopen (decoder_posix.cpp); Windows: LoadLibraryA (decoder_win32.cpp).
#pragma once

#include <string>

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

// The decoder library found by name on the platform's library search path. The library is
// loaded at the first call and stays loaded for the life of the process (never unloaded).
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

}  // namespace bx
