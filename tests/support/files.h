// Whole-file reads and writes for tests, byte for byte. Needs the C++ standard library only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bx::test {

// Each takes a path, or a narrow name as the profile routines take one: on Windows that is in the
// ANSI code page, which std::filesystem does not use for narrow names, so it is opened by name.

// The file's bytes; nullopt when it does not exist or cannot be read.
std::optional<std::string> ReadIfThere(const std::filesystem::path& path);
std::optional<std::string> ReadIfThere(const std::string& name);

// The file's bytes; "" when it does not exist or cannot be read.
std::string ReadBytes(const std::filesystem::path& path);
std::string ReadBytes(const std::string& name);

// Makes the file hold `bytes`: created when missing, else cut to nothing and written again, so
// that it keeps its identity (inode, owner). Fails the test when that does not work.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
void WriteBytes(const std::string& name, std::string_view bytes);

}  // namespace bx::test
