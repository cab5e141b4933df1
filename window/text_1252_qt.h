// Windows-1252 texts as Qt strings, for the Qt dialog, message box and window.
// Implemented with Qt Core (window/text_1252_qt.cpp); this header names QString without including
// Qt.
#pragma once

#include <string_view>

class QString;

namespace bx {

// The Windows-1252 bytes as Qt text (see text_1252.h for the mapping).
QString QtText(std::string_view bytes);

}  // namespace bx
