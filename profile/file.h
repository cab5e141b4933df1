// The profile routines' file layer: one profile file opened, locked and read whole for a get or a
// put, and the new text of a put written back. It knows nothing of sections and keys; the engine
// (profile/engine.h) gives it the new text. The open and write policies, the same on every
// platform: profile/file_open_policy.h and profile/file_policy.h; their primitives: POSIX
// profile/file_posix.h, Windows profile/file_win32.h. No OS header here.
//
// THE WRITE CONTRACT (what every put promises, on both platforms; said here once for the code,
// which points here; README.md and the manual page say it in users' words)
//
// - Whole or unchanged. A put that returns success has written the whole new text and flushed it
//   to disk; a put that fails has changed no byte of the file (a full disk, a failed write or
//   flush, a lock not had in time, a file that may not be written). Several changes of one put
//   (WriteProfileKeys) land together or not at all. Only an interruption of the put itself (a
//   kill, a crash, a power cut) during a write in place can leave less, as said below. One
//   failure is told apart (ProfileFile::unconfirmed): the disk refused the last flush after the
//   file's text had changed (the flush after the rename: POSIX the folder's, Windows the file's;
//   or the file's flush in place), so that what the file holds is known in memory but not on
//   disk.
// - A power cut. A replace leaves the old text or the new one; until the folder's flush after
//   the rename (Windows: the file's flush after the rename by handle, which on NTFS commits the
//   journalled rename), the old one may come back. A power cut during a write in place, before the
//   file's flush, can leave each 4 KiB page from the first changed byte as the old text's or the
//   new text's, in any mix, at the old length, the new one or a page boundary between; where the
//   file grew, a page past the old end that did not reach the disk reads as zero bytes. The
//   reserved room changes none of that (it only makes a full disk fail before any byte changes). A
//   change within one page leaves the old or the new file. A lock file or a temporary that a power
//   cut leaves behind is removed by the next put (tests/crash_states explores every such state).
// - One writer at a time. A put holds an exclusive lock on the file from reading it until the new
//   text is in place, and after locking checks that the name still leads to the locked file
//   (another writer may have replaced it meanwhile); a put that creates the file locks its folder
//   (POSIX) or creates it exclusively (Windows) instead. It waits a few seconds at most for the
//   lock, then fails. A get takes a shared lock, so that it never sees a write in place half
//   done; it waits a few seconds at most, then reads anyway.
// - Where the file system has no locks (POSIX: flock fails with ENOLCK or EOPNOTSUPP, as on some
//   network file systems), the lock is a lock file beside the file, "." + name + ".bxupdate-lock",
//   created exclusively (O_EXCL) by the put that holds it and removed when it lets go; it names
//   its writer's process, machine and boot. One left by a put that is gone (a process of this
//   machine that no longer runs, an earlier boot of it, or a lock file still naming no writer ten
//   seconds on) is removed by the next put. One whose writer may be at work (a live process here,
//   any process of another machine) is waited for as a lock is, then the put fails; a get waits as
//   long, then reads. Where no lock file can be made either (a folder that may not be written),
//   the put fails with ENOLCK rather than write unlocked. Windows has no lock file: where
//   LockFileEx fails otherwise than for a lock held, the put fails with that error.
// - Links only where they cannot lead a get or a put astray (POSIX). A symbolic link on the way to
//   the file, its own name or any folder, is followed only when it belongs to the user the program
//   runs as or to root, or when what it leads to belongs to the link's own owner; else the get or
//   the put fails (EACCES) before any byte of the file is read, and the reason names the link and
//   its owner. The rule holds for what is opened, not for a name looked at earlier: the way is
//   walked one name at a time through folders held open, the file is opened in the folder reached
//   without following a link, the owner is checked on what was opened, and every later step of
//   the put (its temporary, the rename, the lock file, the sweep of temporaries, the folder's
//   flush) works in that same folder. Windows applies the same rule to reparse points whose owner
//   it can tell.
// - Regular files only. A FIFO, a device, a socket or a folder is refused at once, without
//   waiting on it.
// - Replaced where that keeps the file whole: the new text goes to a temporary file beside it,
//   "." + name + ".bxupdate-" + six characters, which is flushed and then put in the file's place
//   (POSIX: renamed over it with the file's owner, permission bits and extended attributes;
//   Windows: made with the file's owner and DACL, renamed over it by its handle, still locked,
//   with its attributes and creation time; a writer that gets the lock while a temporary is locked
//   waits, as for a lock).
// - In place where a replace would lose something: a file with more than one link, a folder that
//   refuses new files or the rename, an owner or attribute that a new file cannot keep, a file
//   that another program holds open so that the rename fails, a file with named streams,
//   compressed or encrypted (Windows). In place, room for the new length is reserved first
//   without changing what the file reads as, so that a full disk fails before any byte changes;
//   where the file system cannot reserve that way (ext2, whose fallocate can only grow the file;
//   Wine), nothing is reserved, and a full disk fails the write itself,
//   whose bytes are then put back. Only the bytes from the first one that differs are written; a
//   failed write puts the old bytes back. A kill during an in-place write can leave new bytes up to
//   some point after the first changed byte and old bytes after it, or, for a file that got
//   shorter, the new text followed by the last bytes of the old one; never a byte that was in
//   neither text. The changed bytes go out in one write, which a kill can cut only where it crosses
//   a 4 KiB page boundary of the file: a change near the end that stays within one page leaves the
//   old or the new file.
// - Temporaries of killed puts do not pile up: a writer holds a lock on its own temporary until it
//   is in place, and a put removes every temporary of the same file whose writer is gone (its
//   lock free), whatever its age. One that the put cannot open to try its lock (another user's)
//   is removed once it is five minutes old (POSIX).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "profile/engine.h"

namespace bx {

// How long lock waits may still take, spent by each wait; several calls may share one budget
// (the update's two readings of the carrier do).
class LockBudget {
  public:
    // A few seconds: long enough for any other put to finish, short enough for a technician.
    static constexpr std::chrono::milliseconds kDefault{5000};

    explicit LockBudget(std::chrono::milliseconds total = kDefault) : left_(total) {}
    std::chrono::milliseconds left() const { return left_; }
    void Spend(std::chrono::milliseconds spent) {
        left_ = spent >= left_ ? std::chrono::milliseconds{0} : left_ - spent;
    }

  private:
    std::chrono::milliseconds left_;
};

// Makes `error` the platform's last error (errno: EINVAL, ENOMEM; Windows: SetLastError with
// ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY). kNone leaves it as it is. Never throws.
void SetProfileError(ProfileError error);

// What a put that failed knows of the file it changed.
enum class Unconfirmed {
    kNo,           // nothing changed (or the put succeeded)
    kNewText,      // the new text is in the file's place, but the disk did not confirm the
                   // rename: a power cut may bring the old text back
    kOldTextBack,  // a write in place was not confirmed by the disk; the old text was written
                   // back, but a power cut may leave pages of either
};

// One profile file, opened by a get or a put and closed (its lock let go) at the end of its
// scope. Every call that fails returns false with the platform's last error set, and never
// throws but std::bad_alloc.
class ProfileFile {
  public:
    ProfileFile();
    ~ProfileFile();
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    // Opens the regular file `path` (a native name) for a get, under a shared lock had within
    // `budget` (read anyway when it is not), and reads it whole. False when it cannot be opened or
    // read (an empty `path` among them) or a link on the way is refused; a file that does not
    // exist in a folder that does counts as opened and empty.
    bool OpenForRead(const std::string& path, LockBudget& budget);

    // Opens `path` for a put, under an exclusive lock had within `budget`, and reads it whole. A
    // name that does not exist yet, in a folder that does, is opened as an empty new file
    // (exists() false), created only by Write; a link is followed to the file it names, as the
    // link rule above allows. False when the lock was not had in time, the file may not be
    // written, it is no regular file, a link on the way is refused, or the name is empty or leads
    // nowhere. Write spends what is left of `budget` if it must take the lock again (Windows, a
    // rename refused by another program's handle), so `budget` must outlive this file.
    bool OpenForWrite(const std::string& path, LockBudget& budget);

    // What OpenForWrite and a Write of a change would find, found without changing anything: the
    // same open (POSIX: O_RDWR, which changes no time; Windows: GENERIC_WRITE on OPEN_EXISTING),
    // the same exclusive lock within `budget` (let go with the file), and for a name that does
    // not exist yet, whether its folder takes a new file. A lock file is not made, no temporary
    // removed. False as OpenForWrite, or when the folder takes no new file; the file so opened
    // cannot be written.
    bool OpenToCheckWrite(const std::string& path, LockBudget& budget);

    // After an open that failed: the folder on the way that does not exist, as the name gives
    // it, or "" when a missing folder was not why.
    std::string MissingFolder() const;

    // Whether the file existed when it was opened.
    bool exists() const;
    // Its bytes as they were read; valid until the file is closed.
    std::string_view bytes() const;

    // Writes `edit` (made from bytes()) to a file opened for a put, as the contract above says:
    // replaced, or rewritten in place. Nothing is written when the edit changes nothing.
    bool Write(const ProfileEdit& edit);
    // Before the Write of a put that changes a file that exists: copies bytes() to a new backup
    // beside the file (profile/backup.h), flushed to disk, and gives its name in `made` (the
    // folder the file was opened in, then the backup's own name; the name tried when it fails).
    // False with the platform's last error when it could not be made whole; then none is left.
    bool Backup(std::string& made);
    // After OpenToCheckWrite of a file that exists: whether Backup could make a new file beside
    // it, as far as that is known without making one (POSIX: the folder takes new files; Windows:
    // not known before, true). False with the platform's last error.
    bool CanBackup() const;
    // After a Write that failed: whether the file's text changed before the disk refused to
    // confirm it (errno / the last error says why). kNo after any other failure.
    Unconfirmed unconfirmed() const { return unconfirmed_; }

  private:
    struct State;  // the platform's handles and what was read
    std::unique_ptr<State> state_;
    Unconfirmed unconfirmed_ = Unconfirmed::kNo;
};

}  // namespace bx
