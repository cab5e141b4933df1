// The Win32 renderer of Form1: a fixed-size top-level window, static labels and one push button,
// placed in pixels from the table's twips; the failure label's reason as a tooltip and an
// accessible description. Needs user32 and gdi32; comctl32 and ole32 are loaded when the window is
// made (system_library_win32.h).
#include "window/form1_win32.h"

#include <commctrl.h>
// The annotation service's GUIDs are defined here, where they are used.
#include <initguid.h>
#include <oleacc.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "window/system_library_win32.h"

namespace bx {
namespace {

constexpr char kWindowClass[] = "BxUpdateForm1";
constexpr WORD kIconId = 1;
constexpr int kLabOkId = 1001;
constexpr int kLabErrId = 1002;

// Each control's id, by its place in the table. A control that the table gains without an id here
// stops the build.
constexpr std::array<int, kForm1Controls.size()> kControlIds = [] {
    std::array<int, kForm1Controls.size()> ids{};
    ids[kCmdOkIndex] = IDOK;  // so that the dialog keys press it
    ids[kLabOkIndex] = kLabOkId;
    ids[kLabErrIndex] = kLabErrId;
    return ids;
}();
static_assert(std::find(kControlIds.begin(), kControlIds.end(), 0) == kControlIds.end(),
              "every control of Form1 has an id");
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = 0;
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED, Windows 8.1 on

// Routines of newer Windows, looked up at run time so that the program still starts without them.
template <typename Fn>
Fn User32Routine(const char* name) {
    HMODULE user32 = ::GetModuleHandleA("user32.dll");
    if (user32 == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name)));
}

int SystemDpi() {
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

int WindowDpi(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get_dpi_for_window = User32Routine<GetDpiForWindowFn>("GetDpiForWindow");
    if (get_dpi_for_window != nullptr && window != nullptr) {
        const UINT dpi = get_dpi_for_window(window);
        if (dpi > 0) {
            return static_cast<int>(dpi);
        }
    }
    return SystemDpi();
}

// The outer size of a window whose client area is `width` × `height` pixels at `dpi`.
SIZE WindowSizeForClient(int width, int height, int dpi) {
    RECT rect{0, 0, width, height};
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi = User32Routine<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    if (adjust_for_dpi != nullptr) {
        adjust_for_dpi(&rect, kWindowStyle, FALSE, kWindowExStyle, static_cast<UINT>(dpi));
    } else {
        ::AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
}

HFONT MakeFont(const FontSpec& entry, int dpi) {
    if (entry.family.empty()) {
        // The platform's own font for controls: the message font, scaled to this DPI.
        NONCLIENTMETRICSA metrics{};
        metrics.cbSize = sizeof(metrics);
        if (!::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
            return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
        }
        metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, dpi, SystemDpi());
        return ::CreateFontIndirectA(&metrics.lfMessageFont);
    }
    LOGFONTA font{};
    font.lfHeight = -::MulDiv(entry.points, dpi, 72);
    font.lfWeight = entry.weight;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
    const std::string family(entry.family);
    lstrcpynA(font.lfFaceName, family.c_str(), LF_FACESIZE);
    return ::CreateFontIndirectA(&font);
}

// The pixel size of a one-line caption in `font`.
SIZE CaptionSize(HWND control, HFONT font, std::string_view caption) {
    HDC dc = ::GetDC(control);
    HGDIOBJ old_font = ::SelectObject(dc, font);
    SIZE size{0, 0};
    ::GetTextExtentPoint32A(dc, caption.data(), static_cast<int>(caption.size()), &size);
    TEXTMETRICA metrics{};
    ::GetTextMetricsA(dc, &metrics);
    size.cy = metrics.tmHeight;
    ::SelectObject(dc, old_font);
    ::ReleaseDC(control, dc);
    return size;
}

void DeleteFont(HFONT font) {
    if (font != nullptr && font != static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT))) {
        ::DeleteObject(font);
    }
}

void RegisterFormClass(HINSTANCE instance, WNDPROC window_proc) {
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hIcon = static_cast<HICON>(
        ::LoadImageA(instance, MAKEINTRESOURCEA(kIconId), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    window_class.hIconSm = static_cast<HICON>(
        ::LoadImageA(instance, MAKEINTRESOURCEA(kIconId), IMAGE_ICON,
                     ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    window_class.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = kWindowClass;
    if (::RegisterClassExA(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw std::runtime_error("cannot register the window class");
    }
}

// The reason as UTF-16, for the accessibility interfaces.
std::wstring Wide(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wide_length);
    return wide;
}

}  // namespace

void Win32Label::MakeVisible() { ::ShowWindow(hwnd, SW_SHOWNA); }

void Form1::Create(HINSTANCE instance) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    SystemRoutineAs<decltype(&::InitCommonControlsEx)>("comctl32.dll",
                                                       "InitCommonControlsEx")(&controls);
    RegisterFormClass(instance, &Form1::WindowProc);

    const std::string caption(kForm1.caption);
    const int dpi = SystemDpi();
    const SIZE size = WindowSizeForClient(TwipsToPixels(kForm1.client_width_twips, dpi),
                                          TwipsToPixels(kForm1.client_height_twips, dpi), dpi);
    window_ = ::CreateWindowExA(kWindowExStyle, kWindowClass, caption.c_str(), kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                                instance, this);
    if (window_ == nullptr) {
        throw std::runtime_error("cannot create the window");
    }
    // The window's own icons, big and small, as the task switcher and the title bar ask for them.
    ::SendMessageA(window_, WM_SETICON, ICON_BIG,
                   static_cast<LPARAM>(::GetClassLongPtrA(window_, GCLP_HICON)));
    ::SendMessageA(window_, WM_SETICON, ICON_SMALL,
                   static_cast<LPARAM>(::GetClassLongPtrA(window_, GCLP_HICONSM)));
    try {
        CreateControls(instance);
    } catch (...) {
        // What was made is placed all the same, so that the failure label can be shown.
        Layout(WindowDpi(window_));
        throw;
    }
    Layout(WindowDpi(window_));
}

Form1::~Form1() {
    if (window_ != nullptr) {
        ::DestroyWindow(window_);
    }
    ClearReason();
    if (annotations_ != nullptr) {
        annotations_->Release();
    }
    if (com_initialized_) {
        if (auto uninitialize = SystemRoutineIfThereAs<decltype(&::CoUninitialize)>(
                "ole32.dll", "CoUninitialize")) {
            uninitialize();
        }
    }
    DeleteFont(label_font_);
    DeleteFont(button_font_);
}

void Form1::ShowReason(const std::string& reason) {
    HWND label = labErr.hwnd;
    if (window_ == nullptr || label == nullptr) {
        return;
    }
    if (tooltip_ == nullptr) {
        tooltip_ =
            ::CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr,
                              WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, nullptr, nullptr);
    }
    if (tooltip_ != nullptr) {
        // Long reasons wrap at about the window's width.
        ::SendMessageA(tooltip_, TTM_SETMAXTIPWIDTH, 0,
                       TwipsToPixels(kForm1.client_width_twips, WindowDpi(window_)));
        TTTOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V2_SIZE;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window_;
        tool.uId = reinterpret_cast<UINT_PTR>(label);
        std::string text = reason;
        tool.lpszText = text.data();
        // The tooltip keeps a copy of the text.
        const UINT message = ::SendMessageA(tooltip_, TTM_GETTOOLCOUNT, 0, 0) == 0
                                 ? TTM_ADDTOOLA
                                 : TTM_UPDATETIPTEXTA;
        ::SendMessageA(tooltip_, message, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // The accessible description, through the system's annotation service.
    // Without COM the label keeps its tooltip alone.
    const auto initialize =
        SystemRoutineIfThereAs<decltype(&::CoInitializeEx)>("ole32.dll", "CoInitializeEx");
    const auto create =
        SystemRoutineIfThereAs<decltype(&::CoCreateInstance)>("ole32.dll", "CoCreateInstance");
    if (annotations_ == nullptr && initialize != nullptr && create != nullptr) {
        const HRESULT init = initialize(nullptr, COINIT_APARTMENTTHREADED);
        com_initialized_ = SUCCEEDED(init);
        void* service = nullptr;
        if (SUCCEEDED(create(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IAccPropServices, &service))) {
            annotations_ = static_cast<IAccPropServices*>(service);
        }
    }
    if (annotations_ != nullptr) {
        const std::wstring description = Wide(reason);
        annotations_->SetHwndPropStr(label, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                     PROPID_ACC_DESCRIPTION, description.c_str());
    }
}

void Form1::ClearReason() {
    if (annotations_ != nullptr && labErr.hwnd != nullptr) {
        MSAAPROPID description = PROPID_ACC_DESCRIPTION;
        annotations_->ClearHwndProps(labErr.hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                     &description, 1);
    }
}

void Form1::CreateControls(HINSTANCE instance) {
    // In the table's order; only the button takes the focus and stands in the tab order.
    for (std::size_t i = 0; i < kForm1Controls.size(); ++i) {
        const ControlSpec& entry = kForm1Controls[i];
        const std::string caption(entry.caption);
        DWORD style = WS_CHILD | (entry.visible ? WS_VISIBLE : 0);
        if (i == kLabErrIndex) {
            style |= SS_NOTIFY;  // mouse messages, for the tooltip of the reason
        }
        const char* control_class = "STATIC";
        if (entry.kind == ControlKind::kPushButton) {
            control_class = "BUTTON";
            style |= (entry.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) |
                     (entry.takes_focus ? WS_TABSTOP : 0);
        } else if (entry.alignment == Alignment::kCenter) {
            style |= SS_CENTER;  // centred lines, word-wrapped
        } else {
            style |= entry.word_wrap ? SS_LEFT : SS_LEFTNOWORDWRAP;
        }
        HWND control = ::CreateWindowExA(
            0, control_class, caption.c_str(), style, 0, 0, 0, 0, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kControlIds[i])), instance, nullptr);
        if (control == nullptr) {
            throw std::runtime_error("cannot create the control " + std::string(entry.name));
        }
        controls_[i] = control;
        labOK.hwnd = controls_[kLabOkIndex];
        labErr.hwnd = controls_[kLabErrIndex];
    }
}

void Form1::Layout(int dpi) {
    HFONT label_font = MakeFont(kLabelFont, dpi);
    HFONT button_font = MakeFont(kSystemFont, dpi);
    for (std::size_t i = 0; i < kForm1Controls.size(); ++i) {
        const ControlSpec& entry = kForm1Controls[i];
        HWND control = controls_[i];
        if (control == nullptr) {
            continue;
        }
        HFONT font = entry.font.family.empty() ? button_font : label_font;
        ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        int width = TwipsToPixels(entry.rect.width, dpi);
        int height = TwipsToPixels(entry.rect.height, dpi);
        if (entry.auto_size) {
            const SIZE caption = CaptionSize(control, font, entry.caption);
            width = caption.cx;
            height = caption.cy;
        }
        ::SetWindowPos(control, nullptr, TwipsToPixels(entry.rect.left, dpi),
                       TwipsToPixels(entry.rect.top, dpi), width, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        ::InvalidateRect(control, nullptr, TRUE);
    }
    DeleteFont(label_font_);
    DeleteFont(button_font_);
    label_font_ = label_font;
    button_font_ = button_font;
}

void Form1::Show(int show_command) {
    ::ShowWindow(window_, show_command);
    ::UpdateWindow(window_);
    ::SetFocus(controls_[kCmdOkIndex]);
}

int Form1::Run() {
    MSG message{};
    BOOL got = 0;
    while ((got = ::GetMessageA(&message, nullptr, 0, 0)) > 0) {
        if (window_ != nullptr && ::IsDialogMessageA(window_, &message)) {
            continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    // No exit code of its own once the window is gone; a loop that broke down is a failure.
    return got == 0 ? 0 : 1;
}

LRESULT CALLBACK Form1::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
        auto* form = static_cast<Form1*>(create->lpCreateParams);
        form->window_ = window;
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<Form1*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (form == nullptr) {
        return ::DefWindowProcA(window, message, wparam, lparam);
    }
    return form->Handle(message, wparam, lparam);
}

LRESULT Form1::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            // cmdOK clicked, or Enter (IDOK) or Escape (IDCANCEL) through the dialog keys: the
            // window is unloaded.
            if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
                ::DestroyWindow(window_);
                return 0;
            }
            break;
        case DM_GETDEFID:
            return MAKELRESULT(IDOK, DC_HASDEFID);
        case WM_SETFOCUS:
            if (controls_[kCmdOkIndex] != nullptr) {
                ::SetFocus(controls_[kCmdOkIndex]);
            }
            return 0;
        case kDpiChanged: {
            Layout(HIWORD(wparam));
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            // The annotation service keeps the description by the label's handle until cleared.
            ClearReason();
            ::SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
            // The controls and the tooltip go with the window.
            controls_.fill(nullptr);
            labOK.hwnd = nullptr;
            labErr.hwnd = nullptr;
            tooltip_ = nullptr;
            window_ = nullptr;
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcA(window_, message, wparam, lparam);
}

}  // namespace bx
