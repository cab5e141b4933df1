// Windows-1252 to QString through the code page table of text_1252.h. Needs Qt6 Core.
#include "window/text_1252_qt.h"

#include <QString>

#include "platform/text_1252.h"

namespace bx {

QString QtText(std::string_view bytes) {
    const std::u16string text = Windows1252ToUtf16(bytes);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace bx
