// Times one option code through the decoder: in this process (LibraryDecoder: the library loaded
// at the first call) and in a process of its own (ProcessDecoder, as the program calls it: the
// host started and the library loaded at the first call, a round trip on the channel after).
// The host is HOST (bxupdate-decoder-host or BxUpdateHost.exe, as the program starts it), or on
// Linux this program when none is named.
//
//   decoder_bench CODE CALLS [HOST [AHEAD_MS]]
//
// With AHEAD_MS the host is started that long before the first call, as the window's program
// starts it while it makes its window (ProcessDecoder::StartSoon): the first call then waits only
// for what of the start is left.
//
// Prints one line:
//   library_first_ns=N library_next_ns=N process_first_ns=N process_next_ns=N calls=N
// *_first_ns: the first call; *_next_ns: the mean of the CALLS calls after it. Exits 1 when a call
// fails or the two decoders disagree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "decoder/decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
    long long first_ns = 0;
    long long next_ns = 0;
    std::string text;
};

// The first call and the mean of `calls` more, each on a fresh copy of `code`.
Timings Time(bx::Decoder& decoder, const std::string& code, long calls) {
    Timings timings;
    std::string storage;
    char text[257];
    const auto call = [&] {
        storage = code;
        text[0] = '\0';
        const auto start = Clock::now();
        decoder.Varnok(storage.data(), text);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    timings.first_ns = call();
    timings.text = text;
    long long total = 0;
    for (long i = 0; i < calls; ++i) {
        total += call();
    }
    timings.next_ns = calls > 0 ? total / calls : 0;
    return timings;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (bx::IsDecoderHost(argc, argv)) {
        return bx::RunDecoderHost(argc, argv);
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: decoder_bench CODE CALLS [HOST [AHEAD_MS]]\n");
        return 2;
    }
    const std::string code = argv[1];
    const long calls = std::strtol(argv[2], nullptr, 10);
    try {
        bx::LibraryDecoder library;
        const Timings in_process = Time(library, code, calls);
        bx::ProcessDecoder process(bx::LibraryDecoder::kDefaultName,
                                   argc >= 4 ? argv[3] : "/proc/self/exe");
        if (argc == 5) {
            process.StartSoon();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10)));
        }
        const Timings own_process = Time(process, code, calls);
        if (in_process.text.empty() || in_process.text != own_process.text) {
            std::fprintf(stderr, "decoder_bench: the decoders answered \"%s\" and \"%s\"\n",
                         in_process.text.c_str(), own_process.text.c_str());
            return 1;
        }
        std::printf(
            "library_first_ns=%lld library_next_ns=%lld process_first_ns=%lld "
            "process_next_ns=%lld calls=%ld\n",
            in_process.first_ns, in_process.next_ns, own_process.first_ns, own_process.next_ns,
            calls);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "decoder_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
