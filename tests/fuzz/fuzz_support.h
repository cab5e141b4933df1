// What the fuzz targets share: reading their input in pieces, a scratch folder on a RAM file
// system, whole-file reads and writes, and the check that turns a broken promise into a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace bx::fuzz {

// A finding: says which promise broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "FINDING: %s", what);
    if (!detail.empty()) {
        std::fprintf(stderr, " [");
        for (const char c : detail) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x20 && b < 0x7f && b != '\\') {
                std::fputc(c, stderr);
            } else {
                std::fprintf(stderr, "\\x%02x", b);
            }
        }
        std::fprintf(stderr, "]");
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

inline void Require(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) {
        Fail(what, detail);
    }
}

// The fuzzer's bytes, taken from the front: single bytes, NUL-ended strings, the rest.
// Past the end every piece is 0 or empty.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : bytes_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t Byte() {
        if (bytes_.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    // Two bytes, little-endian.
    unsigned Word() {
        const unsigned low = Byte();
        return low | (static_cast<unsigned>(Byte()) << 8);
    }
    // The bytes up to the next NUL (which is dropped), or up to the end.
    std::string CString() {
        const std::size_t nul = bytes_.find('\0');
        std::string text(bytes_.substr(0, nul));
        bytes_.remove_prefix(nul == std::string_view::npos ? bytes_.size() : nul + 1);
        return text;
    }
    // The next `count` bytes, fewer at the end.
    std::string Bytes(std::size_t count) {
        std::string text(bytes_.substr(0, count));
        bytes_.remove_prefix(text.size());
        return text;
    }
    std::string Rest() {
        std::string text(bytes_);
        bytes_ = {};
        return text;
    }

  private:
    std::string_view bytes_;
};

// Blanks as the profile routines skip them around names and values.
inline bool IsProfileBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

inline std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsProfileBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsProfileBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A value as a profile read gives it back: blanks around it and one pair of matching quotes
// dropped.
inline std::string_view AsRead(std::string_view value) {
    value = Trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// A folder of our own for the process's files, on a RAM file system where there is one
// (BX_FUZZ_TMPDIR, else /dev/shm, else TMPDIR, else /tmp); removed at exit.
inline const std::filesystem::path& ScratchFolder() {
    // Never destroyed, so that it is still there when the exit handler removes the folder.
    static const std::filesystem::path* const folder = [] {
        std::string base;
        if (const char* chosen = std::getenv("BX_FUZZ_TMPDIR"); chosen != nullptr && *chosen) {
            base = chosen;
        } else if (access("/dev/shm", W_OK) == 0) {
            base = "/dev/shm";
        } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp) {
            base = tmp;
        } else {
            base = "/tmp";
        }
        std::string pattern = base + "/bxupdate-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return new std::filesystem::path(pattern);
    }();
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(*folder, ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return *folder;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        Fail("the fuzz target could not write its file", path.string());
    }
}

// The file's bytes, or nothing when it does not exist.
inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void RemoveFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace bx::fuzz
