// Text from outside the program (a file's bytes, a file's name, what the decoder gave, what the
// platform said) made safe to show where a control byte would act: on a terminal, where ESC starts
// a sequence that can move the cursor, retitle the window or write the clipboard, and in a line of
// the log of runs, where a TAB or a line break would add a field or a line. Such a byte is written
// as '%' and two hex digits ("%1B" for ESC, "%0A" for LF). Plain C++, no OS header.
#pragma once

#include <string>
#include <string_view>

namespace bx {

// Which bytes are escaped.
enum class EscapeSet {
    // The control bytes: below 20 (hex) but TAB, and 7F. For what a terminal shows; other bytes,
    // those of 80 (hex) and above among them, are text in the platform's encoding.
    kControl,
    // The control bytes, TAB and '%' too: for a field of the log of runs, which TAB separates and
    // which must read back as it was.
    kLogField,
};

// Whether `byte` is written as %HH in `set`.
constexpr bool IsEscaped(unsigned char byte, EscapeSet set) {
    if (byte == '\t' || byte == '%') {
        return set == EscapeSet::kLogField;
    }
    return byte < 0x20 || byte == 0x7F;
}

// Appends `text` to `out`, each byte that `set` escapes as '%' and two upper-case hex digits.
// Throws only std::bad_alloc.
inline void AppendEscaped(std::string& out, std::string_view text,
                          EscapeSet set = EscapeSet::kControl) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t plain = 0;  // where the bytes not yet appended begin
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (IsEscaped(byte, set)) {
            out.append(text, plain, at - plain);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            plain = at + 1;
        }
    }
    out.append(text, plain, text.size() - plain);
}

// `text` with each byte that `set` escapes as %HH. Throws only std::bad_alloc.
inline std::string Escaped(std::string_view text, EscapeSet set = EscapeSet::kControl) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text, set);
    return out;
}

}  // namespace bx
