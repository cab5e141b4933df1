// Decoders for tests: the test decoders of tests/decoders/ by kind, and the reference decoder
// loaded as the program loads a decoder library (decoder/decoder.h).
#pragma once

#include <string>
#include <string_view>

#include "decoder/decoder.h"

namespace bx::test {

// The full path of the test decoder `kind` ("echo", "crash", ...): its folder, then the platform's
// library name, libdecoder_<kind>.so or decoder_<kind>.dll.
std::string TestDecoderPath(std::string_view kind);

// The full path of the built reference decoder library.
std::string ReferenceDecoderPath();

// The built reference decoder as a LibraryDecoder, loaded at its first call and kept for the
// process: Linux, by its full path; Windows, by the name "Varnok" where LibraryDecoder looks (the
// test program's folder, which is the built DLL's, then the system folder).
Decoder& ReferenceDecoder();

}  // namespace bx::test
