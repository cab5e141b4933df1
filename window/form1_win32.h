// Form1 on Win32: the window and its controls made from the table in form1.h, at the screen's DPI.
// Needs <windows.h> (user32, gdi32, comctl32) and the Win32 file-open dialog.
#pragma once

#include <windows.h>

#include "platform/file_dialog_win32.h"
#include "update/update.h"
#include "window/form1.h"

namespace bx {

// A label of the window as the update sees it: a static control that it may make visible.
class Win32Label final : public OutcomeLabel {
  public:
    void MakeVisible() override;
    HWND hwnd = nullptr;
};

class Form1 {
  public:
    // Creates the window hidden, with both labels hidden.
    explicit Form1(HINSTANCE instance);
    ~Form1();
    Form1(const Form1&) = delete;
    Form1& operator=(const Form1&) = delete;

    Win32FileDialog cmDlg;
    Win32Label labOK;
    Win32Label labErr;

    // Shows the window at the place the system chooses, with the keyboard focus on cmdOK.
    void Show(int show_command);
    // Runs the message loop with dialog-style keyboard handling (Enter and Escape press cmdOK)
    // until the window is gone.
    int Run();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
    void CreateControls(HINSTANCE instance);
    // Places and sizes every control, and makes the fonts, for `dpi` dots per inch.
    void Layout(int dpi);
    HWND ControlHwnd(std::string_view name) const;

    HWND window_ = nullptr;
    HWND cmdOK_ = nullptr;
    HFONT label_font_ = nullptr;
    HFONT button_font_ = nullptr;
};

}  // namespace bx
