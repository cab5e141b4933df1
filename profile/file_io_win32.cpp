// The Windows profile file layer's reads and writes (profile/file_win32.h): a file read whole,
// bytes written at an offset, its length set, and room reserved; the rewrite in place that uses
// them is the policy's (profile/file_policy.cpp).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "profile/file_win32.h"

namespace bx::win32 {

// Reads from the handle's current position, so the handle must stand at the file's start.
bool ReadWhole(HANDLE file, std::string& bytes) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        return false;
    }
    // The limit, one byte under 2 GiB, also keeps the count passed to ReadFile within a DWORD.
    if (static_cast<std::uint64_t>(size.QuadPart) > std::uint64_t{0x7FFFFFFF}) {
        return Fail(ERROR_FILE_TOO_LARGE);
    }
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!::ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                        nullptr)) {
            return false;
        }
        if (got == 0) {
            break;  // the file got shorter meanwhile
        }
        done += got;
    }
    // Drops the zero bytes of the first resize that no read filled.
    bytes.resize(done);
    return true;
}

namespace {

// One buffer per thread, so that taking it and giving it back need no lock.
std::string& KeptReadBuffer() noexcept {
    thread_local std::string kept;
    return kept;
}

}  // namespace

// Leaves the thread's slot empty, so a second take before the give-back gets a fresh string, never
// the same buffer.
std::string TakeReadBuffer() noexcept {
    std::string bytes;
    bytes.swap(KeptReadBuffer());
    bytes.clear();
    return bytes;
}

// Keeps the larger of the two buffers, up to kKeptReadBuffer; the other is freed with the
// parameter. A caller must move its string in, or only a copy's capacity is offered.
void GiveBackReadBuffer(std::string bytes) noexcept {
    std::string& kept = KeptReadBuffer();
    if (bytes.capacity() <= kKeptReadBuffer && bytes.capacity() > kept.capacity()) {
        bytes.clear();
        kept.swap(bytes);
    }
}

// The offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1. Chunks of at
// most 1 GiB fit a DWORD, and the loop carries on after a short write.
bool WriteAt(HANDLE file, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, &at)) {
            return false;
        }
        // A write that succeeds with no bytes would otherwise repeat for ever.
        if (written == 0) {
            return Fail(ERROR_DISK_FULL);
        }
        bytes.remove_prefix(written);
        offset += written;
    }
    return true;
}

// Cuts or extends the file without using or moving the handle's position, as SetEndOfFile would
// need.
bool SetLength(HANDLE file, std::uint64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

bool Reserve(HANDLE file, std::uint64_t old_length, std::uint64_t length) {
    // More than a shortcut: an allocation size below the file's length would cut the file.
    if (length <= old_length) {
        return true;
    }
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room)) {
        return true;
    }
    // These errors mean that room cannot be reserved this way, and the put goes on without it. Any
    // other, such as a full disk, fails here with the last error still set.
    const DWORD error = ::GetLastError();
    return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION;
}

// Writes the whole new text from offset 0, each piece where the one before ended: pieces of 10, 0
// and 5 bytes go to 0, 10 and 10. The length is not cut, so a longer old text keeps its tail until
// SetLength.
bool WritePieces(HANDLE file, const ProfileEdit& edit) {
    std::uint64_t at = 0;
    for (const std::string_view piece : edit.pieces()) {
        if (!WriteAt(file, piece, at)) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

}  // namespace bx::win32
