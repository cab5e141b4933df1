// The file-open dialog on QFileDialog, and the translation of its "|"-separated filter.
// Needs Qt6 Widgets and a QApplication while ShowOpen runs; no Qt header here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_dialog.h"

namespace bx {

// Shows Qt's own file-open dialog, modal and with no parent window, in the folder that the
// initial directory maps to (drive_paths.h). A file that does not exist yet may be named (the
// settings file is then created by the first write). A cancel leaves FileName as it was; the
// chosen file's full name is stored in the file system's 8-bit encoding. A full path typed into its
// name box chooses that file, whatever holds the keyboard focus. It opens at a size where its
// columns and the starting folder can be read. Throws std::runtime_error when there is no
// application object to show the dialog with.
class QtFileDialog final : public FileDialog {
  public:
    void ShowOpen() override;
};

// One entry of a "|"-separated filter: the description the list of file types shows, as it
// stands, and its patterns (the Windows pattern list split at ";").
struct FilterEntry {
    std::string description;
    std::vector<std::string> patterns;
};

// "Text (*.ini)|*.ini|Any|*.*|" gives two entries. A last description without a pattern is
// dropped; a last pattern without its closing "|" is taken all the same.
std::vector<FilterEntry> ParseFilter(std::string_view filter);

// A Windows file pattern as a pattern for Qt's file dialog that matches names without regard to
// ASCII case, as Windows does: letters become a set of both cases ("ini" -> "[Ii][Nn][Ii]"),
// "*" and "?" stay wildcards, "[" and "]" match themselves, and a character that the dialog's
// pattern syntax cannot hold (blanks, parentheses, bytes above 7F) matches any one character.
std::string CaseBlindPattern(std::string_view windows_pattern);

}  // namespace bx
