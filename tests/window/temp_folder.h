// A temporary folder for one test, removed with everything in it at the end, and whole-file reads
// and writes. Needs the C++ standard library only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace bx::test {

class TempFolder {
  public:
    TempFolder() : path_(NewPath()) { std::filesystem::create_directories(path_); }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    static std::filesystem::path NewPath() {
        std::random_device random;
        return std::filesystem::temp_directory_path() /
               ("bxupdate-test-" + std::to_string(random()) + std::to_string(random()));
    }

    std::filesystem::path path_;
};

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace bx::test
