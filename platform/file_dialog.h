// The file-open dialog component, set up and shown by the update.
// Linux: QFileDialog (window/file_dialog_qt.cpp); Windows: GetOpenFileNameA
// (window/file_dialog_win32.cpp).
#pragma once

#include <string>

namespace bx {

class FileDialog {
  public:
    virtual ~FileDialog() = default;

    std::string title;        // the dialog's title bar
    std::string initial_dir;  // a Windows path, e.g. "C:\Programme\Brelvix"
    // Pairs of description and pattern, each closed by "|": "Text (*.ini)|*.ini|".
    std::string Filter;
    // The chosen file's full name after ShowOpen; stays as it was (empty) on a cancel.
    std::string FileName;

    // Shows the dialog modally and returns when the user has chosen a file or cancelled.
    // Throws when the dialog itself fails.
    virtual void ShowOpen() = 0;
};

}  // namespace bx
