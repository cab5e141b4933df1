// The log of runs on Windows: %LOCALAPPDATA%\BxUpdate, the local time and its bias, and one write
// to a file opened for appending only. Needs <windows.h> (kernel32).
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

// The log opened for appending, or INVALID_HANDLE_VALUE. Only a file on a disk will do.
HANDLE OpenLog(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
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
        HANDLE file = OpenLog(path);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
            static_cast<std::uint64_t>(size.QuadPart) + line.size() > limit) {
            // Moved aside once; a log that cannot be moved is written to all the same.
            ::CloseHandle(file);
            const std::string old = path + ".1";
            ::MoveFileExA(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
            file = OpenLog(path);
            if (file == INVALID_HANDLE_VALUE) {
                return false;
            }
        }
        DWORD written = 0;
        const BOOL ok =
            ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        ::CloseHandle(file);
        return ok && written == line.size();
    } catch (...) {
        return false;
    }
}

}  // namespace bx
