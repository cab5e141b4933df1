// The Windows profile file layer's locks (profile/file_win32.h): one byte far beyond the end of
// the file locked with LockFileEx, tried again within a budget, and a named mutex for the
// creators of a file that does not exist yet.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "profile/file_win32.h"

namespace bx::win32 {

bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

std::uint64_t Scramble() {
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                      (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 16) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    // splitmix64's finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

double NowMs() {
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

bool Waiter::Wait() {
    const auto left = budget_.left().count();
    if (left <= 0) {
        return false;
    }
    const auto most = static_cast<std::uint64_t>(std::min<long long>(2 + tries_ / 4, 16));
    const auto ms = static_cast<DWORD>(std::min<long long>(
        1 + static_cast<long long>(Scramble() % most), static_cast<long long>(left)));
    ++tries_;
    const double start = NowMs();
    ::Sleep(ms);
    budget_.Spend(std::chrono::milliseconds(static_cast<long long>(NowMs() - start + 0.5)));
    return true;
}

bool TryLock(HANDLE file, bool exclusive) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(file, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY,
                        0, 1, 0, &at) != FALSE;
}

bool CreatorLock::Acquire(const std::wstring& path, LockBudget& budget) {
    // One mutex for every spelling of the name: upper case as the file system folds names
    // (kernel32's own mapping, without the linguistic rules).
    std::wstring folded = path;
    if (!folded.empty()) {
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(),
                        static_cast<int>(path.size()), folded.data(),
                        static_cast<int>(folded.size()), nullptr, nullptr, 0);
    }
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (const wchar_t c : folded) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001B3ULL;
    }
    std::wstring name = L"Global\\bxupdate-create-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    }
    mutex_.Reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex_.ok()) {
        mutex_.Reset();
        return true;
    }
    Waiter waiter(budget);
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(mutex_.get(), 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            owned_ = true;
            return true;
        }
        if (!waiter.Wait()) {
            mutex_.Reset();
            return Fail(ERROR_LOCK_VIOLATION);
        }
    }
}

void CreatorLock::Release() {
    if (owned_) {
        const DWORD saved = ::GetLastError();
        ::ReleaseMutex(mutex_.get());
        ::SetLastError(saved);
        owned_ = false;
    }
    mutex_.Reset();
}

}  // namespace bx::win32
