// The last system error on Linux: errno, as strerror_r words it. Needs only the C library.
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

namespace bx {
namespace {

// strerror_r comes in two forms; whichever the C library declares, one of these takes its result.
[[maybe_unused]] const char* MessageOf(int result, const char* buffer) {
    return result == 0 ? buffer : "";  // XSI: 0 and the text in the buffer
}
[[maybe_unused]] const char* MessageOf(const char* result, const char*) {
    return result;  // GNU: the text, in the buffer or a static one
}

}  // namespace

void ClearLastError() { errno = 0; }

std::string LastErrorText() {
    const int error = errno;
    if (error == 0) {
        return {};
    }
    std::array<char, 256> buffer{};
    std::string text = MessageOf(strerror_r(error, buffer.data(), buffer.size()), buffer.data());
    if (text.empty()) {
        text = "error " + std::to_string(error);
    }
    return text;
}

}  // namespace bx
