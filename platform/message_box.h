// The platform's message box: a text, one OK button, no icon, modal, with no owner window.
// Linux: QMessageBox (window/message_box_qt.cpp); Windows: MessageBoxA
// (window/message_box_win32.cpp).
#pragma once

#include <string_view>

namespace bx {

class MsgBox {
  public:
    virtual ~MsgBox() = default;
    // Returns when the user has pressed OK.
    virtual void Show(std::string_view text, std::string_view caption) = 0;
};

}  // namespace bx
