// The file layer's write policy, the same on every platform (profile/file.h, THE WRITE CONTRACT):
// a put's new text creates the file, replaces it, or goes into it in place; a write in place
// reserves room first, writes the changed bytes in one call and puts the old ones back when it
// fails. It stands on a small table of primitives that each platform's layer gives
// (profile/file_posix.cpp, profile/file_win32.cpp). No OS header here.
//
// What stays with each platform: how a replace is made (POSIX renames a closed temporary over
// the file it keeps locked; Windows cannot rename over an open file, so its temporary carries the
// lock across and a rename refused by another program's handle sends the put back to the file,
// locked again); when temporaries of gone writers are removed (POSIX: before the write; Windows:
// at the open, where a live one is waited for).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "profile/engine.h"
#include "profile/file.h"

namespace bx {

// How a replace or a write ended. kInPlace: the file can be changed but not replaced
// faithfully; nothing was changed. kUnconfirmed: the text changed, but the disk refused the flush
// that makes it durable.
enum class Stored { kDone, kFailed, kInPlace, kUnconfirmed };

// The primitives of one platform on a file opened and locked for a put. Every call that fails
// leaves the platform's last error set (errno, GetLastError).
class FileWriter {
  public:
    FileWriter() = default;
    virtual ~FileWriter() = default;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Makes the file, which did not exist, with the whole of `edit`: kDone, kFailed (nothing
    // made), kUnconfirmed.
    virtual Stored Create(const ProfileEdit& edit) = 0;
    // Whether a new file would lose something of this one, known without trying (other links;
    // Windows: attributes or named streams a new file cannot take).
    virtual bool KeepsOnlyInPlace() = 0;
    // Puts a new file with the whole of `edit` in this one's place: kDone, kFailed, kInPlace (a
    // new file cannot take the old one's place faithfully), kUnconfirmed.
    virtual Stored Replace(const ProfileEdit& edit) = 0;
    // Makes the file ready for a write in place after a replace gave kInPlace: true where it was
    // never let go (POSIX); Windows locks it again within the put's budget and checks that it is
    // unchanged. False with the last error.
    virtual bool BackToFile() = 0;

    // On the file itself: room for `size` bytes without changing its length (true, reserving
    // nothing, where the file system cannot reserve that way); `pieces` one after another at
    // `offset` in one write where the system takes them whole; its length; its flush to disk.
    virtual bool Reserve(std::size_t old_size, std::size_t size) = 0;
    virtual bool WriteAt(const std::vector<std::string_view>& pieces, std::size_t offset) = 0;
    virtual bool SetLength(std::size_t size) = 0;
    virtual bool Flush() = 0;

    // The platform's last error, and setting it back.
    virtual unsigned long LastError() const = 0;
    virtual void SetLastError(unsigned long error) const = 0;
};

// Writes `edit`, made from `old` (the file's bytes; exists says whether there was a file), as the
// write contract says: created, replaced, or rewritten in place where a replace would lose
// something. True on success; false with the last error, and `unconfirmed` set where the text
// changed before the disk refused to confirm it.
bool WriteNewText(FileWriter& file, bool exists, std::string_view old, const ProfileEdit& edit,
                  Unconfirmed& unconfirmed);

// Rewrites the file, which holds `old`, to the new text of `edit`: room first, then the bytes from
// the first one that differs in one write, then the length and the flush; a failure puts the old
// bytes and length back. kDone; kFailed with the file as it was; kUnconfirmed when the disk
// refused the flush after the write (the old bytes were then put back, unconfirmed too).
Stored RewriteInPlace(FileWriter& file, std::string_view old, const ProfileEdit& edit);

}  // namespace bx
