// The log of runs on Windows: %LOCALAPPDATA%\BxUpdate, the local time and its bias, and one write
// to the log's own file (no reparse point, one name) opened for appending, under a lock that makes
// moving it aside one run's act. Needs <windows.h> (kernel32).
#include "platform/run_log.h"

#include <windows.h>

#include <vector>

namespace bx {
namespace {

// The folder holding `path` and each folder above it, made where missing. False when one cannot be
// made or is not a folder.
bool MakeFolders(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos || slash == 0 || path[slash - 1] == ':') {
        return true;  // a bare name, or a drive's root
    }
    const std::string dir = path.substr(0, slash);
    const DWORD attributes = ::GetFileAttributesA(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    if (!MakeFolders(dir)) {
        return false;
    }
    return ::CreateDirectoryA(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// How long a run waits for another run's turn at the log.
constexpr DWORD kLockWaitMs = 1000;

// The log opened for appending (and for reading, which its lock needs), or INVALID_HANDLE_VALUE.
// Only a file on a disk with one name will do: a reparse point (a symbolic link, a junction) is
// opened as itself, neither followed nor its target made, and not written; nor is a file that has
// a second name (a hard link).
HANDLE OpenLog(const std::string& path) {
    HANDLE file =
        ::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Whether `path` still names the file `file` is open on (another run may have moved it aside).
bool StillNamed(const std::string& path, HANDLE file) {
    HANDLE named = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = ::GetFileInformationByHandle(named, &a) &&
                      ::GetFileInformationByHandle(file, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

// The turn at the log: a lock on one byte far beyond any end the log reaches, which no write
// touches. False when it was not had within kLockWaitMs.
constexpr DWORD kTurnOffsetHigh = 0x7FFF0000;

bool TakeTurn(HANDLE file) {
    const DWORD until = ::GetTickCount() + kLockWaitMs;
    for (;;) {
        OVERLAPPED at{};
        at.OffsetHigh = kTurnOffsetHigh;
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            return true;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION ||
            static_cast<LONG>(::GetTickCount() - until) >= 0) {
            return false;
        }
        ::Sleep(2);
    }
}

bool WriteLine(HANDLE file, std::string_view line) {
    DWORD written = 0;
    return ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
}

}  // namespace

LocalTime LocalTimeNow() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone{};
    LONG bias = 0;
    switch (::GetTimeZoneInformation(&zone)) {
        case TIME_ZONE_ID_STANDARD:
            bias = zone.Bias + zone.StandardBias;
            break;
        case TIME_ZONE_ID_DAYLIGHT:
            bias = zone.Bias + zone.DaylightBias;
            break;
        case TIME_ZONE_ID_UNKNOWN:
            bias = zone.Bias;
            break;
        default:
            break;
    }
    // The bias is UTC minus local time.
    return {local.wYear,   local.wMonth,           local.wDay, local.wHour, local.wMinute,
            local.wSecond, static_cast<int>(-bias)};
}

std::string RunLogPath() {
    std::vector<char> value(MAX_PATH + 1);
    DWORD n =
        ::GetEnvironmentVariableA("LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n >= value.size()) {
        value.resize(n);
        n = ::GetEnvironmentVariableA("LOCALAPPDATA", value.data(),
                                      static_cast<DWORD>(value.size()));
    }
    if (n == 0 || n >= value.size()) {
        return {};
    }
    std::string folder(value.data(), n);
    if (folder.back() != '\\' && folder.back() != '/') {
        folder += '\\';
    }
    return folder + "BxUpdate\\BxUpdate.log";
}

bool AppendToRunLog(const std::string& path, std::string_view line, std::uint64_t limit) noexcept {
    try {
        if (path.empty() || !MakeFolders(path)) {
            return false;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            HANDLE file = OpenLog(path);
            if (file == INVALID_HANDLE_VALUE) {
                return false;
            }
            // Without the turn the line is still appended, but the log is not moved aside.
            if (!TakeTurn(file)) {
                const bool ok = WriteLine(file, line);
                ::CloseHandle(file);
                return ok;
            }
            if (!StillNamed(path, file)) {
                // Moved aside by the run whose turn it was: the log is a new file now.
                ::CloseHandle(file);
                continue;
            }
            LARGE_INTEGER size{};
            bool ok = false;
            if (::GetFileSizeEx(file, &size) &&
                RunLogIsFull(static_cast<std::uint64_t>(size.QuadPart), line.size(), limit) &&
                ::MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
                // Moved aside once, in this run's turn; a log that cannot be moved is written to
                // all the same.
                HANDLE fresh = OpenLog(path);
                ok = fresh != INVALID_HANDLE_VALUE && WriteLine(fresh, line);
                if (fresh != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(fresh);
                }
            } else {
                ok = WriteLine(file, line);
            }
            ::CloseHandle(file);  // ends the turn
            return ok;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace bx
