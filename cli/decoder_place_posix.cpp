// The decoder library that would be loaded on Linux: DecoderPlaces' first file.
#include <filesystem>
#include <system_error>

#include "cli/decoder_place.h"
#include "decoder/decoder.h"

namespace bx {

std::optional<std::string> DecoderToLoad() {
    for (const std::string& place : DecoderPlaces(LibraryDecoder::kDefaultName)) {
        std::error_code error;
        if (place.find('/') != std::string::npos &&
            std::filesystem::is_regular_file(place, error)) {
            return place;
        }
    }
    return std::nullopt;
}

}  // namespace bx
