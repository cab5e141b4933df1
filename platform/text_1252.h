// 8-bit texts in the Windows-1252 code page (captions, messages, dialog texts, profile values) and
// Unicode, both ways. Header only; the standard library alone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bx {

// Code points of bytes 80..9F of Windows-1252; the five bytes it leaves undefined keep their C1
// code point. Every other byte is the code point of the same number (as in ISO 8859-1).
inline constexpr std::array<char16_t, 32> kWindows1252High{
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

// The code point of one Windows-1252 byte.
constexpr char16_t Windows1252ToCodePoint(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80u] : static_cast<char16_t>(b);
}

// The Windows-1252 byte of a code point; none for a character that the code page does not hold.
constexpr std::optional<char> Windows1252FromCodePoint(char32_t code_point) {
    for (unsigned i = 0; i < kWindows1252High.size(); ++i) {
        if (kWindows1252High[i] == code_point) {
            return static_cast<char>(0x80u + i);
        }
    }
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
        return static_cast<char>(code_point);
    }
    return std::nullopt;
}

// Appends `code_point` (one of the 16-bit range, as every character of 1252 is) as UTF-8.
inline void EncodeUtf8(char16_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
        return;
    }
    if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
}

inline std::u16string Windows1252ToUtf16(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        text.push_back(Windows1252ToCodePoint(c));
    }
    return text;
}

}  // namespace bx
