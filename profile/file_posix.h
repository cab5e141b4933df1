// The pieces of the POSIX profile file layer (profile/file.h), one concern a file:
//   profile/file_io_posix.cpp         descriptors, paths, whole-file reads, writes
//   profile/file_path_posix.cpp       the way to the file, walked through held folders by the
//                                     link rule, and the file opened in the folder reached
//   profile/file_lock_posix.cpp       flock with a bounded wait, and the lock file where flock is
//                                     not supported; opening a regular file under its lock
//   profile/file_temporary_posix.cpp  temporary files beside the settings file, and those of
//                                     killed puts
//   profile/file_replace_posix.cpp    the new text put in the file's place, with its owner, mode
//                                     and extended attributes
//   profile/file_in_place_posix.cpp   room reserved in the file itself for a write in place
//   profile/file_posix.cpp            ProfileFile and SetProfileError, joining them under the
//                                     open and write policies (profile/file_open_policy.h,
//                                     profile/file_policy.h)
// Internal to those files (and to profile/system_profile_posix.cpp, which words a refused link, and
// profile/case_blind_name_posix.cpp, which finds names by the same walk); POSIX and Linux headers
// only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eintr_posix.h"
#include "platform/fd_posix.h"
#include "profile/engine.h"
#include "profile/file_policy.h"

namespace bx::posix {

// ---------------------------------------------------------------------------------------------
// profile/file_io_posix.cpp

// The descriptors are the shared owner (platform/fd_posix.h).
using bx::Fd;

// Sets errno and gives false, for the failure paths.
bool Fail(int error);

// A clock for lock waits: now, and the end of a wait that may take what `budget` has left.
using Clock = std::chrono::steady_clock;

// A pause of about `pause` (between half of it and all of it, by chance, so that waiters who
// started together do not keep trying together), cut to end by `deadline`.
void PauseBefore(Clock::duration pause, Clock::time_point deadline);

// Writes `pieces` one after another at `offset`, in one pwritev where the system takes them whole
// (and in more where it writes less); false with errno on failure.
bool WriteAt(int fd, std::vector<std::string_view> pieces, std::size_t offset);

// Flushes the entries of the folder that `folder` holds (O_PATH will do), so that a rename in it
// survives a crash. False with errno when the disk refused the flush (EIO, ENOSPC, ...); true
// where it was flushed, or where it cannot be: a folder that cannot be opened for it (one without
// read permission) or a file system that flushes no folders (EINVAL).
bool SyncFolder(int folder);

// A file's bytes, read whole into one buffer of its size.
class Contents {
  public:
    // Reads `size` bytes of `fd` from its start (fewer when it is shorter now); false with errno.
    // Throws only std::bad_alloc.
    bool Read(int fd, std::size_t size);
    std::string_view bytes() const { return {data_ ? data_.get() : "", size_}; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// profile/file_path_posix.cpp

enum class Opened { kYes, kMissing, kFailed };

// Why the last way of this thread was refused at a link: "<link> is a symbolic link of user 1001
// (mallory) to a file it does not own; not followed"; "" when it was not. Set with EACCES.
const std::string& LinkRefusal();

// The folder on the way that the last Way::Start found missing (ENOENT), as the path names it;
// "" when it found none.
const std::string& MissingFolder();

// The way to a settings file: its folder, held open, and its name there. Every name on the way is
// looked at and opened without following links; a symbolic link is followed only when it belongs
// to the user we run as or to root, or when what it leads to belongs to the link's owner, which
// is checked on the folder or the file that is then opened. At most 40 links on one way (ELOOP).
class Way {
  public:
    // Walks `path` to the folder of its last name (from "/", or from the current folder for a
    // relative name). False with errno: ENOENT (an empty `path` or a folder missing), ENOTDIR,
    // ELOOP, EACCES (a link refused: LinkRefusal says which), what openat says.
    bool Start(const std::string& path);

    // Opens the file by its name in the folder, with `flags` (O_RDONLY, O_RDWR) and O_NONBLOCK,
    // never following a link that was not checked: a link there is followed by the rule (and the
    // way moves on to the folder it leads to), and the file opened is checked for it. Only a
    // regular file is kept (EISDIR for a folder, EINVAL for anything else). kMissing: no file has
    // the name (the way then names where one would be made); kFailed: errno says why.
    Opened Open(int flags, Fd& file, struct stat& info);

    // Whether the name in the folder is still the file `info` says (not a link, not another).
    bool Leads(const struct stat& info) const;

    // The folder (an O_PATH descriptor) and the file's name in it.
    int folder() const { return folder_.get(); }
    const std::string& name() const;
    // The folder's path as walked (links followed), for names shown beside the file.
    const std::string& shown() const { return shown_; }
    // Whether the file's own name was a link, followed.
    bool through_link() const { return through_link_; }
    // The folder opened for reading (for flock, fsync, listing); not ok (errno) when it may not
    // be read.
    Fd ReadableFolder() const;

  private:
    // A link of another user on the way, whose owner must own what it leads to.
    struct Owed {
        uid_t owner;
        std::string link;  // its path, for the reason
    };
    struct Step {
        std::string name;
        std::vector<Owed> owed;  // what must own the folder or file that this name opens
    };
    bool WalkFolders();
    bool Follow(const Fd& link, const struct stat& info, Step step);
    static bool Refuse(const Owed& owed, const char* what);
    static bool Settle(const std::vector<Owed>& owed, const struct stat& reached, const char* what);

    Fd folder_;
    std::string shown_;  // the folder's path as walked, for reasons
    std::deque<Step> rest_;
    int links_ = 0;
    bool through_link_ = false;
};

// ---------------------------------------------------------------------------------------------
// profile/file_lock_posix.cpp

// The lock file of the settings file `name` in the folder `folder` where its file system has no
// flock: "." + name + ".bxupdate-lock" beside it, created exclusively by the writer that holds it
// and removed when it lets go.
class LockFile {
  public:
    LockFile() = default;
    ~LockFile() { Release(); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock file of `name` in `folder` (which it holds open until Release), waiting until
    // `deadline` for another writer to remove its own; one whose writer on this machine is gone is
    // removed first. False with errno: EWOULDBLOCK when it was held too long, ENOLCK when none can
    // be made (a folder that may not be written). Throws only std::bad_alloc.
    bool Take(int folder, const std::string& name, Clock::time_point deadline);
    bool held() const { return !name_.empty(); }
    // Whether it is held, and for `name` in the folder `folder` (which a link met on the way to
    // the file may have changed since it was taken).
    bool HeldFor(int folder, const std::string& name) const;
    // Removes the lock file, if it is still ours. Keeps errno.
    void Release();

    // Waits until `deadline` while another writer holds the lock file of `name` in `folder` (for a
    // get, which
    // reads anyway afterwards). Throws only std::bad_alloc.
    static void WaitWhileHeld(int folder, const std::string& name, Clock::time_point deadline);

  private:
    Fd folder_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The lock that a get or a put holds on a file: flock on its descriptor, or its lock file.
enum class LockKind { kShared, kExclusive };
enum class Locked { kYes, kTimedOut, kUnsupported };

// Takes flock `kind` on `fd`, waiting until `deadline` for other holders. kUnsupported: the file
// system has no flock (ENOLCK, EOPNOTSUPP).
Locked Lock(int fd, LockKind kind, Clock::time_point deadline);

// ---------------------------------------------------------------------------------------------
// profile/file_temporary_posix.cpp

// A temporary file beside the settings file `name` in `folder`, "." + name + ".bxupdate-" + six
// characters, locked by its writer for as long as it lives, and removed at the end of its scope
// unless renamed into place.
class Temporary {
  public:
    Temporary(int folder, const std::string& name);
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    // False (errno from openat) when it could not be made.
    bool ok() const { return file_.ok(); }
    int fd() const { return file_.get(); }
    // Closes the descriptor that was written; the lock stays. False with errno when the close
    // reports a failed write.
    bool Close() { return file_.Close(); }
    // Renames it to `name` in its folder; false with errno.
    bool RenameTo(const std::string& name);

  private:
    int folder_;
    std::string name_;
    Fd file_;
    Fd lock_;  // the same open file, kept until the end: its flock marks the writer alive
    bool created_ = false;
    bool renamed_ = false;
};

// Removes the temporary files of puts on the file `base` in `folder` whose writer is gone (their
// lock is free), whatever their age; one that cannot be opened to try its lock goes once it is a
// few minutes old. Changes nothing when the folder cannot be read; keeps errno.
void RemoveStaleTemporaries(int folder, const std::string& base);

// ---------------------------------------------------------------------------------------------
// profile/file_replace_posix.cpp

// How a replace ended (profile/file_policy.h). kUnconfirmed: the text is in place, but the
// flush that makes it durable failed (errno).
using bx::Stored;

// Writes `edit` to a temporary file beside `name` in `folder`, flushed to disk, and renames it over
// `name`,
// keeping the original's owner, permission bits and extended attributes. `original` is null for a
// new file. kInPlace: the file can be changed, but not replaced faithfully (the folder refuses
// new files or the rename, or the owner or an attribute could not be kept); nothing was changed.
// kFailed: errno says why; nothing was changed.
Stored Replace(int folder, const std::string& name, int original_fd, const struct stat* original,
               const ProfileEdit& edit);

// ---------------------------------------------------------------------------------------------
// profile/file_in_place_posix.cpp

// Reserves room for the file `fd` to grow from `old_size` to `size` bytes without changing its
// length (fallocate with FALLOC_FL_KEEP_SIZE), so that a full disk fails here, before any byte of
// a write in place changes. True, reserving nothing, where the file system cannot reserve that
// way (ext2); false with errno (ENOSPC, EDQUOT, ...).
bool Reserve(int fd, std::size_t old_size, std::size_t size);

}  // namespace bx::posix
