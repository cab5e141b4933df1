// bxupdate-decoder-host: the program that the program starts to run the maker's decoder in, on
// Linux. Does nothing unless started as the program starts it (decoder.h: RunDecoderHost); links
// no toolkit, so that it is up within a millisecond or so.
#include <clocale>

#include "decoder/decoder.h"

int main(int argc, char* argv[]) {
    // The locale's language for the system's words in a reason (a library that cannot be loaded).
    std::setlocale(LC_ALL, "");
    if (!bx::IsDecoderHost(argc, argv)) {
        return 1;
    }
    return bx::RunDecoderHost(argc, argv);
}
