// The two outcome captions: what the window's labels say and what the command line prints on
// standard output, the one or the other as the update ends. 8-bit Windows-1252 bytes.
#pragma once

#include <string_view>

namespace bx {

inline constexpr std::string_view kCompletedCaption = "Option Update completed!";
inline constexpr std::string_view kFailedCaption = "Update nicht m\xF6glich - Update failed";

}  // namespace bx
