// The order of the places the decoder library is looked for in, and that the one beside the
// program is the one loaded.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/decoder.h"

namespace {

using Places = std::vector<std::string>;

TEST(DecoderPlaces, BesideTheProgramThenTheMakersThenOursThenTheSearchPath) {
    struct {
        const char* name;
        const char* program_dir;
        Places places;
    } const cases[] = {
        {"libVarnok.so",
         "/opt/bx/bin",
         {"/opt/bx/bin/libVarnok.so", "/usr/local/lib/bxupdate/libVarnok.so",
          "/usr/lib/bxupdate/libVarnok.so", "libVarnok.so"}},
        {"libVarnok.so",
         "",
         {"/usr/local/lib/bxupdate/libVarnok.so", "/usr/lib/bxupdate/libVarnok.so",
          "libVarnok.so"}},
        // A path is used as it stands, wherever the program is.
        {"/tmp/decoders/libecho.so", "/opt/bx/bin", {"/tmp/decoders/libecho.so"}},
        {"./libVarnok.so", "/opt/bx/bin", {"./libVarnok.so"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::DecoderPlaces(c.name, c.program_dir), c.places) << c.name;
    }
}

std::filesystem::path ProgramDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

TEST(DecoderPlaces, FirstPlaceIsTheRunningProgramsFolder) {
    const Places places = bx::DecoderPlaces("libVarnok.so");
    ASSERT_EQ(places.size(), 4U);
    EXPECT_EQ(places.front(), (ProgramDir() / "libVarnok.so").string());
}

// The reference decoder beside this test is the one mapped after the first call, whatever the
// machine has in the other places, also when a sanitizer runtime intercepts dlopen.
TEST(LibraryDecoder, LoadsTheLibraryBesideTheProgram) {
    const std::string beside = (ProgramDir() / bx::LibraryDecoder::kDefaultName).string();
    ASSERT_TRUE(std::filesystem::exists(beside));
    bx::LibraryDecoder decoder;
    std::string code = "X";
    std::array<char, 257> text{};
    decoder.Varnok(code.data(), text.data());

    std::ifstream maps("/proc/self/maps");
    bool mapped = false;
    for (std::string line; std::getline(maps, line);) {
        mapped = mapped || line.ends_with(" " + beside);
    }
    EXPECT_TRUE(mapped) << beside << " is not mapped";
}

}  // namespace
