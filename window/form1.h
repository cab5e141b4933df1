// Form1, the program's only window, declared as data: one table that each toolkit's renderer
// (form1_qt.cpp, form1_win32.cpp) turns into widgets; the labels' captions are the update's
// (update/captions.h). No toolkit header here.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "update/captions.h"

namespace bx {

enum class ControlKind { kPushButton, kLabel };
enum class Alignment { kLeft, kCenter };

// Place and size in twips (1/1440 inch; 15 twips a pixel at 96 DPI).
struct TwipsRect {
    int left;
    int top;
    int width;
    int height;
};

struct FontSpec {
    std::string_view family;
    int points;
    int weight;  // 400 normal, 700 bold
};

struct ControlSpec {
    std::string_view name;
    ControlKind kind;
    std::string_view caption;  // 8-bit Windows-1252 bytes
    TwipsRect rect;
    FontSpec font;
    Alignment alignment;
    bool auto_size;  // grows or shrinks to its caption
    bool word_wrap;  // the caption may take more than one line
    bool visible;    // at start
    bool default_button;
    bool cancel_button;
    bool takes_focus;
};

struct FormSpec {
    std::string_view name;
    std::string_view caption;  // 8-bit Windows-1252 bytes
    int client_width_twips;
    int client_height_twips;
    int icon_size_px;  // square
    int icon_colours;
    bool default_placement;  // the platform chooses where the window opens
};

inline constexpr int kTwipsPerPixel = 15;  // at 96 DPI

// The font of the buttons as the platform draws them by default.
inline constexpr FontSpec kSystemFont{"", 0, 400};
inline constexpr FontSpec kLabelFont{"MS Sans Serif", 12, 700};

inline constexpr FormSpec kForm1{
    .name = "Form1",
    .caption = "Brelvix Option Update",
    .client_width_twips = 5715,
    .client_height_twips = 2835,
    .icon_size_px = 32,
    .icon_colours = 16,
    .default_placement = true,
};

// One entry a control, as the window's table lists them.
// clang-format off
inline constexpr std::array<ControlSpec, 3> kForm1Controls{{
    {.name = "cmdOK", .kind = ControlKind::kPushButton, .caption = "OK",
     .rect = {2100, 1920, 1515, 555}, .font = kSystemFont, .alignment = Alignment::kCenter,
     .auto_size = false, .word_wrap = false, .visible = true,
     .default_button = true, .cancel_button = true, .takes_focus = true},
    {.name = "labErr", .kind = ControlKind::kLabel,
     .caption = kFailedCaption,
     .rect = {1140, 780, 3330, 840}, .font = kLabelFont, .alignment = Alignment::kCenter,
     .auto_size = false, .word_wrap = true, .visible = false,
     .default_button = false, .cancel_button = false, .takes_focus = false},
    {.name = "labOK", .kind = ControlKind::kLabel, .caption = kCompletedCaption,
     .rect = {1260, 540, 3165, 300}, .font = kLabelFont, .alignment = Alignment::kLeft,
     .auto_size = true, .word_wrap = false, .visible = false,
     .default_button = false, .cancel_button = false, .takes_focus = false},
}};
// clang-format on

// The position of the control `name` in kForm1Controls. Meant for constant expressions, where a
// name that the table does not hold stops the build; at run time it throws std::out_of_range.
constexpr std::size_t IndexOfControl(std::string_view name) {
    for (std::size_t i = 0; i < kForm1Controls.size(); ++i) {
        if (kForm1Controls[i].name == name) {
            return i;
        }
    }
    throw std::out_of_range("no such control in Form1");
}

inline constexpr std::size_t kCmdOkIndex = IndexOfControl("cmdOK");
inline constexpr std::size_t kLabOkIndex = IndexOfControl("labOK");
inline constexpr std::size_t kLabErrIndex = IndexOfControl("labErr");

// Twips to pixels at `dpi` dots per inch, rounded to the nearest pixel.
constexpr int TwipsToPixels(int twips, int dpi = 96) { return (twips * dpi + 720) / 1440; }

}  // namespace bx
