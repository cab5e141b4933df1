// The decoder library that would be loaded on Windows, where the host's LoadLibraryExA looks for it
// (decoder/library_decoder_win32.cpp): the program's folder, then System32, nowhere else. Needs
// <windows.h> (kernel32).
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
    // The two places the host's LoadLibraryExA searches, and only those: the program's folder,
    // where the host lies too, and System32.
    std::vector<std::string> folders;
    std::string program = FolderOf([](char* buffer, UINT size) {
        return static_cast<UINT>(::GetModuleFileNameA(nullptr, buffer, size));
    });
    const std::size_t slash = program.find_last_of("\\/");
    folders.push_back(slash == std::string::npos ? std::string() : program.substr(0, slash));
    folders.push_back(FolderOf(::GetSystemDirectoryA));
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
