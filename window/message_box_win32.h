// The message box on MessageBoxA.
// Needs user32; no Windows header here.
#pragma once

#include "platform/message_box.h"

namespace bx {

// A system message box with no owner window, one OK button and no icon.
class Win32MsgBox final : public MsgBox {
  public:
    void Show(std::string_view text, std::string_view caption) override;
};

}  // namespace bx
