// The decoder library that would be loaded on Windows, in LoadLibraryA's search order after
// SetDllDirectoryA("") (decoder/library_decoder_win32.cpp). Needs <windows.h> (kernel32).
#include <windows.h>

#include <string>
#include <vector>

#include "cli/decoder_place.h"

namespace bx {
namespace {

constexpr const char* kLibraryFile = "Varnok.dll";

// A folder's name from one of the calls that fill a buffer; "" when it failed.
template <typename Call>
std::string FolderOf(Call call) {
    std::string folder(MAX_PATH + 1, '\0');
    const UINT size = call(folder.data(), static_cast<UINT>(folder.size()));
    if (size == 0 || size >= folder.size()) {
        return {};
    }
    folder.resize(size);
    return folder;
}

bool IsFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::string> DecoderToLoad() {
    std::vector<std::string> folders;
    std::string program = FolderOf([](char* buffer, UINT size) {
        return static_cast<UINT>(::GetModuleFileNameA(nullptr, buffer, size));
    });
    const std::size_t slash = program.find_last_of("\\/");
    folders.push_back(slash == std::string::npos ? std::string() : program.substr(0, slash));
    folders.push_back(FolderOf(::GetSystemDirectoryA));
    folders.push_back(FolderOf(::GetWindowsDirectoryA));
    const DWORD path_size = ::GetEnvironmentVariableA("PATH", nullptr, 0);
    if (path_size > 0) {
        std::string path(path_size, '\0');
        const DWORD got = ::GetEnvironmentVariableA("PATH", path.data(), path_size);
        path.resize(got < path_size ? got : 0);
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = path.find(';', start);
            folders.push_back(path.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    for (std::string folder : folders) {
        if (folder.empty()) {
            continue;
        }
        if (folder.back() != '\\' && folder.back() != '/') {
            folder += '\\';
        }
        if (IsFile(folder + kLibraryFile)) {
            return folder + kLibraryFile;
        }
    }
    return std::nullopt;
}

}  // namespace bx
