// The profile routines' file layer on Windows (profile/file.h): LockFileEx, a flushed temporary
// made with the file's owner and DACL and renamed over it, or a rewrite in place; symbolic links
// and junctions on the way followed only where their owner allows it. Needs <windows.h>, kernel32
// and advapi32 (the file's security).
//
// Names reach this layer as UTF-8 full paths (profile/profile_win32.cpp makes them from the
// caller's ANSI name), so that every character of a folder's name survives to the wide calls.
//
// How writers keep out of each other's way. A file cannot be renamed over while a handle to it is
// open (Wine refuses it for any handle; Windows for one that does not share deletion, as
// Kernel32's do not), so a put cannot keep its lock on the old file while the new one takes its
// place. (ReplaceFileW gets round that under Wine by moving the old file away first: for a moment
// the name leads nowhere, and a kill then leaves no file at all.)
// Instead the temporary carries the lock across: a writer locks its temporary before it lets go of
// the file, and renames the temporary, still open and locked, into the file's place. A writer
// that gets a file's lock looks for temporaries of that file whose writer holds them locked; while
// one is there, the file is about to be replaced, and the writer lets go and waits. Temporaries
// whose writer is gone (their lock free) are removed at once.
//
// The opens follow the open policy (profile/file_open_policy.h), the writes the write policy
// (profile/file_policy.h); the pieces are in profile/file_win32.h.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/backup.h"
#include "profile/file.h"
#include "profile/file_open_policy.h"
#include "profile/file_policy.h"
#include "profile/file_win32.h"

namespace bx {

using win32::ClearTemporaries;
using win32::CreatorLock;
using win32::Fail;
using win32::FinalNameOf;
using win32::FolderOf;
using win32::HasNamedStreams;
using win32::IsRegular;
using win32::kKeptAttributes;
using win32::kRenameTries;
using win32::kRenameWaitMs;
using win32::kShareAll;
using win32::kUnkeptAttributes;
using win32::LinksAllowedOn;
using win32::MakeTemporaryLike;
using win32::NameLeadsTo;
using win32::OpenedThroughAllowedLinks;
using win32::ReadWhole;
using win32::RefusedSecurity;
using win32::SameFile;
using win32::TemporariesOf;
using win32::Temporary;
using win32::TryLock;
using win32::Waiter;
using win32::WideOf;
using win32::WritePieces;

namespace {

// What a get or a put holds of its file; the opener below works on it.
struct Held {
    std::wstring path;        // as given
    std::wstring final_path;  // links followed: where the file is replaced
    Handle file;              // open (and locked) while the file exists
    BY_HANDLE_FILE_INFORMATION info{};
    bool exists = false;
    bool for_write = false;
    bool checking = false;  // OpenToCheckWrite: nothing is made, removed or written
    std::string given;      // the name as given, to name a missing folder
    CreatorLock creator;    // held while a put creates the file
    std::string bytes = win32::TakeReadBuffer();
    LockBudget* budget = nullptr;  // OpenForWrite's, which Write spends if it must lock again

    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { win32::GiveBackReadBuffer(std::move(bytes)); }
};

// The open policy's primitives (profile/file_open_policy.h) on the name `held` was given. A lock
// is tried once; while another holds it, the policy lets the file go and waits here, since an
// open handle would stop that writer's rename.
class Opener final : public FileOpener {
  public:
    Opener(Held& held, LockBudget& budget) : s_(held), budget_(budget), waiter_(budget) {}

    Found Open() override {
        // A get shares deletion, so that a writer's rename is not held up by this reader. A put
        // opens for reading and writing as Kernel32 opens it, so that a program that holds it
        // open without sharing writes makes this fail with ERROR_SHARING_VIOLATION. Deletion is
        // shared too: the temporary that another put has just renamed into the file's place is
        // still open for deletion, and would refuse this open otherwise.
        const DWORD access = s_.for_write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        s_.file.Reset(::CreateFileW(s_.path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!s_.file.ok()) {
            return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Found::kMissing : Found::kFailed;
        }
        if (!IsRegular(s_.file.get())) {
            s_.file.Reset();
            return Found::kNotRegular;
        }
        return Found::kFile;
    }
    Locking Lock() override {
        if (TryLock(s_.file.get(), s_.for_write)) {
            return Locking::kHeld;
        }
        // Any other failure: no locks here. A get reads anyway; a put fails rather than write
        // unguarded.
        return ::GetLastError() == ERROR_LOCK_VIOLATION ? Locking::kBusy : Locking::kFailed;
    }
    bool Stat() override { return ::GetFileInformationByHandle(s_.file.get(), &s_.info) != FALSE; }
    // Windows refuses to open a read-only file for writing; Wine lets root open one.
    bool Writable() override {
        return (s_.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
               Fail(ERROR_ACCESS_DENIED);
    }
    NameCheck StillNamed() override {
        BY_HANDLE_FILE_INFORMATION read_info{};
        const BY_HANDLE_FILE_INFORMATION& info = s_.for_write ? s_.info : read_info;
        if (!s_.for_write && !::GetFileInformationByHandle(s_.file.get(), &read_info)) {
            return MovedOrFailed();
        }
        s_.final_path = FinalNameOf(s_.file.get(), s_.path);
        if (!OpenedThroughAllowedLinks(s_.final_path, s_.path, info)) {
            return MovedOrFailed();
        }
        // Another writer may have put a new file in this one's place before the lock was had, or
        // be about to (its temporary locked): then this one waits and tries again. Temporaries
        // are only removed while the name leads to the locked file (a writer that holds the
        // current file's lock is the only one that makes them); the name is checked again after
        // them, since one may have been renamed into its place meanwhile.
        if (s_.for_write) {
            const std::vector<std::wstring> temporaries = TemporariesOf(s_.final_path);
            if ((!temporaries.empty() && !s_.checking &&
                 (!NameLeadsTo(s_.final_path, s_.info) || !ClearTemporaries(temporaries))) ||
                !NameLeadsTo(s_.final_path, s_.info)) {
                moved_error_ = ERROR_LOCK_VIOLATION;
                return NameCheck::kMoved;
            }
        }
        s_.exists = true;
        return NameCheck::kSame;
    }
    bool Read() override {
        const bool read = ReadWhole(s_.file.get(), s_.bytes);
        if (!s_.for_write) {
            s_.file.Reset();  // a get keeps nothing open
        }
        return read;
    }
    void LetGo() override { s_.file.Reset(); }

    Creators LockCreators() override {
        // The folders on the way are checked as for a file that exists.
        if (!LinksAllowedOn(s_.path) || !s_.creator.Acquire(s_.path, budget_)) {
            return Creators::kFailed;
        }
        if (::GetFileAttributesW(s_.path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            s_.final_path = s_.path;
            s_.exists = false;
            s_.bytes.clear();
            return Creators::kStillMissing;
        }
        s_.creator.Release();  // made meanwhile: open it
        return Creators::kAppeared;
    }
    // What a creating put left when it was killed or the power went: no other put creates the
    // file while this one holds the creators' lock.
    void SweepCreators() override { ClearTemporaries(TemporariesOf(s_.path)); }

    // A name made meanwhile is opened again at once; a lock held or a name moved is waited for.
    // Once the budget is spent: ERROR_LOCK_VIOLATION, or ERROR_RETRY for a name that led through
    // links elsewhere.
    bool Pause(Retry why) override {
        return why == Retry::kAppeared || waiter_.Wait() ||
               Fail(why == Retry::kBusy ? ERROR_LOCK_VIOLATION : moved_error_);
    }
    bool TimeLeft() const override { return budget_.left().count() > 0; }

  private:
    // After a failed check: a name that now leads elsewhere through links (ERROR_RETRY) is opened
    // again; any other failure ends the open.
    NameCheck MovedOrFailed() {
        if (::GetLastError() != ERROR_RETRY) {
            return NameCheck::kFailed;
        }
        moved_error_ = ERROR_RETRY;
        return NameCheck::kMoved;
    }

    Held& s_;
    LockBudget& budget_;
    Waiter waiter_;
    DWORD moved_error_ = ERROR_LOCK_VIOLATION;  // why the name was last found moved
};

}  // namespace

struct ProfileFile::State : Held {};

void SetProfileError(ProfileError error) {
    switch (error) {
        case ProfileError::kNone:
            return;
        case ProfileError::kInvalidName:
        case ProfileError::kStartsWithMark:
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return;
        case ProfileError::kNoMemory:
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return;
    }
}

ProfileFile::ProfileFile() : state_(std::make_unique<State>()) {}
ProfileFile::~ProfileFile() = default;

bool ProfileFile::exists() const { return state_->exists; }
std::string_view ProfileFile::bytes() const { return state_->bytes; }

bool ProfileFile::OpenForRead(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.given = path;
    if (!WideOf(path, s.path)) {
        return false;
    }
    Opener opener(s, budget);
    return OpenToRead(opener);
}

bool ProfileFile::OpenForWrite(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.for_write = true;
    s.budget = &budget;
    s.given = path;
    if (!WideOf(path, s.path)) {
        return false;
    }
    Opener opener(s, budget);
    return OpenToWrite(opener, s.checking);
}

namespace {

// The write policy's primitives (profile/file_policy.h) on a file opened for a put.
class Writer final : public FileWriter {
  public:
    Writer(Handle& file, const std::wstring& final_path, const BY_HANDLE_FILE_INFORMATION& info,
           LockBudget& budget)
        : file_(file), final_path_(final_path), info_(info), budget_(budget) {}

    Stored Create(const ProfileEdit& edit) override {
        // Written whole beside it, then created by a rename that never replaces.
        Temporary temporary;
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        if (!temporary.Create(final_path_) || !WritePieces(temporary.get(), edit) ||
            !::SetFileInformationByHandle(temporary.get(), FileBasicInfo, &basic, sizeof basic) ||
            !::FlushFileBuffers(temporary.get()) || !temporary.PutInPlace(final_path_, false)) {
            return Stored::kFailed;
        }
        return Confirmed(temporary.get());
    }

    // Other links, attributes or streams of its own.
    bool KeepsOnlyInPlace() override {
        return info_.nNumberOfLinks > 1 || (info_.dwFileAttributes & kUnkeptAttributes) != 0 ||
               HasNamedStreams(final_path_);
    }

    Stored Replace(const ProfileEdit& edit) override {
        // An owner or security that a new file cannot take: in place.
        if (!MakeTemporaryLike(file_.get(), final_path_, temporary_)) {
            return RefusedSecurity(::GetLastError()) ? Stored::kInPlace : Stored::kFailed;
        }
        if (!WritePieces(temporary_.get(), edit)) {
            return Stored::kFailed;
        }
        FILE_BASIC_INFO basic{};
        basic.CreationTime.LowPart = info_.ftCreationTime.dwLowDateTime;
        basic.CreationTime.HighPart = static_cast<LONG>(info_.ftCreationTime.dwHighDateTime);
        basic.FileAttributes = (info_.dwFileAttributes & kKeptAttributes) != 0
                                   ? info_.dwFileAttributes & kKeptAttributes
                                   : FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(temporary_.get(), FileBasicInfo, &basic, sizeof basic)) {
            return Stored::kInPlace;
        }
        if (!::FlushFileBuffers(temporary_.get())) {
            return Stored::kFailed;
        }
        // The temporary, locked, now stands for the file: writers that get the file's lock from
        // here on find it and wait.
        file_.Reset();
        for (int tries = 0; tries < kRenameTries; ++tries) {
            if (temporary_.PutInPlace(final_path_, true)) {
                return Confirmed(temporary_.get());
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
                return Stored::kFailed;
            }
            ::Sleep(kRenameWaitMs);
        }
        return Stored::kInPlace;  // another program keeps the file open
    }

    bool BackToFile() override {
        if (!file_.ok()) {
            // Back to the file, under its lock again, to write it in place. Our writers keep off
            // while the temporary is held. The wait is spent from the put's own budget, so that
            // the whole put keeps within it.
            Waiter waiter(budget_);
            for (;;) {
                file_.Reset(::CreateFileW(final_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
                if (!file_.ok()) {
                    return false;
                }
                if (TryLock(file_.get(), true)) {
                    break;
                }
                file_.Reset();
                if (!waiter.Wait()) {
                    return Fail(ERROR_LOCK_VIOLATION);
                }
            }
            // The same file, unchanged since it was read (a program that ignores the lock may
            // have written it meanwhile).
            BY_HANDLE_FILE_INFORMATION now{};
            if (!::GetFileInformationByHandle(file_.get(), &now) || !SameFile(now, info_) ||
                now.nFileSizeHigh != info_.nFileSizeHigh ||
                now.nFileSizeLow != info_.nFileSizeLow ||
                ::CompareFileTime(&now.ftLastWriteTime, &info_.ftLastWriteTime) != 0) {
                return Fail(ERROR_LOCK_VIOLATION);
            }
        }
        temporary_.Discard();
        return true;
    }

    bool Reserve(std::size_t old_size, std::size_t size) override {
        return win32::Reserve(file_.get(), old_size, size);
    }
    bool WriteAt(const std::vector<std::string_view>& pieces, std::size_t offset) override {
        if (pieces.size() == 1) {
            return win32::WriteAt(file_.get(), pieces.front(), offset);
        }
        std::string joined;  // in one write
        for (const std::string_view piece : pieces) {
            joined.append(piece);
        }
        return win32::WriteAt(file_.get(), joined, offset);
    }
    bool SetLength(std::size_t size) override { return win32::SetLength(file_.get(), size); }
    bool Flush() override { return ::FlushFileBuffers(file_.get()) != FALSE; }
    unsigned long LastError() const override { return ::GetLastError(); }
    void SetLastError(unsigned long error) const override {
        ::SetLastError(static_cast<DWORD>(error));
    }

  private:
    // After the rename by handle, the file's flush, which on NTFS also commits the journalled
    // rename, so that a put that returns success has its new name on disk too (under Wine it
    // flushes the file alone). Refused by the disk: the new text is in place, unconfirmed.
    static Stored Confirmed(HANDLE renamed) {
        return ::FlushFileBuffers(renamed) ? Stored::kDone : Stored::kUnconfirmed;
    }

    Handle& file_;
    const std::wstring& final_path_;
    const BY_HANDLE_FILE_INFORMATION& info_;
    LockBudget& budget_;
    Temporary temporary_;  // a replace's, held (locked) until the file is back or replaced
};

}  // namespace

bool ProfileFile::OpenToCheckWrite(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.checking = true;
    if (!OpenForWrite(path, budget)) {
        return false;
    }
    if (s.exists) {
        return true;  // written in place where its folder refuses the temporary
    }
    // A new file is made in the folder: the right to add one, asked of the folder's handle,
    // which makes nothing. A folder that cannot be asked so is left to the put.
    const Handle folder(::CreateFileW(FolderOf(s.final_path).c_str(), FILE_ADD_FILE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return folder.ok() || ::GetLastError() != ERROR_ACCESS_DENIED;
}

std::string ProfileFile::MissingFolder() const {
    if (::GetLastError() != ERROR_PATH_NOT_FOUND) {
        return {};
    }
    const std::string& given = state_->given;
    const std::size_t slash = given.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : given.substr(0, slash);
}

bool ProfileFile::Write(const ProfileEdit& edit) {
    State& s = *state_;
    if (!s.for_write || s.checking) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!edit.changed()) {
        return true;
    }
    Writer writer(s.file, s.final_path, s.info, *s.budget);
    return WriteNewText(writer, s.exists, s.bytes, edit, unconfirmed_);
}

bool ProfileFile::CanBackup() const { return true; }

bool ProfileFile::Backup(std::string& made) {
    State& s = *state_;
    if (!s.for_write || s.checking || !s.exists) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::wstring wide;
    const bool done = win32::WriteSettingsBackup(s.file.get(), s.path, s.bytes, wide);
    const DWORD error = ::GetLastError();
    // In the caller's code page, as the settings file was named.
    made.clear();
    const int length = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
    if (length > 0) {
        made.resize(static_cast<std::size_t>(length));
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), made.data(),
                              length, nullptr, nullptr);
    }
    return done || Fail(error);
}

}  // namespace bx
