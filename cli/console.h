// Standard output and error as the command line writes to them, and the full name of a file named
// on it. Linux: console_posix.cpp; Windows: console_win32.cpp. No OS header here.
#pragma once

#include <string>
#include <string_view>

namespace bx {

enum class Stream { kOutput, kError };

// Where the command line's texts go.
class Console {
  public:
    virtual ~Console() = default;
    // Writes `text` to `stream` as it stands: 8-bit text in the platform's own encoding (file
    // names, the platform's messages, and ConsoleText of the program's own texts). Line ends are
    // LF; Windows writes them as CR LF. A stream that cannot be written is skipped.
    virtual void Write(Stream stream, std::string_view text) = 0;
    // Writes `bytes` to `stream` with their line ends as they stand (Windows adds no CR): a
    // file's own bytes, such as a diff of it. This base gives them to Write.
    virtual void WriteBytes(Stream stream, std::string_view bytes) { Write(stream, bytes); }
    // Writes UTF-8 text (JSON) to `stream` with its line ends as they stand: to a file, a pipe or
    // a terminal as it stands; Windows: to a console as the characters it encodes. This base
    // gives it to WriteBytes.
    virtual void WriteUtf8(Stream stream, std::string_view utf8) { WriteBytes(stream, utf8); }
};

// The process's standard output and error.
// Linux: the streams as the process got them.
// Windows: the handles the process was given (a file or pipe it was redirected to); where one is
// missing, as for a Windows program started from cmd, the console of the parent process, attached
// to with AttachConsole. Text for a console is written as UTF-16, so that it shows as in the
// window whatever the console's code page.
class StdConsole final : public Console {
  public:
    StdConsole();
    void Write(Stream stream, std::string_view text) override;
    void WriteBytes(Stream stream, std::string_view bytes) override;
    void WriteUtf8(Stream stream, std::string_view utf8) override;
    // True when `stream` goes to a file or a pipe (not a terminal or console, not nowhere).
    bool Redirected(Stream stream) const;
    // True when there is anywhere at all to write `stream` to.
    bool Writable(Stream stream) const;

  private:
    // Windows: the HANDLE of each stream (nullptr: none). Linux: unused.
    void* output_ = nullptr;
    void* error_ = nullptr;
    bool output_redirected_ = false;
    bool error_redirected_ = false;
};

// The program's own Windows-1252 text (the labels' captions, the messages) in the encoding that
// StdConsole writes. Linux: the locale's (LC_CTYPE) encoding, or UTF-8 in the C and POSIX locales,
// whose ASCII cannot hold the failure caption's "ö"; a character the encoding lacks becomes '?'.
// Windows: the text as it stands (the system's single-byte code page).
std::string ConsoleText(std::string_view windows_1252);

// `name` as a full path, taken from the current folder when it is relative. A drive path
// ("a:\CODE.INI") stays as it is on Linux, where the drive mapping resolves it. Windows: as
// GetFullPathNameA gives it (a bare name would otherwise send the profile routines to the Windows
// folder). On failure `name` as it stands.
std::string FullPath(const std::string& name);

}  // namespace bx
