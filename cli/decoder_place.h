// Which file the program would load as the decoder library, for --show. Linux:
// decoder_place_posix.cpp; Windows: decoder_place_win32.cpp. No OS header here.
#pragma once

#include <optional>
#include <string>

namespace bx {

// The decoder library (LibraryDecoder::kDefaultName) that the decoder's host would load, found as
// it finds it. Linux: the first of DecoderPlaces that is a file. Windows: Varnok.dll in the
// program's folder, the system folder (System32), the Windows folder, then each folder of PATH,
// LoadLibraryA's order with the current folder left out as the decoder leaves it out. None when
// no such file is found. Never fails; throws only std::bad_alloc.
std::optional<std::string> DecoderToLoad();

}  // namespace bx
