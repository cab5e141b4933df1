// The window's table against the window as it is meant to be: captions byte for byte, places and
// sizes in twips and in pixels, fonts and flags. Needs GoogleTest and window/form1.h only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "window/form1.h"

namespace {

struct Expected {
    std::string_view name;
    bx::ControlKind kind;
    std::string_view caption;
    bx::TwipsRect twips;
    bx::TwipsRect pixels;  // at 96 DPI
    bool label_font;
    bx::Alignment alignment;
    bool auto_size;
    bool word_wrap;
    bool default_and_cancel_with_focus;  // cmdOK alone; every label is hidden at start
};

// One row a control.
// clang-format off
constexpr Expected kExpected[] = {
    {"cmdOK", bx::ControlKind::kPushButton, "OK",
     {2100, 1920, 1515, 555}, {140, 128, 101, 37}, false, bx::Alignment::kCenter, false, false,
     true},
    {"labErr", bx::ControlKind::kLabel, "Update nicht m\xF6glich - Update failed",
     {1140, 780, 3330, 840}, {76, 52, 222, 56}, true, bx::Alignment::kCenter, false, true,
     false},
    {"labOK", bx::ControlKind::kLabel, "Option Update completed!",
     {1260, 540, 3165, 300}, {84, 36, 211, 20}, true, bx::Alignment::kLeft, true, false,
     false},
};
// clang-format on

const bx::ControlSpec* Find(std::string_view name) {
    const auto it = std::find_if(bx::kForm1Controls.begin(), bx::kForm1Controls.end(),
                                 [name](const bx::ControlSpec& c) { return c.name == name; });
    return it == bx::kForm1Controls.end() ? nullptr : &*it;
}

void ExpectRect(const bx::TwipsRect& actual, const bx::TwipsRect& expected) {
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
}

TEST(Form1Table, WindowCaptionSizeIconAndPlacement) {
    EXPECT_EQ(bx::kForm1.name, "Form1");
    EXPECT_EQ(bx::kForm1.caption, "Brelvix Option Update");
    EXPECT_EQ(bx::kForm1.client_width_twips, 5715);
    EXPECT_EQ(bx::kForm1.client_height_twips, 2835);
    EXPECT_EQ(bx::TwipsToPixels(bx::kForm1.client_width_twips), 381);
    EXPECT_EQ(bx::TwipsToPixels(bx::kForm1.client_height_twips), 189);
    EXPECT_EQ(bx::kForm1.icon_size_px, 32);
    EXPECT_EQ(bx::kForm1.icon_colours, 16);
    EXPECT_TRUE(bx::kForm1.default_placement);
}

TEST(Form1Table, EachControlAsDeclared) {
    ASSERT_EQ(bx::kForm1Controls.size(), std::size(kExpected));
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.name);
        const bx::ControlSpec* c = Find(e.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, e.kind);
        // Byte for byte: the failure caption's "ö" is the one Windows-1252 byte F6.
        EXPECT_EQ(c->caption, e.caption);
        ExpectRect(c->rect, e.twips);
        ExpectRect({bx::TwipsToPixels(c->rect.left), bx::TwipsToPixels(c->rect.top),
                    bx::TwipsToPixels(c->rect.width), bx::TwipsToPixels(c->rect.height)},
                   e.pixels);
        if (e.label_font) {
            EXPECT_EQ(c->font.family, "MS Sans Serif");
            EXPECT_EQ(c->font.points, 12);
            EXPECT_EQ(c->font.weight, 700);
        }
        EXPECT_EQ(c->alignment, e.alignment);
        EXPECT_EQ(c->auto_size, e.auto_size);
        EXPECT_EQ(c->word_wrap, e.word_wrap);
        const bool button = e.default_and_cancel_with_focus;
        EXPECT_EQ(c->visible, button);
        EXPECT_EQ(c->default_button, button);
        EXPECT_EQ(c->cancel_button, button);
        EXPECT_EQ(c->takes_focus, button);
    }
}

}  // namespace
