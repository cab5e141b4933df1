// The rules by which the update takes texts out of the text buffer and reads an option text.
// Pure functions on 8-bit text: one char is one byte, positions count from 1.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bx {

// Raised by Take for a negative length (and so by CutAtNul and DriverTypeOf when they find no NUL,
// no comma); the update turns it into its failure outcome, with what() as the reason.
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

// The bytes before the first NUL. Throws TextFault ("... holds no NUL") when `text` holds none.
std::string CutAtNul(std::string_view text);

// The bytes before the first ','. Throws TextFault ("the option text holds no comma ...") when
// there is no ','.
std::string DriverTypeOf(std::string_view option_text);

// The (at most) 3 bytes behind the first "ver="; without "ver=", bytes 4 to 6 of the text.
std::string VersionTagOf(std::string_view option_text);

// "Drv<type>.ini": the one settings file name that the dialog offers for a driver type.
std::string SettingsFileNameFor(std::string_view driver_type);

// "Brelvix Settings (Drv<type>.ini)|Drv<type>.ini|": one description and one pattern, as long as
// FilterBreakingPosition(driver_type) is 0.
std::string FilterFor(std::string_view driver_type);

// Position (from 1) of the first byte of `driver_type` that the filter cannot carry as an ordinary
// character of the one file name "Drv<type>.ini"; 0 when there is none. These are '|' (it would
// end the pattern and start another entry), ';' (a second pattern), '*' and '?' (wildcards that
// take in other drivers' files), '/', '\' and ':' (another folder or drive), '<', '>' and '"'
// (wildcards of Windows' name matching, never part of a file name) and bytes below 0x20. Bytes from
// 0x80 up are ordinary characters.
std::size_t FilterBreakingPosition(std::string_view driver_type);

// True when the last component of `file_name` (behind its last '/' or '\') is
// SettingsFileNameFor(driver_type) without regard to ASCII case, as the dialog's pattern matches.
bool IsSettingsFileNameFor(std::string_view file_name, std::string_view driver_type);

}  // namespace bx
