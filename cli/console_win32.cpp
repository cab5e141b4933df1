// The command line's console on Windows: the standard handles the process was given, else the
// parent's console (AttachConsole), UTF-16 for a console and the bytes as they stand for a file or
// pipe. Needs <windows.h> (kernel32).
#include "cli/console.h"

#include <windows.h>

#include <string>

namespace bx {
namespace {

bool Given(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

bool FileOrPipe(HANDLE handle) {
    if (!Given(handle)) {
        return false;
    }
    const DWORD type = ::GetFileType(handle);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

HANDLE ConsoleOutput() {
    HANDLE handle =
        ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

StdConsole::StdConsole() {
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    output_redirected_ = FileOrPipe(output);
    error_redirected_ = FileOrPipe(error);
    if (!Given(output) || !Given(error)) {
        // A Windows program started from cmd gets no standard handles: it writes to the console of
        // the program that started it, if that has one.
        if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
            if (!Given(output)) {
                output = ConsoleOutput();
            }
            if (!Given(error)) {
                error = ConsoleOutput();
            }
        }
    }
    output_ = Given(output) ? output : nullptr;
    error_ = Given(error) ? error : nullptr;
}

namespace {

// `bytes` to `handle`: UTF-16 to a console, from `code_page`; as they stand to a file or pipe.
void Put(HANDLE handle, const std::string& bytes, UINT code_page = CP_ACP) {
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const int length = static_cast<int>(bytes.size());
        const int wide_length =
            ::MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
        ::MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), wide_length);
        DWORD written = 0;
        if (::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                            nullptr)) {
            return;
        }
    }
    DWORD written = 0;
    ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

void StdConsole::Write(Stream stream, std::string_view text) {
    HANDLE handle = stream == Stream::kOutput ? output_ : error_;
    if (handle == nullptr || text.empty()) {
        return;
    }
    std::string bytes;
    bytes.reserve(text.size() + 4);
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    Put(handle, bytes);
}

void StdConsole::WriteBytes(Stream stream, std::string_view bytes) {
    HANDLE handle = stream == Stream::kOutput ? output_ : error_;
    if (handle == nullptr || bytes.empty()) {
        return;
    }
    Put(handle, std::string(bytes));
}

void StdConsole::WriteUtf8(Stream stream, std::string_view utf8) {
    HANDLE handle = stream == Stream::kOutput ? output_ : error_;
    if (handle == nullptr || utf8.empty()) {
        return;
    }
    Put(handle, std::string(utf8), CP_UTF8);
}

bool StdConsole::Redirected(Stream stream) const {
    return stream == Stream::kOutput ? output_redirected_ : error_redirected_;
}

bool StdConsole::Writable(Stream stream) const {
    return (stream == Stream::kOutput ? output_ : error_) != nullptr;
}

std::string ConsoleText(std::string_view windows_1252) { return std::string(windows_1252); }

std::string FullPath(const std::string& name) {
    if (name.empty()) {
        return name;
    }
    DWORD size = ::GetFullPathNameA(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return name;
    }
    std::string full(size, '\0');
    size = ::GetFullPathNameA(name.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) {
        return name;
    }
    full.resize(size);
    return full;
}

}  // namespace bx
