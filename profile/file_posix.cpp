// ProfileFile and SetProfileError on POSIX (profile/file.h): the settings file reached by the link
// rule and opened (profile/file_path_posix.cpp), locked (profile/file_lock_posix.cpp), read whole,
// and written back under the write policy (profile/file_policy.h) by a replace
// (profile/file_replace_posix.cpp) or in place (profile/file_in_place_posix.cpp). Needs POSIX file
// calls and Linux's fallocate and extended attribute calls.
#include "profile/file.h"

#include <fcntl.h>
#include <unistd.h>

#include "profile/backup.h"
#include "profile/file_posix.h"

namespace bx {

using posix::Clock;
using posix::Contents;
using posix::Fail;
using posix::Fd;
using posix::Lock;
using posix::Locked;
using posix::LockFile;
using posix::LockKind;
using posix::Opened;
using posix::Way;

void SetProfileError(ProfileError error) {
    switch (error) {
        case ProfileError::kNone:
            return;
        case ProfileError::kInvalidName:
        case ProfileError::kStartsWithMark:
            errno = EINVAL;
            return;
        case ProfileError::kNoMemory:
            errno = ENOMEM;
            return;
    }
}

struct ProfileFile::State {
    std::string path;    // the file's name as given
    Way way;             // its folder, held, and its name there (a link's target's)
    Fd file;             // the file, open and locked; none for a file that does not exist yet
    Fd folder;           // a put that creates the file: its folder, locked against other creators
    LockFile lock_file;  // where the file system has no flock: the lock, beside the file
    struct stat info {};
    Contents contents;
    bool for_write = false;
    bool checking = false;  // OpenToCheckWrite: nothing is made, nothing written
};

namespace {

// Spends what a call waited from its lock budget at the end of its scope.
class Spending {
  public:
    explicit Spending(LockBudget& budget)
        : budget_(budget), start_(Clock::now()), deadline_(start_ + budget.left()) {}
    ~Spending() {
        budget_.Spend(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_));
    }
    Spending(const Spending&) = delete;
    Spending& operator=(const Spending&) = delete;
    Clock::time_point deadline() const { return deadline_; }

  private:
    LockBudget& budget_;
    Clock::time_point start_;
    Clock::time_point deadline_;
};

// Takes the lock of a put on `fd` (the file, or for a new file its folder): flock, or the lock
// file of the file that `way` names where flock is not supported. False with errno.
// With `checking`, no lock file is made: another writer's is waited for, and a folder in which
// none could be made fails as Take would.
bool LockForPut(int fd, const Way& way, LockFile& lock_file, Clock::time_point deadline,
                bool checking) {
    if (lock_file.HeldFor(way.folder(), way.name())) {
        return true;
    }
    lock_file.Release();  // one of a folder that the way has left
    switch (Lock(fd, LockKind::kExclusive, deadline)) {
        case Locked::kYes:
            return true;
        case Locked::kTimedOut:
            return false;
        case Locked::kUnsupported:
            break;
    }
    if (checking) {
        LockFile::WaitWhileHeld(way.folder(), way.name(), deadline);
        return faccessat(way.folder(), ".", W_OK | X_OK, AT_EACCESS) == 0 || Fail(ENOLCK);
    }
    return lock_file.Take(way.folder(), way.name(), deadline);
}

// The write policy's primitives (profile/file_policy.h) on a file opened for a put. The file is
// never let go before the new text is in place: the rename of a closed temporary over it keeps
// its lock.
class Writer final : public FileWriter {
  public:
    // `info` is the file's status; unused for a file that does not exist (`fd` -1).
    Writer(const Way& way, int fd, const struct stat& info) : way_(way), fd_(fd), info_(info) {}

    Stored Create(const ProfileEdit& edit) override {
        return posix::Replace(way_.folder(), way_.name(), -1, nullptr, edit);
    }
    // A file with other links is changed where it is, so that every name sees the change.
    bool KeepsOnlyInPlace() override { return info_.st_nlink > 1; }
    Stored Replace(const ProfileEdit& edit) override {
        return posix::Replace(way_.folder(), way_.name(), fd_, &info_, edit);
    }
    bool BackToFile() override { return true; }

    bool Reserve(std::size_t old_size, std::size_t size) override {
        return posix::Reserve(fd_, old_size, size);
    }
    bool WriteAt(const std::vector<std::string_view>& pieces, std::size_t offset) override {
        return posix::WriteAt(fd_, pieces, offset);
    }
    bool SetLength(std::size_t size) override {
        return posix::RetryOnEintr([&] { return ftruncate(fd_, static_cast<off_t>(size)); }) == 0;
    }
    bool Flush() override {
        return posix::RetryOnEintr([&] { return fsync(fd_); }) == 0;
    }
    unsigned long LastError() const override { return static_cast<unsigned long>(errno); }
    void SetLastError(unsigned long error) const override { errno = static_cast<int>(error); }

  private:
    const Way& way_;
    int fd_;
    const struct stat& info_;
};

}  // namespace

ProfileFile::ProfileFile() : state_(std::make_unique<State>()) {}
ProfileFile::~ProfileFile() = default;

bool ProfileFile::exists() const { return state_->file.ok(); }
std::string_view ProfileFile::bytes() const { return state_->contents.bytes(); }

bool ProfileFile::OpenForRead(const std::string& path, LockBudget& budget) {
    if (path.empty()) {
        return Fail(ENOENT);
    }
    const Spending spending(budget);
    State& s = *state_;
    s.path = path;
    if (!s.way.Start(path)) {
        return false;
    }
    Fd fd;
    switch (s.way.Open(O_RDONLY, fd, s.info)) {
        case Opened::kYes:
            break;
        case Opened::kMissing:
            return true;  // a file that does not exist in a folder that does: an empty profile
        case Opened::kFailed:
            return false;
    }
    // A shared lock, so that a write in place is never seen half done; a holder that keeps the
    // file longer does not stop the read.
    if (Lock(fd.get(), LockKind::kShared, spending.deadline()) == Locked::kUnsupported) {
        LockFile::WaitWhileHeld(s.way.folder(), s.way.name(), spending.deadline());
    }
    // Its length once locked: a write in place may have changed it meanwhile.
    if (fstat(fd.get(), &s.info) != 0 ||
        !s.contents.Read(fd.get(), static_cast<std::size_t>(s.info.st_size))) {
        return false;
    }
    s.file = std::move(fd);
    return true;
}

bool ProfileFile::OpenForWrite(const std::string& path, LockBudget& budget) {
    const Spending spending(budget);
    State& s = *state_;
    s.for_write = true;
    s.path = path;
    // A settings file reached through a symbolic link is replaced at its target: the way leads
    // into the target's folder.
    if (path.empty() || !s.way.Start(path)) {
        return path.empty() ? Fail(ENOENT) : false;
    }
    // Another writer may replace the file (by rename) while we wait for the lock; then the lock is
    // on a file that no longer has the name, and we try again. A name that does not exist yet is
    // locked at its folder, and tried again once it exists.
    for (bool first = true;; first = false) {
        // Tried once even with no time left, as a lock that is free needs none.
        if (!first && Clock::now() >= spending.deadline()) {
            return Fail(EWOULDBLOCK);
        }
        Fd fd;
        switch (s.way.Open(O_RDWR, fd, s.info)) {
            case Opened::kYes:
                break;
            case Opened::kFailed:
                return false;
            case Opened::kMissing: {
                if (s.way.through_link()) {
                    return Fail(ENOENT);  // a link to nothing
                }
                // Creators of the same name wait for each other at the folder (when it may be
                // read).
                Fd folder = s.way.ReadableFolder();
                if (folder.ok() && !LockForPut(folder.get(), s.way, s.lock_file,
                                               spending.deadline(), s.checking)) {
                    return false;
                }
                struct stat st {};
                if (fstatat(s.way.folder(), s.way.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT) {
                    s.folder = std::move(folder);
                    return true;
                }
                continue;
            }
        }
        // Its status once locked: another writer may have changed it in place meanwhile.
        if (!LockForPut(fd.get(), s.way, s.lock_file, spending.deadline(), s.checking) ||
            fstat(fd.get(), &s.info) != 0) {
            return false;
        }
        // A file that nobody may write carries the read-only attribute; root would write it.
        if ((s.info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            return Fail(EACCES);
        }
        if (s.way.Leads(s.info)) {
            if (!s.checking &&
                !s.contents.Read(fd.get(), static_cast<std::size_t>(s.info.st_size))) {
                return false;
            }
            s.file = std::move(fd);
            return true;
        }
    }
}

bool ProfileFile::OpenToCheckWrite(const std::string& path, LockBudget& budget) {
    State& s = *state_;
    s.checking = true;
    if (!OpenForWrite(path, budget)) {
        return false;
    }
    // A file that exists is written in place where its folder refuses the temporary; a new one
    // must be made in the folder.
    return s.file.ok() || faccessat(s.way.folder(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

std::string ProfileFile::MissingFolder() const {
    return errno == ENOENT ? posix::MissingFolder() : std::string();
}

bool ProfileFile::Write(const ProfileEdit& edit) {
    State& s = *state_;
    if (!s.for_write || s.checking) {
        return Fail(EBADF);
    }
    if (!edit.changed()) {
        return true;
    }
    // Temporaries of gone writers go before the write (Windows removes them at the open).
    posix::RemoveStaleTemporaries(s.way.folder(), s.way.name());
    Writer writer(s.way, s.file.get(), s.info);
    return WriteNewText(writer, s.file.ok(), s.contents.bytes(), edit, unconfirmed_);
}

bool ProfileFile::CanBackup() const {
    const State& s = *state_;
    return faccessat(s.way.folder(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool ProfileFile::Backup(std::string& made) {
    State& s = *state_;
    if (!s.for_write || s.checking || !s.file.ok()) {
        return Fail(EBADF);
    }
    const posix::BackupOwner owner{s.info.st_uid, s.info.st_gid, s.info.st_mode};
    std::string name;
    const bool done =
        posix::WriteSettingsBackup(s.way.folder(), s.way.name(), owner, s.contents.bytes(), name);
    const int error = errno;
    const std::string& folder = s.way.shown();
    made = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    return done || Fail(error);
}

}  // namespace bx
