// JSON strings and objects for --json, over the one Windows-1252 encoder (platform/text_1252.h).
#include "cli/json_text.h"

#include "platform/text_1252.h"

namespace bx {

std::string JsonString(std::string_view windows_1252) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(windows_1252.size() + 2);
    out += '"';
    for (const char byte : windows_1252) {
        const char16_t code_point = Windows1252ToCodePoint(byte);
        if (code_point == u'"' || code_point == u'\\') {
            out += '\\';
            out += static_cast<char>(code_point);
        } else if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
            out += "\\u00";
            out += kHex[code_point >> 4];
            out += kHex[code_point & 0x0F];
        } else {
            EncodeUtf8(code_point, out);
        }
    }
    out += '"';
    return out;
}

void JsonObject::Name(std::string_view name) {
    if (!members_.empty()) {
        members_ += ", ";
    }
    members_ += JsonString(name);
    members_ += ": ";
}

JsonObject& JsonObject::String(std::string_view name,
                               const std::optional<std::string>& windows_1252) {
    Name(name);
    members_ += windows_1252 ? JsonString(*windows_1252) : std::string("null");
    return *this;
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) {
    Name(name);
    members_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Null(std::string_view name) {
    Name(name);
    members_ += "null";
    return *this;
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view json) {
    Name(name);
    members_ += json;
    return *this;
}

}  // namespace bx
