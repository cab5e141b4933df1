// The command line's console on Linux: stdout and stderr as they are, the program's own texts in
// the locale's encoding. Needs POSIX (nl_langinfo, fstat).
#include "cli/console.h"

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "platform/drive_paths.h"
#include "platform/text_1252.h"

namespace bx {
namespace {

// Writes the command line's text to stdout and stderr and converts the program's Windows-1252 text
// for them. Callers pass their own texts through ConsoleText first, because Write puts bytes out
// unchanged. Whether a stream is redirected is found once, in the constructor, while Writable asks
// the system at each call. FullPath stands apart from the streams and resolves names against the
// current folder.
bool GoesToFileOrPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 &&
           (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The answer follows the locale set with setlocale; a program that has not called it is in the C
// locale.
bool LocaleIsAscii() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
           std::strcmp(codeset, "ASCII") == 0 || std::strcmp(codeset, "US-ASCII") == 0;
}

}  // namespace

StdConsole::StdConsole()
    : output_redirected_(GoesToFileOrPipe(STDOUT_FILENO)),
      error_redirected_(GoesToFileOrPipe(STDERR_FILENO)) {}

void StdConsole::Write(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::kOutput ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), file);
    // Flushing after each write keeps output and error lines in order when both go to the same
    // place, since stdout is otherwise buffered.
    std::fflush(file);
}

void StdConsole::WriteBytes(Stream stream, std::string_view bytes) { Write(stream, bytes); }

void StdConsole::WriteUtf8(Stream stream, std::string_view utf8) { Write(stream, utf8); }

bool StdConsole::Redirected(Stream stream) const {
    return stream == Stream::kOutput ? output_redirected_ : error_redirected_;
}

bool StdConsole::Writable(Stream stream) const {
    struct stat st {};
    // fstat fails on a closed descriptor, which is how a missing stream shows.
    return ::fstat(stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO, &st) == 0;
}

std::string ConsoleText(std::string_view windows_1252) {
    const bool ascii = LocaleIsAscii();
    std::string out;
    out.reserve(windows_1252.size());
    std::mbstate_t state{};
    for (const char c : windows_1252) {
        const char16_t code_point = Windows1252ToCodePoint(c);
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (ascii) {
            EncodeUtf8(code_point, out);
        } else {
            char bytes[MB_LEN_MAX];
            // The byte F6 ("ö") becomes C3 B6 in a UTF-8 locale and stays F6 in a Latin-1 one.
            const std::size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(code_point), &state);
            if (n == static_cast<std::size_t>(-1)) {
                out += '?';
                // After a failed conversion the state is unspecified, so it is reset before the
                // next character.
                state = {};
            } else {
                out.append(bytes, n);
            }
        }
    }
    return out;
}

std::string FullPath(const std::string& name) {
    // An empty name is returned as it is; joined to the folder it would name the folder itself.
    if (name.empty() || name.front() == '/' || IsDrivePath(name)) {
        return name;
    }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    if (ec) {
        return name;
    }
    // The parts are joined without tidying: "../x.ini" in /srv gives "/srv/../x.ini".
    return (folder / name).string();
}

}  // namespace bx
