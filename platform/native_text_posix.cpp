// Windows-1252 to UTF-8, through the code page table of text_1252.h.
#include "platform/native_text.h"

#include "platform/text_1252.h"

namespace bx {

std::string NativeText(std::string_view windows_1252) {
    std::string text;
    text.reserve(windows_1252.size());
    for (const char byte : windows_1252) {
        EncodeUtf8(Windows1252ToCodePoint(byte), text);
    }
    return text;
}

}  // namespace bx
