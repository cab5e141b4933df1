// The rules by which the update takes texts out of the text buffer and reads an option text.
// Pure functions on 8-bit text: one char is one byte, positions count from 1.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bx {

// Raised by Take for a negative length; the update turns it into its failure outcome.
class TextFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Position (from 1) of the first occurrence of `needle` in `text`, scanning from position 1;
// 0 when there is none. Exact byte comparison. An empty needle is found at position 1.
std::size_t Search(std::string_view text, std::string_view needle);

// `length` bytes of `text` from position `start` (from 1; 0 counts as 1), fewer when the text ends
// sooner, "" when `start` lies beyond the end. Throws TextFault when `length` is negative.
std::string Take(std::string_view text, long long start, long long length);

// The bytes before the first NUL. Throws TextFault when `text` holds no NUL.
std::string CutAtNul(std::string_view text);

// The bytes before the first ','. Throws TextFault when there is no ','.
std::string DriverTypeOf(std::string_view option_text);

// The (at most) 3 bytes behind the first "ver="; without "ver=", bytes 4 to 6 of the text.
std::string VersionTagOf(std::string_view option_text);

// "Brelvix Settings (Drv<type>.ini)|Drv<type>.ini|": one description and one pattern.
std::string FilterFor(std::string_view driver_type);

}  // namespace bx
