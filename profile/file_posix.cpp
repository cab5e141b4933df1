// ProfileFile and SetProfileError on POSIX (profile/file.h): the settings file reached by the link
// rule (profile/file_path_posix.cpp), opened, locked (profile/file_lock_posix.cpp) and read whole
// under the open policy (profile/file_open_policy.h), and written back under the write policy
// (profile/file_policy.h) by a replace (profile/file_replace_posix.cpp) or in place
// (profile/file_in_place_posix.cpp). Needs POSIX file calls and Linux's fallocate and extended
// attribute calls.
#include "profile/file.h"

#include <fcntl.h>
#include <unistd.h>

#include "profile/backup.h"
#include "profile/file_open_policy.h"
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

namespace {

// What a get or a put holds of its file; the opener below works on it.
struct Held {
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

}  // namespace

struct ProfileFile::State : Held {};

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

// The open policy's primitives (profile/file_open_policy.h) on the way `held` was started on. The
// lock is waited for on the descriptor, within `deadline`; a name that leads elsewhere is opened
// again at once.
class Opener final : public FileOpener {
  public:
    Opener(Held& held, Clock::time_point deadline) : s_(held), deadline_(deadline) {}

    Found Open() override {
        // Way::Open refuses what is no regular file itself.
        switch (s_.way.Open(s_.for_write ? O_RDWR : O_RDONLY, s_.file, s_.info)) {
            case Opened::kYes:
                return Found::kFile;
            case Opened::kMissing:
                return Found::kMissing;
            case Opened::kFailed:
                break;
        }
        return Found::kFailed;
    }
    Locking Lock() override {
        if (s_.for_write) {
            return LockForPut(s_.file.get(), s_.way, s_.lock_file, deadline_, s_.checking)
                       ? Locking::kHeld
                       : Locking::kFailed;
        }
        // A get that had no lock in time reads anyway.
        if (posix::Lock(s_.file.get(), LockKind::kShared, deadline_) == Locked::kUnsupported) {
            LockFile::WaitWhileHeld(s_.way.folder(), s_.way.name(), deadline_);
        }
        return Locking::kHeld;
    }
    bool Stat() override { return fstat(s_.file.get(), &s_.info) == 0; }
    // A file that nobody may write carries the read-only attribute; root would write it.
    bool Writable() override {
        return (s_.info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 || Fail(EACCES);
    }
    // A get's way was checked as it was walked; a put's name is looked at again once locked.
    NameCheck StillNamed() override {
        return !s_.for_write || s_.way.Leads(s_.info) ? NameCheck::kSame : NameCheck::kMoved;
    }
    bool Read() override {
        // A get's length once locked: a write in place may have changed it meanwhile.
        return (s_.for_write || fstat(s_.file.get(), &s_.info) == 0) &&
               s_.contents.Read(s_.file.get(), static_cast<std::size_t>(s_.info.st_size));
    }
    void LetGo() override {
        const int error = errno;
        s_.file.Reset();
        errno = error;
    }

    Creators LockCreators() override {
        if (s_.way.through_link()) {
            Fail(ENOENT);  // a link to nothing
            return Creators::kFailed;
        }
        // Creators of the same name wait for each other at the folder (when it may be read).
        Fd folder = s_.way.ReadableFolder();
        if (folder.ok() &&
            !LockForPut(folder.get(), s_.way, s_.lock_file, deadline_, s_.checking)) {
            return Creators::kFailed;
        }
        struct stat st {};
        if (fstatat(s_.way.folder(), s_.way.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            s_.folder = std::move(folder);
            return Creators::kStillMissing;
        }
        return Creators::kAppeared;
    }
    void SweepCreators() override {}  // the put's Write removes gone writers' temporaries

    bool Pause(Retry /*why*/) override { return TimeLeft() || Fail(EWOULDBLOCK); }
    bool TimeLeft() const override { return Clock::now() < deadline_; }

  private:
    Held& s_;
    Clock::time_point deadline_;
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
    Opener opener(s, spending.deadline());
    return OpenToRead(opener);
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
    Opener opener(s, spending.deadline());
    return OpenToWrite(opener, s.checking);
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
