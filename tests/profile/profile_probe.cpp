// profile_probe SCRIPT: runs a script of profile operations and prints each result, one line each.
// Built natively against our routines and with mingw-w64 against Kernel32 (run under Wine).
//
// A script is lines of TAB-separated fields; empty lines, lines starting with '#' and a line "---"
// (where a script that runs half with each probe is parted) are skipped.
//   get SECTION KEY DEFAULT SIZE FILE  ->  LINE get ret=R buf=B|nonul
//   put SECTION KEY VALUE FILE         ->  LINE put ret=R size=N file=BYTES|file=MISSING|DIR|NONAME
//   dump FILE                          ->  LINE dump size=N data=BYTES|data=MISSING|DIR|NONAME
// Escapes: \\ \t \n \r \xHH (\x00 gives nothing) \e (empty field); a field exactly \N is a null
// pointer. FILE is relative to the working directory ('/' or '\' as separator); "=text" passes
// text as it stands. Output fields are TAB-separated; bytes outside 0x20-0x7E and '\' print as
// \xHH.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "profile/profile.h"

namespace {

struct ScriptError {
    std::string message;
};

using Field = std::optional<std::string>;  // nullopt: a null pointer

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i >= raw.size())
            throw ScriptError{"a lone backslash at the end of a field"};
        switch (raw[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'e':
                break;
            case 'x': {
                const int hi = i + 1 < raw.size() ? HexDigit(raw[i + 1]) : -1;
                const int lo = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    throw ScriptError{"\\x needs two hex digits"};
                if (hi != 0 || lo != 0)
                    out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                throw ScriptError{std::string("unknown escape \\") + raw[i]};
        }
    }
    return out;
}

Field FieldOf(const std::string& raw) {
    if (raw == "\\N")
        return std::nullopt;
    return Unescape(raw);
}

const char* PointerOf(const Field& field) { return field ? field->c_str() : nullptr; }

std::string Printable(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7e && b != '\\') {
            out += c;
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

// The script's FILE field as the name passed to the routines: a full path.
Field FileNameOf(const std::string& raw) {
    if (raw == "\\N")
        return std::nullopt;
    if (!raw.empty() && raw[0] == '=')
        return Unescape(raw.substr(1));
    std::string name = Unescape(raw);
#ifdef _WIN32
    for (char& c : name) {
        if (c == '/')
            c = '\\';
    }
    char full[4096];
    const DWORD n = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full)
        throw ScriptError{"GetFullPathNameA failed for " + name};
    return std::string(full, n);
#else
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    if (!name.empty() && name[0] == '/')
        return name;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        throw ScriptError{"getcwd failed"};
    return std::string(cwd) + "/" + name;
#endif
}

// "size=N<TAB>data=BYTES" for a regular file, else "data=MISSING|DIR|NONAME".
std::string Contents(const Field& name, const char* label) {
    if (!name || name->empty())
        return std::string(label) + "=NONAME";
    struct stat st {};
    if (stat(name->c_str(), &st) != 0)
        return std::string(label) + "=MISSING";
    if (S_ISDIR(st.st_mode))
        return std::string(label) + "=DIR";
    std::FILE* f = std::fopen(name->c_str(), "rb");
    if (f == nullptr)
        return std::string(label) + "=UNREADABLE";
    std::string data;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
    std::fclose(f);
    return "size=" + std::to_string(data.size()) + "\t" + label + "=" + Printable(data);
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

bx::ProfileSize SizeOf(const std::string& raw) {
    if (raw.empty() || raw.size() > 7 || raw.find_first_not_of("0123456789") != std::string::npos) {
        throw ScriptError{"SIZE must be a number below 10000000: " + raw};
    }
    return static_cast<bx::ProfileSize>(std::strtoul(raw.c_str(), nullptr, 10));
}

void Expect(const std::vector<std::string>& fields, std::size_t count) {
    if (fields.size() != count) {
        throw ScriptError{fields[0] + " takes " + std::to_string(count - 1) + " fields, not " +
                          std::to_string(fields.size() - 1)};
    }
}

std::string Run(const std::vector<std::string>& f) {
    if (f[0] == "get") {
        Expect(f, 6);
        const Field section = FieldOf(f[1]), key = FieldOf(f[2]), def = FieldOf(f[3]);
        const bx::ProfileSize size = SizeOf(f[4]);
        const Field file = FileNameOf(f[5]);
        // Exactly `size` bytes, so that a write past the end is caught (by ASan natively).
        char* buffer = new char[size];
        for (bx::ProfileSize i = 0; i < size; ++i) buffer[i] = '\x7f';
        const bx::ProfileSize ret = bx::GetPrivateProfileStringA(
            PointerOf(section), PointerOf(key), PointerOf(def), buffer, size, PointerOf(file));
        std::string shown = "nonul";
        for (bx::ProfileSize i = 0; i < size; ++i) {
            if (buffer[i] == '\0') {
                shown = Printable(std::string(buffer, i));
                break;
            }
        }
        delete[] buffer;
        return "get\tret=" + std::to_string(ret) + "\tbuf=" + shown;
    }
    if (f[0] == "put") {
        Expect(f, 5);
        const Field section = FieldOf(f[1]), key = FieldOf(f[2]), value = FieldOf(f[3]);
        const Field file = FileNameOf(f[4]);
        const int ret = bx::WritePrivateProfileStringA(PointerOf(section), PointerOf(key),
                                                       PointerOf(value), PointerOf(file));
        return "put\tret=" + std::to_string(ret) + "\t" + Contents(file, "file");
    }
    if (f[0] == "dump") {
        Expect(f, 2);
        return "dump\t" + Contents(FileNameOf(f[1]), "data");
    }
    throw ScriptError{"unknown operation " + f[0]};
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc != 2) {
        std::fprintf(stderr, "usage: profile_probe SCRIPT\n");
        return 2;
    }
    std::FILE* script = std::fopen(argv[1], "rb");
    if (script == nullptr) {
        std::fprintf(stderr, "profile_probe: cannot open %s\n", argv[1]);
        return 2;
    }
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, script)) > 0) text.append(chunk, n);
    std::fclose(script);

    std::size_t line_number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || line == "---")
            continue;
        try {
            const std::string result = Run(SplitTabs(line));
            std::printf("%zu\t%s\n", line_number, result.c_str());
            std::fflush(stdout);
        } catch (const ScriptError& e) {
            std::fprintf(stderr, "%s:%zu: %s\n", argv[1], line_number, e.message.c_str());
            return 2;
        }
    }
    return 0;
}
