// The option decoder: the maker's library `Varnok`, loaded by name at the first call.
// In the program it runs in a process of its own (ProcessDecoder), which loads it as
// LibraryDecoder does. Linux: dlopen (decoder/library_decoder_posix.cpp), the process with
// posix_spawn (decoder/decoder_host_posix.cpp); Windows: LoadLibraryExA
// (decoder/library_decoder_win32.cpp), the process with CreateProcessW in a job
// (decoder/decoder_host_win32.cpp).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace bx {

namespace decoder_host {
class HostProcess;
}

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Calls the library's entry `Varnok`(code, text). `code` holds the option code and a NUL and
    // may be rewritten in place; `text` has room for 256 bytes and a NUL and receives the option
    // text and a NUL (a NUL in its first place: no option text). Throws when the library cannot
    // be loaded or lacks the entry, and (ProcessDecoder) when the decoder did not give an answer
    // that may be used; `code` and `text` are then as they were.
    virtual void Varnok(char* code, char* text) = 0;
};

// The decoder library found by name: on Linux in the places DecoderPlaces gives, on Windows in the
// program's folder, then the system folder (never the current folder or PATH). The library is
// loaded at the first call and stays loaded for the life of the process (never unloaded). It runs
// in this process: whatever it does to its storage or to the process is done here.
class LibraryDecoder final : public Decoder {
  public:
    // The platform's name of the maker's library: "libVarnok.so" on Linux, "Varnok" on Windows.
    static const char* const kDefaultName;

    explicit LibraryDecoder(std::string library_name = kDefaultName);
    void Varnok(char* code, char* text) override;

  private:
    std::string library_name_;
    void* entry_ = nullptr;  // the entry's address once loaded
};

// The decoder library in a process of its own: the host (a small program installed with the
// program, decoder/host_main_*.cpp, started with kDecoderHostSwitch) is started at the first call
// (or ahead of it by StartSoon) and kept until this object ends, so that the library is loaded
// once, by LibraryDecoder's search order, and keeps its state from one call to the next. Each call
// sends the code and the text buffer's 257 bytes to the host, which calls `Varnok` on storage of
// exactly the code's characters and a NUL and of 256 places and a NUL, each followed by guard bytes
// that it checks before it answers; the answer is copied back into `code` and `text`.
//
// Varnok throws std::runtime_error, with `code` and `text` untouched, when the host is missing
// ("the decoder's host ... is missing ..."), cannot be started or does not come up within
// kStartLimit, when the library cannot be loaded or lacks the
// entry (LibraryDecoder's reason), when the decoder wrote past either storage ("the decoder wrote
// past the option code ..."), crashed
// ("the decoder crashed (signal 11, SIGSEGV)"; Windows: "(exception 0xC0000005, an access
// violation)"), ended its process ("... ended its process (exit status 0) without an answer"), or
// did not answer within the time limit ("the decoder did not answer within 5 s"). The host is
// then ended, and every later call throws the same.
class ProcessDecoder final : public Decoder {
  public:
    // Five seconds a call, the first call's load of the library included: a decoder computes a
    // short text, which takes it well under a millisecond, so that a loaded machine stays far
    // below the limit; a technician waiting at the window does not yet take the program for hung,
    // and a script learns of a decoder that hangs within seconds.
    static constexpr std::chrono::milliseconds kTimeLimit{5000};
    // The host's start, before the first call and before any of the decoder's code runs: it
    // takes tens of milliseconds (a few hundred under Wine), but a virus scanner or a cold disk
    // may hold a new process for seconds, which must not fail the update.
    static constexpr std::chrono::milliseconds kStartLimit{20000};

    // `host`: the program to start as the host, "" for the one installed with the running
    // program (decoder_host.h: StartHost; a test names the built host).
    explicit ProcessDecoder(std::string library_name = LibraryDecoder::kDefaultName,
                            std::string host = "",
                            std::chrono::milliseconds time_limit = kTimeLimit);
    ~ProcessDecoder() override;
    ProcessDecoder(const ProcessDecoder&) = delete;
    ProcessDecoder& operator=(const ProcessDecoder&) = delete;

    void Varnok(char* code, char* text) override;

    // Starts the host now rather than at the first call, so that its start runs while the
    // program builds its window; the first call then waits for it to come up, within kStartLimit
    // of this call. The library is still loaded at the first call. Does nothing once the host
    // runs. Never throws: a host that cannot be started makes the first call throw its reason.
    void StartSoon() noexcept;

  private:
    // Starts the host where StartSoon has not, and waits for it to come up. Throws as Fail.
    void Start();
    // Ends the host and throws `reason`, now and at every later call.
    [[noreturn]] void Fail(std::string reason);

    std::string library_name_;
    std::string host_;
    std::chrono::milliseconds time_limit_;
    std::unique_ptr<decoder_host::HostProcess> running_;  // once started
    bool ready_ = false;                                  // once the host has said it runs
    std::exception_ptr start_fault_;                      // StartSoon's, for the first call
    std::string failure_;  // why the host was ended; "" while it may be called
};

// The internal switch that the host program is started with. Not for users: without it the host
// does nothing.
inline constexpr const char* kDecoderHostSwitch = "--decoder-host";

// True when the program's arguments (`argv`[0] its name) start it as the host.
bool IsDecoderHost(int argc, char** argv);

// The host program's whole work (decoder/host_main_*.cpp): serves the calls that ProcessDecoder
// sends on the channel that its arguments name until the channel ends. Returns the program's exit
// status: 0 at the channel's end, 1 when the channel is missing or a request is broken. The decoder
// may end the process in any way instead.
int RunDecoderHost(int argc, char** argv);

// Linux only (decoder/library_decoder_posix.cpp): where LibraryDecoder looks for `library_name`, in
// order. A name with a '/' is its one place. A bare name: beside the program (`program_dir`/name;
// left out when `program_dir` is ""), /usr/local/lib/bxupdate/name (the maker's library, put there
// by an administrator), /usr/lib/bxupdate/name (the reference decoder's package), and last the bare
// name for the library search path. The first of these files that exists is loaded, so the maker's
// library is never shadowed by the reference decoder. Never fails.
std::vector<std::string> DecoderPlaces(const std::string& library_name,
                                       const std::string& program_dir);

// The same, beside the running program (the folder of /proc/self/exe; left out when unreadable).
std::vector<std::string> DecoderPlaces(const std::string& library_name);

}  // namespace bx
