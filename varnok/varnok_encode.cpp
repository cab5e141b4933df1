// varnok-encode: turns an option text into its option code and can write a carrier CODE.INI.
// Linux command; needs varnok_code and the standard library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text_1252.h"
#include "varnok/varnok_code.h"

namespace fs = std::filesystem;

namespace {

// Bad text covers a failed UTF-8 conversion as well as a CheckText fault; the write status covers
// both the carrier file and a failed flush of standard output.
constexpr int kExitBadText = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWrite = 3;

constexpr const char* kUsage =
    "usage: varnok-encode [--from-utf8] [--ini PATH] [--] OPTION_TEXT\n"
    "Prints the option code of OPTION_TEXT, grouped with dashes. The text's bytes are taken as\n"
    "they stand (Windows-1252); --from-utf8 converts a UTF-8 text to Windows-1252 first.\n"
    "--ini PATH also writes the carrier file PATH (e.g. a medium's CODE.INI), replacing it,\n"
    "creating its folder when needed: \"[Driver]\\r\\nCode=<code>\\r\\n\".\n";

// UTF-8 to Windows-1252; on failure `error` says why.
std::optional<std::string> FromUtf8(std::string_view in, std::string& error) {
    std::string out;
    // The loop header has no step: i moves on by the whole sequence at the end of a pass, so in[i]
    // is a lead byte each time round.
    for (std::size_t i = 0; i < in.size();) {
        const auto lead = static_cast<unsigned char>(in[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // C0 and C1 could only begin overlong forms of ASCII. Starting the range at C2 is why
            // the overlong test below needs no two-byte case.
            extra = 1;
            c = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07u;
        } else {
            error = "the text is not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
            return std::nullopt;
        }
        // Keeps in[i + k] below within the text. E2 82 without its third byte has size 2, and 0 +
        // 2 >= 2 refuses it, naming the lead byte's 1-based position.
        if (i + extra >= in.size()) {
            error = "the text is not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
            return std::nullopt;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(in[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                error = "the text is not valid UTF-8 (byte " + std::to_string(i + k + 1) + ")";
                return std::nullopt;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro
            // sign.
            c = (c << 6) | (next & 0x3Fu);
        }
        // Three bytes must give at least 0x800 and four at least 0x10000; otherwise E0 81 81 would
        // come out as 0x41 and pass for an 'A'.
        const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        const std::optional<char> byte = overlong ? std::nullopt : bx::Windows1252FromCodePoint(c);
        if (!byte) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
            error = std::string("the character ") + hex + " has no Windows-1252 byte";
            return std::nullopt;
        }
        out.push_back(*byte);
        i += extra + 1;
    }
    return out;
}

// Takes the code without dashes: 255 symbols would grow to 305 characters when grouped, more than
// a profile read gives back.
bool WriteCarrier(const fs::path& path, const std::string& code, std::string& error) {
    std::error_code ec;
    // A bare file name has an empty parent, so there is no folder to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            error = "cannot create the folder " + path.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    if (fs::is_directory(path, ec)) {
        error = path.string() + " is a folder";
        return false;
    }
    const std::string bytes = "[Driver]\r\nCode=" + code + "\r\n";
    // Binary mode keeps each CR LF as written on any platform; truncation drops whatever sections
    // and keys the file held before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, because buffered bytes may fail only then; a failed open or write has
    // left the stream in error too, so one test covers all three.
    if (!out) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> text;
    std::optional<std::string> ini;
    bool from_utf8 = false;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_end && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!options_end && arg == "--") {
            options_end = true;
        } else if (!options_end && arg == "--from-utf8") {
            from_utf8 = true;
        } else if (!options_end && arg == "--ini") {
            if (i + 1 == argc) {
                std::fputs("varnok-encode: --ini needs a path\n", stderr);
                std::fputs(kUsage, stderr);
                return kExitUsage;
            }
            // The next argument is taken whatever it looks like, even with a leading dash; a
            // repeated --ini replaces the earlier path.
            ini = argv[++i];
        } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr,
                         "varnok-encode: unknown option %s (a text that starts with "
                         "'-' goes after --)\n",
                         argv[i]);
            std::fputs(kUsage, stderr);
            return kExitUsage;
        } else if (text) {
            std::fputs("varnok-encode: one option text only (quote a text with spaces)\n", stderr);
            std::fputs(kUsage, stderr);
            return kExitUsage;
        } else {
            // A lone "-" lands here as text, and so does an empty argument, which CheckText
            // refuses later.
            text = std::string(arg);
        }
    }
    if (!text) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Conversion comes before CheckText because the limit counts Windows-1252 bytes: 155 letters
    // "ü" are 310 bytes in UTF-8 but just fit once converted.
    if (from_utf8) {
        std::string error;
        std::optional<std::string> converted = FromUtf8(*text, error);
        if (!converted) {
            std::fprintf(stderr, "varnok-encode: %s\n", error.c_str());
            return kExitBadText;
        }
        text = std::move(converted);
    }

    std::size_t at = 0;
    const varnok::TextFault fault = varnok::CheckText(*text, &at);
    if (fault != varnok::TextFault::kNone) {
        if (fault == varnok::TextFault::kEmpty) {
            std::fprintf(stderr, "varnok-encode: %s\n", varnok::Describe(fault));
        } else if (fault == varnok::TextFault::kTooLong) {
            std::fprintf(stderr, "varnok-encode: %s (it has %zu)\n", varnok::Describe(fault),
                         text->size());
        } else {
            std::fprintf(stderr, "varnok-encode: %s (byte %zu)\n", varnok::Describe(fault), at + 1);
        }
        return kExitBadText;
    }
    // Only a note: the code is still made and the exit status does not change.
    if (text->find(',') == std::string::npos) {
        std::fputs(
            "varnok-encode: note: the text has no ',', so it names no driver type; "
            "BxUpdate will refuse it\n",
            stderr);
    }

    char code[varnok::kMaxCodeLength + 1];
    varnok::Encode(*text, code);
    // Written before anything is printed, so a failed carrier leaves standard output empty.
    if (ini) {
        std::string error;
        if (!WriteCarrier(*ini, code, error)) {
            std::fprintf(stderr, "varnok-encode: %s\n", error.c_str());
            return kExitWrite;
        }
    }
    std::printf("%s\n", varnok::Grouped(code).c_str());
    // Flushing here lets a full disk or similar output error reach the exit status.
    return std::fflush(stdout) == 0 ? 0 : kExitWrite;
}
