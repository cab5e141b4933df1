// The file-open dialog on the common dialog GetOpenFileNameA.
// Needs comdlg32; no Windows header here.
#pragma once

#include "platform/file_dialog.h"

namespace bx {

// Shows the system's file-open dialog with no owner window. A file that does not exist yet may be
// named (the settings file is then created by the first write); the read-only box is hidden.
// A cancel leaves FileName as it was; a failing dialog call throws std::runtime_error.
class Win32FileDialog final : public FileDialog {
  public:
    void ShowOpen() override;
};

}  // namespace bx
