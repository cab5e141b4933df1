// The file layer's opens, the same on every platform (profile/file.h, THE WRITE CONTRACT): a get
// opens the name, takes a shared lock within the budget and reads the file whole (anyway once the
// budget is spent); a put opens it, takes the exclusive lock, refuses a file nobody may write,
// checks that the name still leads to the file it locked (another writer may have renamed a new
// one over it meanwhile) and tries again when it does not; a name that does not exist yet is
// opened as a new file under the creators' lock at its folder. They stand on a small table of
// primitives that each platform's layer gives (profile/file_posix.cpp, profile/file_win32.cpp). No
// OS header here.
//
// What stays with each platform: how a lock is waited for (POSIX waits on the lock holding the
// descriptor; Windows must not hold a handle while it waits, since that would stop the other
// writer's rename, so it lets go and polls); how the name is checked (POSIX walks the way through
// folders held open; Windows compares final names and looks for a live writer's temporary); and
// where the temporaries of gone writers go (POSIX: before the write; Windows: at the open).
#pragma once

namespace bx {

// What opening the name found. kNotRegular: a FIFO, a device, a folder (refused at once, with
// the platform's error set); kMissing: no file has the name in a folder that exists.
enum class Found { kFile, kMissing, kNotRegular, kFailed };

// How a try for the file's lock ended. kBusy: another holds it, and the file is still open
// (Windows, which tries once; POSIX waits within the budget and then fails instead).
enum class Locking { kHeld, kBusy, kFailed };

// Whether the file open (and, for a put, locked) is still the one the name leads to. kMoved:
// another writer put a file in its place, or is about to; open the name again.
enum class NameCheck { kSame, kMoved, kFailed };

// After the creators' lock at the folder of a name that did not exist. kStillMissing: no other
// writer made it meanwhile, and the lock is held until the file is closed; kAppeared: one did,
// the lock is let go.
enum class Creators { kStillMissing, kAppeared, kFailed };

// Why an open tries again, which decides whether the platform waits first.
enum class Retry { kAppeared, kBusy, kMoved };

// The primitives of one platform on one name, for a get or a put as it was made. Every call that
// fails leaves the platform's last error set (errno, GetLastError); each waits within the one
// budget of the open it was made for.
class FileOpener {
  public:
    FileOpener() = default;
    virtual ~FileOpener() = default;
    FileOpener(const FileOpener&) = delete;
    FileOpener& operator=(const FileOpener&) = delete;

    // Opens the name, for reading (a get) or reading and writing (a put).
    virtual Found Open() = 0;
    // Tries for the lock on the open file: shared for a get, exclusive for a put.
    virtual Locking Lock() = 0;
    // The open file's status, read again once it is locked; false with the last error.
    virtual bool Stat() = 0;
    // Whether someone may write the file as Stat found it; false with the platform's "access
    // denied" when it carries the read-only attribute (or POSIX: no write bit at all).
    virtual bool Writable() = 0;
    // Whether the open file is still the name's (see NameCheck).
    virtual NameCheck StillNamed() = 0;
    // Reads the open file whole; false with the last error.
    virtual bool Read() = 0;
    // Closes the open file, which lets its lock go; keeps the last error.
    virtual void LetGo() = 0;

    // For a name that does not exist: takes the creators' lock at its folder within the budget
    // and looks again.
    virtual Creators LockCreators() = 0;
    // Under the creators' lock: removes what a killed creator left beside the name (nothing on
    // POSIX, whose puts remove their gone writers' temporaries before they write).
    virtual void SweepCreators() = 0;

    // Before trying again for `why`: waits where the platform must, spending the budget. False,
    // without waiting, once the budget is spent, with the last error of a lock not had in time
    // (POSIX: EWOULDBLOCK; Windows: the error the try that asked to try again left).
    virtual bool Pause(Retry why) = 0;
    // Whether the budget has time left.
    virtual bool TimeLeft() const = 0;
};

// A get: opens the name, takes the shared lock, and reads the file whole. A lock that another
// holds is waited for within the budget (with the file let go while waiting); after the budget,
// or where the file system has no lock to take, the file is read anyway. True with the file read,
// or with none open for a name that does not exist (an empty profile); false with the last error.
bool OpenToRead(FileOpener& file);

// A put: opens the name, takes the exclusive lock within the budget, refuses a file that nobody
// may write, checks that the name still leads to the locked file (else tries again) and reads it
// unless `checking` (OpenToCheckWrite, which reads and removes nothing). A name that does not
// exist is opened as a new file under the creators' lock. True with the file open and locked, or
// with none for a new file; false with the last error and no file open.
bool OpenToWrite(FileOpener& file, bool checking);

}  // namespace bx
