// Form1 on Win32: the window and its controls made from the table in form1.h, at the screen's DPI.
// Needs <windows.h> (user32, gdi32, comctl32, ole32) and the Win32 file-open dialog.
#pragma once

#include <windows.h>

#include <array>
#include <string>

#include "update/update.h"
#include "window/file_dialog_win32.h"
#include "window/form1.h"

struct IAccPropServices;  // <oleacc.h>

namespace bx {

// A label of the window as the update sees it: a static control that it may make visible.
class Win32Label final : public OutcomeLabel {
  public:
    void MakeVisible() override;
    HWND hwnd = nullptr;
};

class Form1 {
  public:
    // Nothing made yet; Create makes the window.
    Form1() = default;
    ~Form1();
    Form1(const Form1&) = delete;
    Form1& operator=(const Form1&) = delete;

    // Makes the window hidden, with both labels hidden. Throws std::runtime_error when the window
    // class, the window or a control cannot be made; what was made by then stays (see Window and
    // the labels' hwnd).
    void Create(HINSTANCE instance);

    Win32FileDialog cmDlg;
    Win32Label labOK;
    Win32Label labErr;

    // The top-level window; nullptr before Create or when it could not be made.
    HWND Window() const { return window_; }

    // Gives the failure label `reason` (8-bit text in the system's code page) as its tooltip and
    // as its accessible description. Where the system has no annotation service for the
    // description, the tooltip alone.
    void ShowReason(const std::string& reason);

    // Shows the window at the place the system chooses, with the keyboard focus on cmdOK.
    void Show(int show_command);
    // Runs the message loop with dialog-style keyboard handling (Enter and Escape press cmdOK)
    // until the window is gone. Returns 0 when it is, 1 when the loop failed first.
    int Run();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
    void CreateControls(HINSTANCE instance);
    // Places and sizes every control, and makes the fonts, for `dpi` dots per inch.
    void Layout(int dpi);
    void ClearReason();

    HWND window_ = nullptr;
    std::array<HWND, kForm1Controls.size()> controls_{};  // in the table's order
    HWND tooltip_ = nullptr;
    IAccPropServices* annotations_ = nullptr;  // holds the failure label's description
    bool com_initialized_ = false;
    HFONT label_font_ = nullptr;
    HFONT button_font_ = nullptr;
};

}  // namespace bx
