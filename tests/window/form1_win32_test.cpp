// The Windows window as other programs see it: each control of the table by its id, the hidden
// labels, and the failure label's reason as its tooltip and accessible description. Needs
// GoogleTest, <windows.h> and a display (under Wine: an X server).
#include <windows.h>
// After <windows.h>, which they need.
#include <commctrl.h>
#include <oleacc.h>

#include <gtest/gtest.h>

#include <string>

#include "window/form1.h"
#include "window/form1_win32.h"

namespace {

std::string TextOf(HWND window) {
    char text[512] = {};
    const int n = ::GetWindowTextA(window, text, sizeof(text));
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string ClassOf(HWND window) {
    char name[256] = {};
    ::GetClassNameA(window, name, sizeof(name));
    return name;
}

struct TooltipSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK FindTooltip(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<TooltipSearch*>(param);
    if (::GetWindow(window, GW_OWNER) == search->owner && ClassOf(window) == TOOLTIPS_CLASSA) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The tooltip window that `owner` owns.
HWND TooltipOf(HWND owner) {
    TooltipSearch search{owner, nullptr};
    ::EnumThreadWindows(::GetCurrentThreadId(), FindTooltip, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string TipText(HWND tooltip, HWND owner, HWND tool) {
    char text[512] = {};
    TTTOOLINFOA info{};
    info.cbSize = TTTOOLINFOA_V2_SIZE;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = text;
    ::SendMessageA(tooltip, TTM_GETTEXTA, sizeof(text), reinterpret_cast<LPARAM>(&info));
    return text;
}

TEST(Form1Win32, EachControlOfTheTableByItsId) {
    bx::Form1 form;
    form.Create(::GetModuleHandleA(nullptr));
    ASSERT_NE(form.Window(), nullptr);
    const struct {
        std::size_t index;
        int id;
        const char* window_class;
        HWND label;  // the update's label of that control, if it is one
    } cases[] = {
        {bx::kCmdOkIndex, IDOK, "Button", nullptr},
        {bx::kLabOkIndex, 1001, "Static", form.labOK.hwnd},
        {bx::kLabErrIndex, 1002, "Static", form.labErr.hwnd},
    };
    ASSERT_EQ(std::size(cases), bx::kForm1Controls.size());
    for (const auto& c : cases) {
        const bx::ControlSpec& entry = bx::kForm1Controls[c.index];
        SCOPED_TRACE(std::string(entry.name));
        HWND control = ::GetDlgItem(form.Window(), c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(TextOf(control), entry.caption);
        EXPECT_EQ(ClassOf(control), c.window_class);
        EXPECT_EQ((::GetWindowLongA(control, GWL_STYLE) & WS_VISIBLE) != 0, entry.visible);
        if (c.label != nullptr) {
            EXPECT_EQ(c.label, control);
        }
    }
}

TEST(Form1Win32, TheFailureLabelCarriesTheReason) {
    bx::Form1 form;
    form.Create(::GetModuleHandleA(nullptr));
    ASSERT_NE(form.labErr.hwnd, nullptr);
    // A static control gets the mouse, which its tooltip needs, only with SS_NOTIFY.
    EXPECT_NE(::GetWindowLongA(form.labErr.hwnd, GWL_STYLE) & SS_NOTIFY, 0);

    form.ShowReason("no option code in a:\\CODE.INI (/media/floppy/CODE.INI)");
    form.ShowReason("Code could not be written to C:\\Programme\\Brelvix\\DrvK7.ini");
    HWND tooltip = TooltipOf(form.Window());
    ASSERT_NE(tooltip, nullptr);
    // One tool, with the last reason.
    EXPECT_EQ(::SendMessageA(tooltip, TTM_GETTOOLCOUNT, 0, 0), 1);
    EXPECT_EQ(TipText(tooltip, form.Window(), form.labErr.hwnd),
              "Code could not be written to C:\\Programme\\Brelvix\\DrvK7.ini");

    // The accessible description, where the system keeps annotations (Wine 8 does not: there
    // the tooltip alone carries the reason).
    IAccessible* accessible = nullptr;
    ASSERT_TRUE(SUCCEEDED(::AccessibleObjectFromWindow(
        form.labErr.hwnd, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
        reinterpret_cast<void**>(&accessible))));
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR description = nullptr;
    if (SUCCEEDED(accessible->get_accDescription(self, &description)) && description != nullptr) {
        EXPECT_STREQ(description,
                     L"Code could not be written to C:\\Programme\\Brelvix\\DrvK7.ini");
        ::SysFreeString(description);
    }
    accessible->Release();
}

}  // namespace
