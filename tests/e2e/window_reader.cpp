// The window reader of the Windows end-to-end tests: run in the same Wine prefix as the program,
// it finds its windows and reports or presses what a user sees. Needs user32, version.
//
// Usage: window_reader COMMAND ARGS, where COMMAND ARGS is one of
//   window TIMEOUT_MS       the main window once visible: its class, caption, client size, focus,
//                           the client area's place on the screen, and each control's class,
//                           text, visibility, place
//   gone TIMEOUT_MS         succeeds once no main window is left
//   dialog TIMEOUT_MS       the file-open dialog: caption, read-only box, where its file type
//                           list is on the screen, and its count of entries
//   open TIMEOUT_MS NAME    types NAME into the file-open dialog and presses Open
//   cancel TIMEOUT_MS       presses Cancel in the file-open dialog
//   msgbox TIMEOUT_MS       a message box: caption, text, buttons, whether it has an icon, its
//                           place and size on the screen, and the screen's size
//   press-ok TIMEOUT_MS     presses OK in a message box
//   version FILE            the version resource of FILE, and whether it has an icon
// Output is one line per thing, fields separated by TAB; bytes outside 0x20..0x7E print as \xHH.
// Exit status 0 on success, 1 when the thing did not show within the time, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kMainCaption[] = "Brelvix Option Update";
constexpr char kDialogClass[] = "#32770";
constexpr int kFileNameCombo = 0x47C;  // cmb13, the file name box of the explorer-style dialog
constexpr int kFileNameEdit = 0x480;   // edt1, of the older style
constexpr int kFileTypeCombo = 0x470;  // cmb1
constexpr int kReadOnlyBox = 0x410;    // chx1
constexpr int kMessageText = 0xFFFF;   // the static text of a message box

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string TextOf(HWND window) {
    std::vector<char> text(1024);
    const int n = ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    return std::string(text.data(), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string ClassOf(HWND window) {
    char name[256] = {};
    ::GetClassNameA(window, name, sizeof(name));
    return name;
}

bool StyleVisible(HWND window) { return (::GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) != 0; }

// Waits, polling, for `find` to give a window; 0 when the time ran out.
template <typename Find>
HWND WaitFor(DWORD timeout_ms, Find find) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (HWND found = find()) {
            return found;
        }
        if (::GetTickCount() - start >= timeout_ms) {
            return nullptr;
        }
        ::Sleep(50);
    }
}

HWND MainWindow(bool visible_only) {
    HWND window = ::FindWindowA(nullptr, kMainCaption);
    if (window != nullptr && visible_only && !::IsWindowVisible(window)) {
        return nullptr;
    }
    return window;
}

struct DialogSearch {
    int id;
    bool want;
    HWND found;
};

BOOL CALLBACK TopDialogVisit(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<DialogSearch*>(param);
    if (ClassOf(window) != kDialogClass || !::IsWindowVisible(window)) {
        return TRUE;
    }
    if ((::GetDlgItem(window, s->id) != nullptr) == s->want) {
        s->found = window;
        return FALSE;
    }
    return TRUE;
}

// A visible dialog-class window that has (or lacks) a control with the given id.
HWND TopDialog(int with_id, bool want) {
    DialogSearch search{with_id, want, nullptr};
    ::EnumWindows(&TopDialogVisit, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FileDialog() {
    HWND d = TopDialog(kFileTypeCombo, true);
    return d != nullptr ? d : TopDialog(kFileNameEdit, true);
}

HWND MessageBoxWindow() { return TopDialog(kMessageText, true); }

void PrintControl(HWND control, HWND parent) {
    RECT rect{};
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    const LONG style = ::GetWindowLongA(control, GWL_STYLE);
    std::printf(
        "control\tid=%d\tclass=%s\ttext=%s\tvisible=%d\trect=%ld,%ld,%ld,%ld"
        "\tstyle=%08lx\ttabstop=%d\n",
        ::GetDlgCtrlID(control), ClassOf(control).c_str(), Escaped(TextOf(control)).c_str(),
        StyleVisible(control) ? 1 : 0, rect.left, rect.top, rect.right - rect.left,
        rect.bottom - rect.top, static_cast<unsigned long>(style),
        (style & WS_TABSTOP) != 0 ? 1 : 0);
}

int Window(DWORD timeout) {
    HWND window = WaitFor(timeout, [] { return MainWindow(true); });
    if (window == nullptr) {
        std::printf("window\tnone\n");
        return 1;
    }
    ::Sleep(200);  // let the first paint and the focus settle
    RECT client{};
    ::GetClientRect(window, &client);
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    HWND focus = nullptr;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof(gui);
    if (::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui)) {
        focus = gui.hwndFocus;
    }
    std::printf("window\tclass=%s\ttext=%s\tvisible=%d\tclient=%ldx%ld\tfocus=%d\torigin=%ld,%ld\n",
                ClassOf(window).c_str(), Escaped(TextOf(window)).c_str(),
                ::IsWindowVisible(window) ? 1 : 0, client.right, client.bottom,
                focus != nullptr ? ::GetDlgCtrlID(focus) : 0, origin.x, origin.y);
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        PrintControl(child, window);
    }
    return 0;
}

int Gone(DWORD timeout) {
    const DWORD start = ::GetTickCount();
    while (MainWindow(false) != nullptr) {
        if (::GetTickCount() - start >= timeout) {
            std::printf("gone\tno\n");
            return 1;
        }
        ::Sleep(50);
    }
    std::printf("gone\tyes\n");
    return 0;
}

HWND DialogItem(HWND dialog, int id) { return ::GetDlgItem(dialog, id); }

// A control's place on the screen: the file-open dialog's drop-down list draws its entries
// themselves and give no text to another process, so the tests read them from a screenshot.
std::string ScreenRect(HWND control) {
    RECT rect{};
    ::GetWindowRect(control, &rect);
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
           std::to_string(rect.right - rect.left) + "," + std::to_string(rect.bottom - rect.top);
}

int Dialog(DWORD timeout) {
    HWND dialog = WaitFor(timeout, FileDialog);
    if (dialog == nullptr) {
        std::printf("dialog\tnone\n");
        return 1;
    }
    ::Sleep(300);  // the folder list fills after the dialog shows
    HWND read_only = DialogItem(dialog, kReadOnlyBox);
    // How many entries the filter made in the file type list (their texts are the dialog's own
    // data, which no message carries to another process).
    HWND types = DialogItem(dialog, kFileTypeCombo);
    const LRESULT type_count = types != nullptr ? ::SendMessageA(types, CB_GETCOUNT, 0, 0) : 0;
    std::printf("dialog\tcaption=%s\treadonly_box=%d\ttype_rect=%s\ttypes=%ld\n",
                Escaped(TextOf(dialog)).c_str(),
                read_only != nullptr && StyleVisible(read_only) ? 1 : 0, ScreenRect(types).c_str(),
                static_cast<long>(type_count));
    return 0;
}

int Open(DWORD timeout, const std::string& name) {
    HWND dialog = WaitFor(timeout, FileDialog);
    if (dialog == nullptr) {
        std::printf("dialog\tnone\n");
        return 1;
    }
    ::Sleep(300);
    HWND box = DialogItem(dialog, kFileNameCombo);
    if (box == nullptr) {
        box = DialogItem(dialog, kFileNameEdit);
    }
    ::SendMessageA(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    ::PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(DialogItem(dialog, IDOK)));
    std::printf("open\t%s\n", Escaped(name).c_str());
    return 0;
}

int PressIn(DWORD timeout, HWND (*find)(), int id, const char* what) {
    HWND dialog = WaitFor(timeout, find);
    if (dialog == nullptr) {
        std::printf("%s\tnone\n", what);
        return 1;
    }
    ::PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(DialogItem(dialog, id)));
    std::printf("pressed\t%s\t%d\n", what, id);
    return 0;
}

int MsgBox(DWORD timeout) {
    HWND box = WaitFor(timeout, MessageBoxWindow);
    if (box == nullptr) {
        std::printf("msgbox\tnone\n");
        return 1;
    }
    std::string buttons;
    bool icon = false;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        const LONG style = ::GetWindowLongA(child, GWL_STYLE);
        if (ClassOf(child) == "Button" && StyleVisible(child)) {
            if (!buttons.empty()) {
                buttons += ',';
            }
            buttons += TextOf(child);
        } else if (ClassOf(child) == "Static" && (style & SS_TYPEMASK) == SS_ICON &&
                   StyleVisible(child) && ::SendMessageA(child, STM_GETICON, 0, 0) != 0) {
            icon = true;
        }
    }
    const bool owned = ::GetWindow(box, GW_OWNER) != nullptr;
    std::printf(
        "msgbox\tcaption=%s\ttext=%s\tbuttons=%s\ticon=%d\towner=%d\trect=%s\tscreen=%d,%d\n",
        Escaped(TextOf(box)).c_str(), Escaped(TextOf(DialogItem(box, kMessageText))).c_str(),
        Escaped(buttons).c_str(), icon ? 1 : 0, owned ? 1 : 0, ScreenRect(box).c_str(),
        ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    return 0;
}

std::string VersionString(const std::vector<char>& data, const char* block, const char* name) {
    char* value = nullptr;
    UINT size = 0;
    const std::string path = std::string("\\StringFileInfo\\") + block + "\\" + name;
    if (::VerQueryValueA(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) &&
        value != nullptr) {
        return std::string(value, size > 0 ? size - 1 : 0);
    }
    return "-";
}

// Adds a resource's language to the list at `into` (a std::string), in hex, comma-separated.
BOOL CALLBACK AddLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR into) {
    auto& list = *reinterpret_cast<std::string*>(into);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%s%04x", list.empty() ? "" : ",", language);
    list += hex;
    return TRUE;
}

int Version(const char* file) {
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(file, &handle);
    if (size == 0) {
        std::printf("version\tnone\n");
        return 1;
    }
    std::vector<char> data(size);
    if (!::GetFileVersionInfoA(file, 0, size, data.data())) {
        std::printf("version\tnone\n");
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ::VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size);
    WORD* translation = nullptr;
    UINT translation_size = 0;
    ::VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &translation_size);
    if (fixed == nullptr || translation == nullptr || translation_size < 4) {
        std::printf("version\tincomplete\n");
        return 1;
    }
    HMODULE image = ::LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const bool icon =
        image != nullptr && ::FindResourceA(image, MAKEINTRESOURCEA(1), RT_GROUP_ICON) != nullptr;
    std::printf("icon\t%d\n", icon ? 1 : 0);
    char block[16];
    std::snprintf(block, sizeof(block), "%04x%04x", translation[0], translation[1]);
    std::printf("version\tfile=%d.%d.%d.%d\tproduct=%d.%d.%d.%d\ttranslation=%s\n",
                HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), block);
    for (const char* name :
         {"ProductName", "InternalName", "OriginalFilename", "FileVersion", "ProductVersion",
          "FileDescription", "CompanyName", "LegalCopyright"}) {
        std::printf("string\t%s=%s\n", name, Escaped(VersionString(data, block, name)).c_str());
    }
    // The languages that the icon, the manifest and the version resource are stored in.
    std::printf("languages");
    const std::pair<const char*, LPCSTR> types[] = {
        {"icon", RT_GROUP_ICON}, {"manifest", RT_MANIFEST}, {"version", RT_VERSION}};
    for (const auto& [name, type] : types) {
        std::string found;
        if (image != nullptr) {
            ::EnumResourceLanguagesA(image, type, MAKEINTRESOURCEA(1), AddLanguage,
                                     reinterpret_cast<LONG_PTR>(&found));
        }
        std::printf("\t%s=%s", name, found.empty() ? "-" : found.c_str());
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_reader COMMAND TIMEOUT_MS|FILE [NAME]\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "version") {
        return Version(argv[2]);
    }
    const DWORD timeout = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    if (command == "window") {
        return Window(timeout);
    }
    if (command == "gone") {
        return Gone(timeout);
    }
    if (command == "dialog") {
        return Dialog(timeout);
    }
    if (command == "open" && argc >= 4) {
        return Open(timeout, argv[3]);
    }
    if (command == "cancel") {
        return PressIn(timeout, FileDialog, IDCANCEL, "dialog");
    }
    if (command == "msgbox") {
        return MsgBox(timeout);
    }
    if (command == "press-ok") {
        return PressIn(timeout, MessageBoxWindow, IDOK, "msgbox");
    }
    std::fprintf(stderr, "window_reader: unknown command %s\n", command.c_str());
    return 2;
}
