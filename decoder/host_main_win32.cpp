// BxUpdateHost.exe: the program that BxUpdate.exe starts beside itself to run the maker's decoder
// in. Does nothing unless started as the program starts it (decoder.h: RunDecoderHost). A program
// of the windows subsystem, so that no console is made for it; it imports Kernel32 and the C
// runtime only, so that under Wine it is up long before a program with the window's libraries.
#include "decoder/decoder.h"

int main(int argc, char* argv[]) {
    if (!bx::IsDecoderHost(argc, argv)) {
        return 1;
    }
    return bx::RunDecoderHost(argc, argv);
}
