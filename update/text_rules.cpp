// The text rules of the update, on 8-bit text with positions from 1.
#include "update/text_rules.h"

#include "platform/ascii.h"

namespace bx {

// Positions are counted from 1, which leaves 0 free to mean not found. The cutting rules find a
// delimiter with Search and pass its position to Take, which handles the ranges. The filter and
// the name check both build on SettingsFileNameFor, so they agree on the name.
std::size_t Search(std::string_view text, std::string_view needle) {
    const std::size_t at = text.find(needle);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string Take(std::string_view text, long long start, long long length) {
    if (length < 0) {
        throw TextFault("take with a negative length");
    }
    // Clamped before the cast, since a negative value would wrap to a huge offset.
    const auto from = static_cast<std::size_t>(start < 1 ? 0 : start - 1);
    if (from >= text.size()) {
        return {};
    }
    return std::string(text.substr(from, static_cast<std::size_t>(length)));
}

std::string CutAtNul(std::string_view text) {
    // The explicit length 1 matters: a plain "\0" literal would give an empty needle, found at
    // position 1 in any text.
    const auto p = static_cast<long long>(Search(text, std::string_view("\0", 1)));
    if (p == 0) {
        throw TextFault("the text holds no NUL");
    }
    return Take(text, 1, p - 1);
}

std::string DriverTypeOf(std::string_view option_text) {
    const auto c = static_cast<long long>(Search(option_text, ","));
    if (c == 0) {
        throw TextFault("the option text holds no comma, so it names no driver type");
    }
    return Take(option_text, 1, c - 1);
}

std::string VersionTagOf(std::string_view option_text) {
    const auto v = static_cast<long long>(Search(option_text, "ver="));
    // For "A,ver=1.2" v is 3, so three bytes are taken from position 7, giving "1.2".
    return Take(option_text, v + 4, 3);
}

std::string SettingsFileNameFor(std::string_view driver_type) {
    std::string name = "Drv";
    name += driver_type;
    name += ".ini";
    return name;
}

std::string FilterFor(std::string_view driver_type) {
    const std::string name = SettingsFileNameFor(driver_type);
    return "Brelvix Settings (" + name + ")|" + name + "|";
}

std::size_t FilterBreakingPosition(std::string_view driver_type) {
    constexpr std::string_view kBreakers = "|;*?/\\:<>\"";
    for (std::size_t i = 0; i < driver_type.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        const auto byte = static_cast<unsigned char>(driver_type[i]);
        if (byte < 0x20 || kBreakers.find(driver_type[i]) != std::string_view::npos) {
            return i + 1;
        }
    }
    return 0;
}

bool IsSettingsFileNameFor(std::string_view file_name, std::string_view driver_type) {
    const std::size_t slash = file_name.find_last_of("/\\");
    const std::string_view last =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    return EqualsIgnoringAsciiCase(last, SettingsFileNameFor(driver_type));
}

}  // namespace bx
