// The option code format of the reference decoder: option text to option code and back.
// Standard library only; compiled into the library, into varnok-encode and into the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok {

// One symbol per 5 bits. No I, L, O or U: reading a code aloud or off paper cannot confuse 0/O
// or 1/I/L, and a decoder takes O as 0 and I or L as 1 (varnok/README.md).
inline constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A code is at most as long as the program's profile read gives back (size 256 less the NUL).
inline constexpr std::size_t kMaxCodeLength = 255;
// Bytes of check value (CRC-32) behind the text.
inline constexpr std::size_t kCheckBytes = 4;
// The longest option text whose code fits in kMaxCodeLength symbols: 155 bytes + 4 check bytes
// make 1272 bits, 255 symbols.
inline constexpr std::size_t kMaxTextLength = kMaxCodeLength * 5 / 8 - kCheckBytes;
// Symbols between the dashes of a code grouped for reading.
inline constexpr std::size_t kGroupLength = 5;

enum class TextFault {
    kNone,
    kEmpty,    // no text: a decoder's empty result means "refused"
    kTooLong,  // more than kMaxTextLength bytes
    kNul,      // a NUL would end the text early
    kCr,       // CR or LF would break the line of the INI file the text is written to
    kLf,
};

// The first fault of an option text; `at` (when given) receives its 0-based position.
TextFault CheckText(std::string_view text, std::size_t* at = nullptr);

// A short English description of a fault, for messages.
const char* Describe(TextFault fault);

// The number of symbols in the code of a text of `text_length` bytes.
std::size_t CodeLength(std::size_t text_length);

// Writes the code of `text` and a NUL into `code` (room for kMaxCodeLength + 1) and returns its
// length. A text that CheckText faults gives 0 and leaves `code` as it was.
std::size_t Encode(std::string_view text, char* code);

// Reads the NUL-terminated `code` (any letter case, dashes and spaces between symbols ignored).
// For a valid code: writes the normalised code (upper case, no separators, never longer than the
// input) and a NUL into `normalised` (room for kMaxCodeLength + 1), the option text and a NUL
// into `text` (room for kMaxTextLength + 1), and returns true. Otherwise returns false and
// writes nothing. Reads nothing behind the code's NUL, nor more than it needs to refuse.
bool Decode(const char* code, char* normalised, char* text);

// The code with a dash after every kGroupLength symbols, for reading.
inline std::string Grouped(std::string_view code) {
    std::string grouped;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i != 0 && i % kGroupLength == 0) {
            grouped.push_back('-');
        }
        grouped.push_back(code[i]);
    }
    return grouped;
}

}  // namespace varnok
