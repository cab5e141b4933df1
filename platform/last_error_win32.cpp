// The last system error on Windows: GetLastError, as FormatMessageA words it. Needs <windows.h>.
#include <windows.h>

#include <string>

#include "platform/last_error.h"

namespace bx {
namespace {

// The system's text for `error` in `language`, without the line break and the period that end it;
// "" when the system has none in that language.
std::string SystemText(DWORD error, DWORD language) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return {};
    }
    std::string message(text, length);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

void ClearLastError() { ::SetLastError(0); }

std::string LastErrorText() {
    const DWORD error = ::GetLastError();
    if (error == 0) {
        return {};
    }
    // English first, as the rest of the reason is; the user's language where there is no English.
    std::string text = SystemText(error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (text.empty()) {
        text = SystemText(error, 0);
    }
    const std::string number = "error " + std::to_string(error);
    return text.empty() ? number : text + " (" + number + ")";
}

}  // namespace bx
