// The decoder in a process of its own, the same on every platform: the calls and answers on the
// channel, the guard bytes and their check, and the reasons. Needs only the C++ standard library;
// the process, its channel and its memory are per platform (decoder/decoder_host.h).
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"

namespace bx {
namespace decoder_host {
namespace {

constexpr char kCalled = 0;
constexpr char kNotCalled = 1;
constexpr unsigned kCodeOverrun = 1;
constexpr unsigned kTextOverrun = 2;

void PutNumber(std::string& out, std::size_t n) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((n >> shift) & 0xFF);
    }
}

bool GetNumber(Channel& channel, std::uint32_t& n) {
    unsigned char bytes[4];
    if (!channel.Read(reinterpret_cast<char*>(bytes), sizeof(bytes))) {
        return false;
    }
    n = 0;
    for (int i = 3; i >= 0; --i) {
        n = (n << 8) | bytes[i];
    }
    return true;
}

// A guard byte at `offset` of its region: from 0x80 up and changing from byte to byte, so that
// neither a NUL nor a run of one character written over it leaves it as it was.
char FillAt(std::size_t offset) { return static_cast<char>(0x80 | ((offset * 37 + 11) & 0x7F)); }

// The guard bytes of regions, made once: each byte at its offset, as FillAt has it.
class Guard {
  public:
    // Fills the bytes of `region` behind its first `used`.
    void Fill(const GuardedRegion& region, std::size_t used) {
        Cover(region.size());
        std::memcpy(region.data() + used, fill_.data() + used, region.size() - used);
    }
    // True when a byte behind the first `used` no longer holds its fill.
    bool Touched(const GuardedRegion& region, std::size_t used) const {
        return std::memcmp(region.data() + used, fill_.data() + used, region.size() - used) != 0;
    }

  private:
    void Cover(std::size_t size) {
        for (std::size_t i = fill_.size(); i < size; ++i) {
            fill_ += FillAt(i);
        }
    }
    std::string fill_;
};

std::string Seconds(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

int ServeCalls(Channel& channel) {
    if (!channel.Write(&kReady, 1)) {
        return 1;
    }
    std::uint32_t name_length = 0;
    if (!GetNumber(channel, name_length) || name_length > kMaxCodeLength) {
        return 1;
    }
    std::string name(name_length, '\0');
    if (!channel.Read(name.data(), name.size())) {
        return 1;
    }
    LibraryDecoder decoder(name);
    Guard guard;
    const GuardedRegion text(kTextStorage);
    std::unique_ptr<GuardedRegion> code;  // made anew only for a longer code
    for (;;) {
        std::uint32_t length = 0;
        if (!GetNumber(channel, length)) {
            return 0;  // the program is done with the decoder
        }
        if (length > kMaxCodeLength) {
            return 1;
        }
        const std::size_t code_storage = std::size_t{length} + 1;
        if (!code || code->size() < code_storage + kGuardBytes) {
            code.reset();
            code = std::make_unique<GuardedRegion>(code_storage);
        }
        // Exactly the code's characters and a NUL, and the 256 places and a NUL, as the
        // decoder's contract has them; the guard bytes follow each at once.
        if (!channel.Read(code->data(), length) || !channel.Read(text.data(), kTextStorage)) {
            return 1;
        }
        code->data()[length] = '\0';
        guard.Fill(*code, code_storage);
        guard.Fill(text, kTextStorage);

        std::string answer;
        try {
            decoder.Varnok(code->data(), text.data());
        } catch (const std::runtime_error& fault) {
            // The library did not load or lacks its entry: the program fails with this reason.
            const std::string why = std::string(fault.what()).substr(0, kMaxDetail);
            answer += kNotCalled;
            answer += '\0';
            PutNumber(answer, why.size());
            answer += why;
        }
        if (answer.empty()) {
            const unsigned overrun = (guard.Touched(*code, code_storage) ? kCodeOverrun : 0U) |
                                     (guard.Touched(text, kTextStorage) ? kTextOverrun : 0U);
            answer += kCalled;
            answer += static_cast<char>(overrun);
            PutNumber(answer, 0);
            answer.append(code->data(), code_storage);
            answer.append(text.data(), kTextStorage);
        }
        if (!channel.Write(answer.data(), answer.size())) {
            return 1;
        }
    }
}

}  // namespace decoder_host

using decoder_host::kTextStorage;

bool IsDecoderHost(int argc, char** argv) {
    return argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], kDecoderHostSwitch) == 0;
}

ProcessDecoder::ProcessDecoder(std::string library_name, std::string host,
                               std::chrono::milliseconds time_limit)
    : library_name_(std::move(library_name)), host_(std::move(host)), time_limit_(time_limit) {}

ProcessDecoder::~ProcessDecoder() {
    if (running_) {
        running_->Close();
    }
}

void ProcessDecoder::Fail(std::string reason) {
    failure_ = std::move(reason);
    if (running_) {
        running_->Kill();
        running_.reset();
    }
    throw std::runtime_error(failure_);
}

void ProcessDecoder::StartSoon() noexcept {
    if (running_ || start_fault_ || !failure_.empty()) {
        return;
    }
    try {
        running_ = decoder_host::StartHost(host_);
        running_->SetDeadline(decoder_host::Clock::now() + kStartLimit);
    } catch (...) {
        start_fault_ = std::current_exception();
    }
}

void ProcessDecoder::Start() {
    if (start_fault_) {
        std::rethrow_exception(std::exchange(start_fault_, nullptr));
    }
    if (!running_) {
        running_ = decoder_host::StartHost(host_);
        running_->SetDeadline(decoder_host::Clock::now() + kStartLimit);
    }
    decoder_host::HostProcess& host = *running_;
    char ready = '\0';
    const bool heard = host.Read(&ready, 1);
    if (heard && ready == decoder_host::kReady) {
        ready_ = true;
        return;
    }
    if (heard) {
        Fail("the decoder's process gave an answer of a form of its own");
    }
    const std::string ended = host.TimedOut() ? std::string() : host.WaitForEnd();
    Fail(ended.empty()
             ? "the decoder's process did not start within " + decoder_host::Seconds(kStartLimit)
             : "the decoder's process could not be started: it " + ended);
}

void ProcessDecoder::Varnok(char* code, char* text) {
    if (!failure_.empty()) {
        throw std::runtime_error(failure_);
    }
    const std::size_t length = std::strlen(code);
    if (length > decoder_host::kMaxCodeLength) {
        throw std::runtime_error("the option code is too long for the decoder");
    }
    std::string request;
    if (!ready_) {
        Start();
        const std::string library = decoder_host::LibraryForHost(library_name_);
        decoder_host::PutNumber(request, library.size());
        request += library;
    }
    // From here on the time is the decoder's: the call's limit starts now.
    const auto deadline = decoder_host::Clock::now() + time_limit_;
    decoder_host::PutNumber(request, length);
    request.append(code, length);
    request.append(text, kTextStorage);

    decoder_host::HostProcess& host = *running_;
    host.SetDeadline(deadline);
    // Why the host gave no answer: it ran out of time, or it ended; and what it was refused.
    const auto no_answer = [&]() {
        std::string ended = host.TimedOut() ? std::string() : host.WaitForEnd();
        const std::string refused = host.Refused();
        Fail((ended.empty()
                  ? "the decoder did not answer within " + decoder_host::Seconds(time_limit_)
                  : "the decoder " + ended) +
             (refused.empty() ? std::string() : "; it tried " + refused + ", which was refused"));
    };
    if (!host.Write(request.data(), request.size())) {
        no_answer();
    }
    char head[2];
    std::uint32_t detail_length = 0;
    if (!host.Read(head, sizeof(head)) || !decoder_host::GetNumber(host, detail_length)) {
        no_answer();
    }
    const auto overrun = static_cast<unsigned char>(head[1]);
    if ((head[0] != decoder_host::kCalled && head[0] != decoder_host::kNotCalled) ||
        overrun > (decoder_host::kCodeOverrun | decoder_host::kTextOverrun) ||
        detail_length > decoder_host::kMaxDetail) {
        Fail("the decoder's process gave an answer of a form of its own");
    }
    std::string detail(detail_length, '\0');
    if (!host.Read(detail.data(), detail.size())) {
        no_answer();
    }
    if (head[0] == decoder_host::kNotCalled) {
        Fail(detail.empty() ? "the decoder library could not be called" : detail);
    }
    std::string code_left(length + 1, '\0');
    std::string text_left(kTextStorage, '\0');
    if (!host.Read(code_left.data(), code_left.size()) ||
        !host.Read(text_left.data(), text_left.size())) {
        no_answer();
    }
    if ((overrun & decoder_host::kCodeOverrun) != 0) {
        Fail("the decoder wrote past the option code (its " + std::to_string(length) +
             " characters and the NUL)");
    }
    if ((overrun & decoder_host::kTextOverrun) != 0) {
        Fail("the decoder wrote past the 256 places and the NUL of the option text");
    }
    code_left.copy(code, code_left.size());
    text_left.copy(text, text_left.size());
}

}  // namespace bx
