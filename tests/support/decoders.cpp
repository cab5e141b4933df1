/*
 * Builds decoder library paths from macros that the build must define, and shares one reference
 * decoder among all callers through a function-local static.
 */
#include "tests/support/decoders.h"

namespace bx::test {

std::string TestDecoderPath(std::string_view kind) {
    return std::string(BX_TEST_DECODER_DIR) + "/" + BX_LIBRARY_PREFIX + "decoder_" +
           std::string(kind) + BX_LIBRARY_SUFFIX;
}

std::string ReferenceDecoderPath() { return BX_REFERENCE_DECODER; }

Decoder& ReferenceDecoder() {
#ifdef _WIN32
    static LibraryDecoder decoder;
#else
    static LibraryDecoder decoder(ReferenceDecoderPath());
#endif
    return decoder;
}

}  // namespace bx::test
