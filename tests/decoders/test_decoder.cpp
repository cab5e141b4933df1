// Decoders with known behaviour, for driving the update through a real library load.
// Built once per behaviour (DECODER_KIND); plain C++, C linkage, stdcall on 32-bit Windows.
#include <cstddef>
#include <cstring>

#ifdef _WIN32
#define DECODER_API extern "C" __declspec(dllexport) void __stdcall
#else
#define DECODER_API extern "C" __attribute__((visibility("default"))) void
#endif

#define KIND_ECHO 1
#define KIND_EMPTY 2
#define KIND_NO_NUL 3
#define KIND_TYPE_CHANGES 4
#define KIND_VERSION_CHANGES 5
#define KIND_REWRITES_CODE 6
#define KIND_NO_ENTRY 7

namespace {

constexpr std::size_t kTextPlaces = 256;
[[maybe_unused]] int calls = 0;

// The option text is the code itself, at most 255 bytes and a NUL.
[[maybe_unused]] void Echo(const char* code, char* text) {
    std::size_t n = std::strlen(code);
    if (n > kTextPlaces - 1) {
        n = kTextPlaces - 1;
    }
    std::memcpy(text, code, n);
    text[n] = '\0';
}

}  // namespace

#if DECODER_KIND == KIND_NO_ENTRY
DECODER_API NotVarnok(char* code, char* text) { Echo(code, text); }
#else
DECODER_API Varnok(char* code, char* text) {
    ++calls;
#if DECODER_KIND == KIND_ECHO
    Echo(code, text);
#elif DECODER_KIND == KIND_EMPTY
    (void)code;
    text[0] = '\0';
#elif DECODER_KIND == KIND_NO_NUL
    (void)code;
    std::memset(text, 'A', kTextPlaces);
#elif DECODER_KIND == KIND_TYPE_CHANGES
    if (calls == 1) {
        Echo(code, text);
    } else {
        text[0] = 'X';
        Echo(code, text + 1);
        text[kTextPlaces - 1] = '\0';
    }
#elif DECODER_KIND == KIND_VERSION_CHANGES
    Echo(code, text);
    if (calls > 1) {
        if (char* ver = std::strstr(text, "ver=")) {
            const bool was_999 = std::strncmp(ver + 4, "999", 3) == 0;
            for (int i = 4; i < 7 && ver[i] != '\0'; ++i) {
                ver[i] = was_999 ? '0' : '9';
            }
        }
    }
#elif DECODER_KIND == KIND_REWRITES_CODE
    Echo(code, text);
    for (char* c = code; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
#else
#error "unknown DECODER_KIND"
#endif
}
#endif
