// The file layer's opens (profile/file_open_policy.h), over each platform's primitives.
#include "profile/file_open_policy.h"

namespace bx {
namespace {

// Closes the open file and gives false, keeping the last error.
bool Fails(FileOpener& file) {
    file.LetGo();
    return false;
}

}  // namespace

bool OpenToRead(FileOpener& file) {
    for (;;) {
        switch (file.Open()) {
            case Found::kFile:
                break;
            case Found::kMissing:
                return true;  // a file that does not exist in a folder that does: an empty profile
            case Found::kNotRegular:
            case Found::kFailed:
                return false;
        }
        switch (file.StillNamed()) {
            case NameCheck::kSame:
                break;
            case NameCheck::kFailed:
                return Fails(file);
            case NameCheck::kMoved:
                file.LetGo();
                if (!file.Pause(Retry::kMoved)) {
                    return false;
                }
                continue;
        }
        // A shared lock, so that a write in place is never seen half done; a holder that keeps the
        // file longer than the budget does not stop the read.
        if (file.Lock() == Locking::kBusy && file.TimeLeft()) {
            file.LetGo();  // no file kept open while waiting: it would stop the writer's rename
            (void)file.Pause(Retry::kBusy);  // spent: once more, then read without the lock
            continue;
        }
        return file.Read() || Fails(file);
    }
}

bool OpenToWrite(FileOpener& file, bool checking) {
    // Another writer may replace the file (by rename) while we wait for the lock; then the lock is
    // on a file that no longer has the name, and we try again. A name that does not exist yet is
    // locked at its folder, and tried again once it exists. The first try is made even with no
    // time left, as a lock that is free needs none.
    for (;;) {
        switch (file.Open()) {
            case Found::kFile:
                break;
            case Found::kNotRegular:
            case Found::kFailed:
                return false;
            case Found::kMissing:
                switch (file.LockCreators()) {
                    case Creators::kStillMissing:
                        if (!checking) {
                            file.SweepCreators();
                        }
                        return true;
                    case Creators::kFailed:
                        return false;
                    case Creators::kAppeared:
                        if (!file.Pause(Retry::kAppeared)) {
                            return false;
                        }
                        continue;
                }
        }
        switch (file.Lock()) {
            case Locking::kHeld:
                break;
            case Locking::kFailed:
                return Fails(file);
            case Locking::kBusy:
                file.LetGo();
                if (!file.Pause(Retry::kBusy)) {
                    return false;
                }
                continue;
        }
        // Its status once locked: another writer may have changed it in place meanwhile.
        if (!file.Stat() || !file.Writable()) {
            return Fails(file);
        }
        switch (file.StillNamed()) {
            case NameCheck::kSame:
                return checking || file.Read() || Fails(file);
            case NameCheck::kFailed:
                return Fails(file);
            case NameCheck::kMoved:
                file.LetGo();
                if (!file.Pause(Retry::kMoved)) {
                    return false;
                }
                continue;
        }
    }
}

}  // namespace bx
