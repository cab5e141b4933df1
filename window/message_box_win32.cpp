// The message box on MessageBoxA: the text, the caption, MB_OK, no icon, no owner.
// Needs <windows.h> (user32).
#include "window/message_box_win32.h"

#include <windows.h>

#include <string>

namespace bx {

void Win32MsgBox::Show(std::string_view text, std::string_view caption) {
    const std::string text_z(text);
    const std::string caption_z(caption);
    ::MessageBoxA(nullptr, text_z.c_str(), caption_z.c_str(), MB_OK);
}

}  // namespace bx
