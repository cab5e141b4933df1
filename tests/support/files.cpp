/*
 * Reads and writes whole files in binary mode, so that line ends stay as they are. The overloads
 * for paths and narrow names share two templates, and a failed write becomes a test failure, not
 * an exception.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace bx::test {

namespace {

// `Name` is a path or a const char*, and the stream opens the file by it as given.
template <typename Name>
std::optional<std::string> Read(const Name& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The outer braces keep this from parsing as a function declaration.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

template <typename Name>
void Write(const Name& name, std::string_view bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches bytes that fail only then, as on
    // a full disk.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << name;
    }
}

}  // namespace

std::optional<std::string> ReadIfThere(const std::filesystem::path& path) { return Read(path); }
std::optional<std::string> ReadIfThere(const std::string& name) { return Read(name.c_str()); }

std::string ReadBytes(const std::filesystem::path& path) { return Read(path).value_or(""); }
std::string ReadBytes(const std::string& name) { return Read(name.c_str()).value_or(""); }

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) { Write(path, bytes); }
void WriteBytes(const std::string& name, std::string_view bytes) { Write(name.c_str(), bytes); }

}  // namespace bx::test
