// Windows-1252 to UTF-8, through the code page table of text_1252.h.
#include "platform/native_text.h"

#include "platform/text_1252.h"

namespace bx {

std::string NativeText(std::string_view windows_1252) {
    std::string text;
    text.reserve(windows_1252.size());
    for (const char byte : windows_1252) {
        const char16_t c = Windows1252ToCodePoint(byte);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

}  // namespace bx
