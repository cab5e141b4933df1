// The option code format: the text's bytes and their CRC-32, written 5 bits a symbol.
// Standard library only; no allocation, so the decoder library may call it from any caller.
#include "varnok/varnok_code.h"

#include <cstdint>
#include <cstring>

namespace varnok {
namespace {

constexpr std::size_t kMaxPayload = kMaxTextLength + kCheckBytes;
static_assert(kMaxPayload * 8 <= kMaxCodeLength * 5, "the longest text must fit in a code");
static_assert(sizeof(kAlphabet) == 33, "32 symbols and the NUL");
static_assert(kMaxTextLength == 155, "Describe and varnok/README.md give this figure");

// CRC-32 as in zip and PNG: polynomial 0x04C11DB7 reflected, start and final XOR 0xFFFFFFFF.
std::uint32_t Crc32(const unsigned char* bytes, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// The value of one typed symbol, or -1. Letter case does not matter; O is read as 0, I and L
// as 1, the symbols they are mistaken for.
int SymbolValue(char typed) {
    char c = typed;
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c == 'O') {
        return 0;
    }
    if (c == 'I' || c == 'L') {
        return 1;
    }
    for (int v = 0; v < 32; ++v) {
        if (kAlphabet[v] == c) {
            return v;
        }
    }
    return -1;
}

bool IsSeparator(char c) { return c == '-' || c == ' '; }

}  // namespace

TextFault CheckText(std::string_view text, std::size_t* at) {
    if (at != nullptr) {
        *at = 0;
    }
    if (text.empty()) {
        return TextFault::kEmpty;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        TextFault fault = TextFault::kNone;
        if (text[i] == '\0') {
            fault = TextFault::kNul;
        } else if (text[i] == '\r') {
            fault = TextFault::kCr;
        } else if (text[i] == '\n') {
            fault = TextFault::kLf;
        }
        if (fault != TextFault::kNone) {
            if (at != nullptr) {
                *at = i;
            }
            return fault;
        }
    }
    if (text.size() > kMaxTextLength) {
        if (at != nullptr) {
            *at = kMaxTextLength;
        }
        return TextFault::kTooLong;
    }
    return TextFault::kNone;
}

const char* Describe(TextFault fault) {
    switch (fault) {
        case TextFault::kNone:
            return "no fault";
        case TextFault::kEmpty:
            return "the option text is empty";
        case TextFault::kTooLong:
            return "the option text is longer than 155 bytes, its code would not fit in 255 "
                   "characters";
        case TextFault::kNul:
            return "the option text holds a NUL byte, which would end it early";
        case TextFault::kCr:
            return "the option text holds a carriage return (CR), which cannot be stored in an INI "
                   "value";
        case TextFault::kLf:
            return "the option text holds a line feed (LF), which cannot be stored in an INI value";
    }
    return "unknown fault";
}

std::size_t CodeLength(std::size_t text_length) {
    return ((text_length + kCheckBytes) * 8 + 4) / 5;
}

std::size_t Encode(std::string_view text, char* code) {
    if (CheckText(text) != TextFault::kNone) {
        return 0;
    }
    unsigned char payload[kMaxPayload];
    std::memcpy(payload, text.data(), text.size());
    const std::uint32_t crc = Crc32(payload, text.size());
    for (std::size_t i = 0; i < kCheckBytes; ++i) {
        payload[text.size() + i] = static_cast<unsigned char>(crc >> (8 * i));  // low byte first
    }
    const std::size_t payload_length = text.size() + kCheckBytes;

    // Bits in order, each byte from its highest bit; the last symbol is filled up with 0 bits.
    std::size_t length = 0;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < payload_length; ++i) {
        bits = (bits << 8) | payload[i];
        bit_count += 8;
        while (bit_count >= 5) {
            bit_count -= 5;
            code[length++] = kAlphabet[(bits >> bit_count) & 31u];
        }
    }
    if (bit_count > 0) {
        code[length++] = kAlphabet[(bits << (5 - bit_count)) & 31u];
    }
    code[length] = '\0';
    return length;
}

bool Decode(const char* code, char* normalised, char* text) {
    char symbols[kMaxCodeLength + 1];
    unsigned char payload[kMaxPayload];
    std::size_t symbol_count = 0;
    std::size_t payload_length = 0;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char* p = code; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            continue;
        }
        const int value = SymbolValue(*p);
        if (value < 0 || symbol_count == kMaxCodeLength) {
            return false;
        }
        symbols[symbol_count++] = kAlphabet[value];
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        bit_count += 5;
        if (bit_count >= 8) {
            bit_count -= 8;
            payload[payload_length++] = static_cast<unsigned char>(bits >> bit_count);
        }
    }
    // Only the filling of the last symbol may be left over: fewer than 5 bits, all 0.
    if (bit_count >= 5 || (bits & ((1u << bit_count) - 1u)) != 0) {
        return false;
    }
    if (payload_length <= kCheckBytes) {
        return false;
    }
    const std::size_t text_length = payload_length - kCheckBytes;
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < kCheckBytes; ++i) {
        stored |= static_cast<std::uint32_t>(payload[text_length + i]) << (8 * i);
    }
    if (stored != Crc32(payload, text_length)) {
        return false;
    }
    // A code made by other means than Encode may carry bytes that no option text may hold.
    const std::string_view decoded(reinterpret_cast<const char*>(payload), text_length);
    if (CheckText(decoded) != TextFault::kNone) {
        return false;
    }
    std::memcpy(normalised, symbols, symbol_count);
    normalised[symbol_count] = '\0';
    std::memcpy(text, payload, text_length);
    text[text_length] = '\0';
    return true;
}

}  // namespace varnok
