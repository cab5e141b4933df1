// JSON text (RFC 8259) for the command line's --json output: one object on one line, in UTF-8.
// The program's texts, file names and values are Windows-1252 bytes; each is written as the UTF-8
// of its characters. Header and source need the standard library alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bx {

// `windows_1252` as a JSON string, in double quotes: '"' and '\' escaped by a backslash, the
// control characters (U+0000..U+001F, U+007F and the C1 range U+0080..U+009F, which 1252's five
// undefined bytes keep) as \u00XX, so that no control byte reaches a terminal; every other
// character as its UTF-8. Never fails; throws only std::bad_alloc.
std::string JsonString(std::string_view windows_1252);

// An object's members, in the order added, as one line: {"name": value, ...}. Names are ASCII.
// Throws only std::bad_alloc.
class JsonObject {
  public:
    // A string member from Windows-1252 text; none: null.
    JsonObject& String(std::string_view name, const std::optional<std::string>& windows_1252);
    JsonObject& Bool(std::string_view name, bool value);
    JsonObject& Null(std::string_view name);
    // A member whose value is JSON text already (another object's Text()).
    JsonObject& Raw(std::string_view name, std::string_view json);

    // "{...}", without a line end; "{}" with no members.
    std::string Text() const { return "{" + members_ + "}"; }

  private:
    void Name(std::string_view name);
    std::string members_;
};

}  // namespace bx
