// The file-open dialog on GetOpenFileNameA: title, initial folder and "|"-separated filter.
// Needs <windows.h> and <commdlg.h>; comdlg32 is loaded when the dialog first opens.
#include "window/file_dialog_win32.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <commdlg.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/system_library_win32.h"

namespace bx {
namespace {

// "Text (*.ini)|*.ini|" becomes "Text (*.ini)\0*.ini\0\0": each "|" a NUL, the list closed by a
// second NUL. A last pair without its closing "|" is closed all the same.
std::vector<char> CommonDialogFilter(const std::string& filter) {
    std::vector<char> list(filter.begin(), filter.end());
    for (char& c : list) {
        if (c == '|') {
            c = '\0';
        }
    }
    if (list.empty() || list.back() != '\0') {
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}

}  // namespace

void Win32FileDialog::ShowOpen() {
    const std::vector<char> filter = CommonDialogFilter(Filter);
    // Room for any path the ANSI routines can give back; it starts empty so that the dialog opens
    // in the initial folder.
    std::array<char, 4096> file{};

    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.data();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = initial_dir.empty() ? nullptr : initial_dir.c_str();
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    // The folder must exist; the file need not (the settings file is then created).
    ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;

    // Both looked up before the dialog, so that a library that is missing fails it here.
    const auto open =
        SystemRoutineAs<decltype(&::GetOpenFileNameA)>("comdlg32.dll", "GetOpenFileNameA");
    const auto extended_error =
        SystemRoutineAs<decltype(&::CommDlgExtendedError)>("comdlg32.dll", "CommDlgExtendedError");
    if (open(&ofn)) {
        FileName = file.data();
        return;
    }
    const DWORD error = extended_error();
    if (error != 0) {
        throw std::runtime_error("the file-open dialog failed (error " + std::to_string(error) +
                                 ")");
    }
    // Cancelled: FileName stays as it was.
}

}  // namespace bx
