// Inside ProcessDecoder (decoder/decoder.h): how the program and the decoder's host talk, and the
// pieces each platform supplies. The talk and the checks are the same everywhere
// (decoder/decoder_host.cpp); starting, watching and ending the host, its channel and its guarded
// storage are per platform (decoder/decoder_host_posix.cpp, decoder/decoder_host_win32.cpp). No OS
// header.
//
// On the channel, a stream of bytes, numbers are 4 bytes, least significant first:
//   to the program, once: kReady, as soon as the host runs
//   to the host, once:    the library's name (a number, its bytes)
//   to the host, a call:  the code's length n (a number), its n characters, the text buffer's
//                         257 bytes
//   to the program:       a verdict byte (0 called, 1 not called: the library did not load),
//                         an overrun byte (bit 0 the code's storage, bit 1 the text's),
//                         a detail (a number, its bytes: why it was not called),
//                         and when called the code's n + 1 bytes and the text's 257 bytes
//                         as the decoder left them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bx::decoder_host {

using Clock = std::chrono::steady_clock;

// The text buffer's storage: 256 places and a NUL.
inline constexpr std::size_t kTextStorage = 257;
// Guard bytes behind each storage, at least: a write beyond them reaches memory that may not be
// touched and ends the host.
inline constexpr std::size_t kGuardBytes = std::size_t{256} * 1024;
// The host's first byte.
inline constexpr char kReady = 'R';
// Longer codes and names than these make a request broken.
inline constexpr std::uint32_t kMaxCodeLength = std::uint32_t{1} << 20;
inline constexpr std::uint32_t kMaxDetail = 1024;

// One end of the channel.
class Channel {
  public:
    virtual ~Channel() = default;
    // Reads exactly `size` bytes. False at the channel's end, on an error, or (the program's end)
    // when its deadline passed first.
    virtual bool Read(char* bytes, std::size_t size) = 0;
    // Writes all `size` bytes. False as Read.
    virtual bool Write(const char* bytes, std::size_t size) = 0;
};

// The host as the program sees it: its channel, with a deadline for every read and write.
class HostProcess : public Channel {
  public:
    // The deadline of the reads and writes from now on.
    virtual void SetDeadline(Clock::time_point deadline) = 0;
    // Whether the last Read or Write failed because the deadline passed.
    virtual bool TimedOut() const = 0;
    // Waits, until the deadline, for the host to end by itself (its channel has ended) and says
    // how it ended, as a reason: "crashed (signal 11, SIGSEGV)", "ended its process (exit status
    // 0) without an answer"; "" when it did not end in time. Ends it when it did not.
    virtual std::string WaitForEnd() = 0;
    // Ends the host at once and waits for it. Never throws.
    virtual void Kill() noexcept = 0;
    // Closes the channel, so that the host ends by itself, and waits for it a little; then ends
    // it. Never throws.
    virtual void Close() noexcept = 0;
    // What the decoder tried that its host refused, as words that follow "it tried ":
    // "to open a socket and to start a program"; "" when nothing was refused, or where the
    // platform does not tell.
    virtual std::string Refused() { return {}; }
};

// Starts `host` with kDecoderHostSwitch; "" for the host program installed with the running
// program, found by the program's own place only, never by PATH (Linux: bxupdate-decoder-host in
// ../lib/bxupdate/ from the program's folder, else beside the program, as in the build tree;
// Windows: BxUpdateHost.exe beside the program). Throws std::runtime_error ("the decoder's host
// ... is missing ...") when that program is not there, and ("the decoder's process could not be
// started: ...") when it cannot be started.
std::unique_ptr<HostProcess> StartHost(const std::string& host);

// The library's name as the host is to load it (LibraryDecoder). Linux: the first of
// DecoderPlaces beside the running program that holds it, as a path, since the host lives in a
// folder of its own; else the name for the library search path. Windows: the name as it is (the
// host, beside the program, looks in the same folder). Never fails.
std::string LibraryForHost(const std::string& library_name);

// Memory for one storage and its guard bytes: at least `size` + kGuardBytes bytes, followed by
// memory that may not be touched. Per platform. Throws std::bad_alloc when it cannot be had.
class GuardedRegion {
  public:
    explicit GuardedRegion(std::size_t size);
    ~GuardedRegion();
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;

    char* data() const { return data_; }
    // Bytes that may be used, at least the size asked for and kGuardBytes.
    std::size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // with the memory that may not be touched
};

// The host's side: serves the calls on `channel` until it ends. Returns 0 at its end, 1 when a
// request is broken or an answer cannot be sent.
int ServeCalls(Channel& channel);

}  // namespace bx::decoder_host
