// The Windows profile file layer's temporaries (profile/file_win32.h): made beside the file and
// locked from the start, renamed into its place by handle, and those whose writer is gone
// removed.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "profile/file_win32.h"

namespace bx::win32 {
namespace {

// Carries a temporary from creation to its end through one open handle: Create makes and locks it,
// then PutInPlace renames it or Discard deletes it. The lock marks a living writer, which is how
// ClearTemporaries tells leftovers from work under way among the names that TemporariesOf lists.
// Renaming and deleting both go through the handle, so the lock need not be dropped first.
bool RenameTo(HANDLE file, const std::wstring& to, bool replace) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    // Counted in bytes without a terminator: a name of 10 characters gives 20. The zeroed buffer,
    // longer than the name needs, leaves a null after it.
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, to.data(), bytes);
    return ::SetFileInformationByHandle(file, FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size())) != FALSE;
}

// The file goes once its handles are closed, not at this call. The last error is restored so that
// the failure that led here still reaches the caller.
void DeleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    const DWORD saved = ::GetLastError();
    ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    ::SetLastError(saved);
}

// The length is checked first, which keeps the pointer and the substrings below within `name`. The
// base is compared without regard to case, as Windows file names are, but the mark must match
// exactly.
bool IsTemporaryOf(std::wstring_view name, std::wstring_view base) {
    if (name.size() != 1 + base.size() + kTemporaryMark.size() + kTemporaryTail ||
        name.front() != L'.' ||
        ::CompareStringOrdinal(name.data() + 1, static_cast<int>(base.size()), base.data(),
                               static_cast<int>(base.size()), TRUE) != CSTR_EQUAL ||
        name.substr(1 + base.size(), kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    return std::all_of(name.end() - kTemporaryTail, name.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    });
}

}  // namespace

bool Temporary::Create(const std::wstring& path, PSECURITY_DESCRIPTOR security) {
    static constexpr wchar_t kCharacters[] =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::wstring stem = FolderOf(path) + L"\\." + BaseOf(path) + std::wstring(kTemporaryMark);
    for (int tries = 0; tries < 100; ++tries) {
        std::uint64_t bits = Scramble();
        std::wstring name = stem;
        for (std::size_t i = 0; i < kTemporaryTail; ++i) {
            // Each character takes one base-62 digit, lowest first: 125 gives 125 % 62 = 1, 'B',
            // then 125 / 62 = 2, 'C', then 'A' for each zero left.
            name += kCharacters[bits % 62];
            bits /= 62;
        }
        // Hidden while it is a temporary; it takes the old file's attributes before it
        // takes its place.
        SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
        // CREATE_NEW fails on a name already taken, so another writer's temporary is never opened
        // here; only that failure leads to another name. DELETE access is what the later rename or
        // deletion by handle needs.
        file_.Reset(::CreateFileW(name.c_str(),
                                  GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL, kShareAll,
                                  security != nullptr ? &attributes : nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (file_.ok()) {
            if (!TryLock(file_.get(), true)) {
                Discard();
                return false;
            }
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

bool Temporary::PutInPlace(const std::wstring& to, bool replace) {
    // Once this is true, Discard only closes the handle: the file behind it is now the settings
    // file and must not be deleted. After a failed rename it stays false, so the caller may try
    // again or discard.
    placed_ = RenameTo(file_.get(), to, replace);
    return placed_;
}

void Temporary::Discard() {
    if (file_.ok() && !placed_) {
        DeleteOnClose(file_.get());
    }
    file_.Reset();
}

std::vector<std::wstring> TemporariesOf(const std::wstring& path) {
    const DWORD saved = ::GetLastError();
    const std::wstring folder = FolderOf(path);
    const std::wstring base = BaseOf(path);
    const std::wstring pattern = folder + L"\\." + base + std::wstring(kTemporaryMark) + L"*";
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // The pattern's * accepts a tail of any length, so IsTemporaryOf checks each name in
            // full. Folders and reparse points are passed over.
            if ((found.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                IsTemporaryOf(found.cFileName, base)) {
                names.push_back(folder + L"\\" + found.cFileName);
            }
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    ::SetLastError(saved);
    return names;
}

bool ClearTemporaries(const std::vector<std::wstring>& names) {
    const DWORD saved = ::GetLastError();
    bool clear = true;
    for (const std::wstring& name : names) {
        // A link put under this name since the listing is opened itself, not followed to its
        // target.
        Handle temporary(
            ::CreateFileW(name.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!temporary.ok()) {
            continue;  // gone meanwhile, or not ours to remove
        }
        if (!TryLock(temporary.get(), true)) {
            // A temporary whose lock cannot be had makes the result false, on which the opener
            // waits and tries again. The loop still goes on to remove the others.
            clear = false;
            continue;
        }
        // Marked while this handle holds the lock, so no writer can be using the file as its
        // temporary.
        DeleteOnClose(temporary.get());
    }
    ::SetLastError(saved);
    return clear;
}

}  // namespace bx::win32
