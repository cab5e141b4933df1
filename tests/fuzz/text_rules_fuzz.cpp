// The text rules on any bytes: each gives what its header states, and only the stated faults.
//
// Input: byte 0 and byte 1 the start and the length of a Take (signed, -128 to 127); the rest
// is the text every rule is run on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "update/text_rules.h"

namespace {

using bx::fuzz::Require;

template <typename Rule>
bool Faults(Rule rule) {
    try {
        rule();
    } catch (const bx::TextFault&) {
        return true;
    }
    return false;
}

std::size_t Count(std::string_view text, char c) {
    std::size_t n = 0;
    for (const char t : text) {
        n += t == c ? 1 : 0;
    }
    return n;
}

void CheckTake(std::string_view text, long long start, long long length) {
    if (length < 0) {
        Require(Faults([&] { (void)bx::Take(text, start, length); }), "Take of a negative length");
        return;
    }
    const std::string taken = bx::Take(text, start, length);
    const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start - 1);
    const std::string_view expected = from >= text.size()
                                          ? std::string_view()
                                          : text.substr(from, static_cast<std::size_t>(length));
    Require(taken == expected, "Take", taken);
}

void CheckCutAtNul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
        Require(Faults([&] { (void)bx::CutAtNul(text); }), "CutAtNul of a text without a NUL");
        return;
    }
    Require(bx::CutAtNul(text) == text.substr(0, nul), "CutAtNul");
}

void CheckDriverTypeOf(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        Require(Faults([&] { (void)bx::DriverTypeOf(text); }),
                "DriverTypeOf of a text without a comma");
        return;
    }
    Require(bx::DriverTypeOf(text) == text.substr(0, comma), "DriverTypeOf");
}

void CheckVersionTagOf(std::string_view text) {
    const std::string tag = bx::VersionTagOf(text);
    Require(tag.size() <= 3, "a version tag longer than 3", tag);
    const std::size_t ver = text.find("ver=");
    const std::size_t from = ver == std::string_view::npos ? 3 : ver + 4;
    const std::string_view expected =
        from >= text.size() ? std::string_view() : text.substr(from, 3);
    Require(tag == expected, "VersionTagOf", tag);
}

// A driver type of printable ASCII with none of the characters that mean something in a file
// pattern or a path.
bool IsPlainType(std::string_view driver_type) {
    for (const char c : driver_type) {
        if (c < 0x20 || c > 0x7e || std::string_view("|*?/\\").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void CheckFilterFor(std::string_view driver_type) {
    const std::string filter = bx::FilterFor(driver_type);
    Require(!filter.empty() && filter.back() == '|', "a filter not closed by '|'", filter);
    if (driver_type.find('|') == std::string_view::npos) {
        // One description and one pattern, each closed by '|'.
        Require(Count(filter, '|') == 2, "not one description and one pattern", filter);
    }
    if (IsPlainType(driver_type)) {
        const std::string pattern = "Drv" + std::string(driver_type) + ".ini";
        Require(filter == "Brelvix Settings (" + pattern + ")|" + pattern + "|", "FilterFor",
                filter);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bx::fuzz::Input input(data, size);
    const auto start = static_cast<std::int8_t>(input.Byte());
    const auto length = static_cast<std::int8_t>(input.Byte());
    const std::string text = input.Rest();

    CheckTake(text, start, length);
    CheckCutAtNul(text);
    CheckDriverTypeOf(text);
    CheckVersionTagOf(text);
    CheckFilterFor(text);
    // As the update uses them: the driver type and version tag of the text before its NUL.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        const std::string option_text = bx::CutAtNul(text);
        if (option_text.find(',') != std::string::npos) {
            CheckFilterFor(bx::DriverTypeOf(option_text));
        }
        CheckVersionTagOf(option_text);
    }
    return 0;
}
