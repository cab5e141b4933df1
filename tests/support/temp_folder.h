// A fresh folder for one test, removed with everything in it at the end. Needs the C++ standard
// library only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bx::test {

class TempFolder {
  public:
    // A new folder "<prefix>-<random>" in the system's temporary folder, made by this object
    // alone (never one that was there). POSIX: every user may enter and read it, so that a test
    // may hand files in it to another user (run_as.h). Fails the test when it cannot be made.
    explicit TempFolder(std::string_view prefix = "bxupdate-test");
    // Removes the folder, first giving its owner back the rights that a test took from folders
    // in it.
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace bx::test
