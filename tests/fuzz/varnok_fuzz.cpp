// The reference decoder on any bytes, read once as an option code and once as an option text.
// As a code: decoding stays inside the places it is given (the library's 256 and a NUL), and a
// decoded text re-encodes to a code that decodes to it. As a text: it encodes when it may be an
// option text at all, and its code decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "varnok/varnok_code.h"

// The library's entry, as the program calls it.
extern "C" void Varnok(char* code, char* text);

namespace {

using bx::fuzz::Require;

constexpr std::size_t kTextPlaces = 256;  // and a NUL behind them

// Heap storage of exactly `size` bytes, so that AddressSanitizer sees a byte written past it.
std::unique_ptr<char[]> Places(std::size_t size, char fill) {
    auto places = std::make_unique<char[]>(size);
    std::memset(places.get(), fill, size);
    return places;
}

std::string_view UpToNul(const char* places, std::size_t size, const char* what) {
    const void* nul = std::memchr(places, '\0', size);
    Require(nul != nullptr, what);
    return {places, static_cast<std::size_t>(static_cast<const char*>(nul) - places)};
}

// `text` decodes from a code of its own, and that code is what a decode gives back as normalised.
void CheckRoundTrip(std::string_view text) {
    const auto code = Places(varnok::kMaxCodeLength + 1, '\x55');
    const std::size_t length = varnok::Encode(text, code.get());
    Require(length == varnok::CodeLength(text.size()), "a code of the wrong length");
    Require(length <= varnok::kMaxCodeLength && code[length] == '\0', "a code not ended by a NUL");
    const auto normalised = Places(varnok::kMaxCodeLength + 1, '\x55');
    const auto decoded = Places(varnok::kMaxTextLength + 1, '\x55');
    Require(varnok::Decode(code.get(), normalised.get(), decoded.get()),
            "an encoded text does not decode", text);
    Require(
        UpToNul(decoded.get(), varnok::kMaxTextLength + 1, "a decoded text without a NUL") == text,
        "a code decodes to another text", text);
    Require(std::strcmp(normalised.get(), code.get()) == 0, "an encoded code is not normalised");
}

void CheckCode(const std::string& typed) {
    // The code in storage of its own length and a NUL, as the update hands it over.
    const auto code = Places(typed.size() + 1, '\0');
    std::memcpy(code.get(), typed.data(), typed.size());
    const auto normalised = Places(varnok::kMaxCodeLength + 1, '\x55');
    const auto decoded = Places(varnok::kMaxTextLength + 1, '\x55');
    const bool valid = varnok::Decode(code.get(), normalised.get(), decoded.get());

    // The library entry: the text buffer's 256 places and a NUL, the code rewritten in place.
    const auto text = Places(kTextPlaces + 1, '\x55');
    Varnok(code.get(), text.get());
    const std::string_view library_text =
        UpToNul(text.get(), kTextPlaces + 1, "the library left no NUL in the text buffer");
    if (!valid) {
        Require(normalised[0] == '\x55' && decoded[0] == '\x55',
                "a refused code wrote its results");
        Require(library_text.empty(), "the library decoded a code that Decode refuses");
        Require(std::string_view(code.get()) == typed, "a refused code was rewritten");
        return;
    }
    const std::string_view text_decoded =
        UpToNul(decoded.get(), varnok::kMaxTextLength + 1, "a decoded text without a NUL");
    Require(varnok::CheckText(text_decoded) == varnok::TextFault::kNone,
            "a decoded text that no option text may be", text_decoded);
    Require(library_text == text_decoded, "the library and Decode differ");
    Require(std::string_view(code.get()) == normalised.get(),
            "the library did not leave the normalised code");
    CheckRoundTrip(text_decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckCode(bytes.substr(0, bytes.find('\0')));
    if (varnok::CheckText(bytes) == varnok::TextFault::kNone) {
        CheckRoundTrip(bytes);
    } else {
        const auto code = Places(varnok::kMaxCodeLength + 1, '\x55');
        Require(varnok::Encode(bytes, code.get()) == 0 && code[0] == '\x55',
                "a text that may not be an option text was encoded");
    }
    return 0;
}
