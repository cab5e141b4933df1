// The message box on QMessageBox.
// Needs Qt6 Widgets and a QApplication while it is shown; no Qt header here.
#pragma once

#include "platform/message_box.h"

namespace bx {

// A modal message box with no parent window, one OK button and no icon. Text and caption are
// Windows-1252 bytes and are shown as plain text.
class QtMsgBox final : public MsgBox {
  public:
    void Show(std::string_view text, std::string_view caption) override;
};

}  // namespace bx
