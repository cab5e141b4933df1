// The one owner of a Windows handle: closed at the end of its scope without changing the last
// error. Null and INVALID_HANDLE_VALUE both mean none (the calls that make handles give one or the
// other when they fail). Needs <windows.h>.
#pragma once

#include <windows.h>

#include <utility>

namespace bx {

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.h_, INVALID_HANDLE_VALUE));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    // Closes the handle (keeping the last error) and holds `h` instead.
    void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (ok()) {
            const DWORD saved = ::GetLastError();
            ::CloseHandle(h_);
            ::SetLastError(saved);
        }
        h_ = h;
    }
    // Gives the handle up without closing it.
    HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace bx
