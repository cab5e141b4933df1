// The decoder library's one entry, Varnok(code, text): a valid option code becomes its option text.
// Needs varnok_code; C linkage, stdcall on Windows with the plain export name from varnok.def.
#include <cstring>

#include "varnok/varnok_code.h"

#ifdef _WIN32
#define VARNOK_ENTRY extern "C" void __stdcall
#else
#define VARNOK_ENTRY extern "C" __attribute__((visibility("default"))) void
#endif

// `code`: the option code and a NUL; a valid code is written back normalised, never longer.
// `text`: room for 256 bytes and a NUL; receives the option text and a NUL, or a NUL alone in
// its first place when the code is refused (the code then stays as it came).
VARNOK_ENTRY Varnok(char* code, char* text) {
    if (text == nullptr) {
        return;
    }
    char normalised[varnok::kMaxCodeLength + 1];
    char decoded[varnok::kMaxTextLength + 1];
    if (code == nullptr || !varnok::Decode(code, normalised, decoded)) {
        text[0] = '\0';
        return;
    }
    std::memcpy(code, normalised, std::strlen(normalised) + 1);
    std::memcpy(text, decoded, std::strlen(decoded) + 1);
}
