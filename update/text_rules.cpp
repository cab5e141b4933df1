// The text rules of the update, on 8-bit text with positions from 1.
#include "update/text_rules.h"

namespace bx {

std::size_t Search(std::string_view text, std::string_view needle) {
    const std::size_t at = text.find(needle);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string Take(std::string_view text, long long start, long long length) {
    if (length < 0) {
        throw TextFault("take with a negative length");
    }
    const auto from = static_cast<std::size_t>(start < 1 ? 0 : start - 1);
    if (from >= text.size()) {
        return {};
    }
    return std::string(text.substr(from, static_cast<std::size_t>(length)));
}

std::string CutAtNul(std::string_view text) {
    const auto p = static_cast<long long>(Search(text, std::string_view("\0", 1)));
    return Take(text, 1, p - 1);
}

std::string DriverTypeOf(std::string_view option_text) {
    const auto c = static_cast<long long>(Search(option_text, ","));
    return Take(option_text, 1, c - 1);
}

std::string VersionTagOf(std::string_view option_text) {
    const auto v = static_cast<long long>(Search(option_text, "ver="));
    return Take(option_text, v + 4, 3);
}

std::string FilterFor(std::string_view driver_type) {
    std::string filter = "Brelvix Settings (Drv";
    filter += driver_type;
    filter += ".ini)|Drv";
    filter += driver_type;
    filter += ".ini|";
    return filter;
}

}  // namespace bx
