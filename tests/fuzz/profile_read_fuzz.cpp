// The profile engine's read (GetPrivateProfileStringA's results) on any file's bytes in memory and
// in every call form: what it copies stays inside the buffer and is ended as its count says.
//
// Input: byte 0 the call form (bit 0: section null, bit 1: key null, bit 2: default null,
// bit 3: the file does not exist, so that it holds no bytes; bit 4: it cannot be opened); bytes 1-2
// the buffer size, little-endian, modulo 301; then section, key and default, each ended by a NUL;
// the rest is the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "profile/engine.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using bx::fuzz::Require;

// A list of names: each ended by a NUL and one more NUL behind the last, or (cut to the
// buffer) a cut last name and two NULs, with size - 2 as the count.
bool IsList(const char* buffer, std::size_t count, std::size_t size) {
    return count == 0 || buffer[count - 1] == '\0' ||
           (count == size - 2 && buffer[count + 1] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bx::fuzz::Input input(data, size);
    const std::uint8_t form = input.Byte();
    const bool no_section = (form & 1) != 0;
    const bool no_key = (form & 2) != 0;
    const bool no_default = (form & 4) != 0;
    const bool no_file = (form & 8) != 0;
    const bool unopened = (form & 16) != 0;
    const auto buffer_size = static_cast<bx::ProfileSize>(input.Word() % 301);
    const std::string section = input.CString();
    const std::string key = input.CString();
    const std::string default_value = input.CString();
    const std::string file_bytes = input.Rest();

    // Exactly the buffer's size, so that AddressSanitizer sees a byte written past it.
    const auto buffer = std::make_unique<char[]>(buffer_size);
    const char* const section_arg = no_section ? nullptr : section.c_str();
    const char* const key_arg = no_key ? nullptr : key.c_str();
    const char* const default_arg = no_default ? nullptr : default_value.c_str();
    const bx::ProfileSize count =
        unopened
            ? bx::ReadUnopenedProfile(section_arg, key_arg, default_arg, buffer.get(), buffer_size)
            : bx::ReadProfile(no_file ? std::string_view() : std::string_view(file_bytes),
                              section_arg, key_arg, default_arg, buffer.get(), buffer_size);

    if (buffer_size == 0) {
        Require(count == 0, "a count from a buffer of size 0");
        return 0;
    }
    Require(count < buffer_size, "the count reaches the buffer size");
    Require(buffer[count] == '\0', "no NUL behind the counted bytes");
    const std::string_view copied(buffer.get(), count);
    if (!no_section && !no_key) {
        Require(copied.find('\0') == std::string_view::npos, "a NUL inside a value", copied);
    } else if (no_section) {
        Require(IsList(buffer.get(), count, buffer_size), "section names not ended by two NULs",
                copied);
    } else {
        // The key names of a section, or the default when the section has none.
        Require(IsList(buffer.get(), count, buffer_size) ||
                    std::string_view(default_value).find(copied) != std::string_view::npos,
                "neither a list of key names nor the default", copied);
    }
    return 0;
}
