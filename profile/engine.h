// The profile routines' whole meaning, on bytes in memory: what Kernel32's
// GetPrivateProfileStringA gives for a file's bytes, and how a put changes them. No file, no OS
// header: the file layer (profile/file.h) locks, reads and writes the bytes; the shared routines
// (profile/profile_at.h), under the public ones of profile/profile.h, join the two. Implemented in
// profile/engine_text.cpp (character rules, byte-order marks, encodings, the scanner),
// profile/engine_read.cpp and profile/engine_edit.cpp, for both platforms. Fuzzers and unit tests
// drive this directly.
//
// A file's bytes are read as Kernel32 reads them: a file that starts with FF FE is UTF-16 LE, one
// with FE FF UTF-16 BE, one with EF BB BF UTF-8; any other is in code page 1252. Names and values
// pass to and from the caller in 1252 (a character the code page lacks reads as '?', where
// Kernel32 gives some of them a look-alike). A NUL in a section or key name in the file ends the
// name there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bx {

using ProfileSize = std::uint32_t;  // DWORD on Windows

// Why the engine refused a call. The file layer's platform maps it to errno or the last error
// (SetProfileError in profile/file.h).
enum class ProfileError {
    kNone,
    // A null section; a line break in a section, key or value (it would plant lines of its own);
    // a key of a value put that holds '=', or that begins with '[' where the key or the value
    // holds a ']' (its line would read as a header): the put would succeed but the key never read
    // back. A key that begins with '[' and whose line holds no ']' reads back, and is put; so is a
    // section that holds ']' (the last ']' of a header closes its name).
    kInvalidName,
    // The put would make a file without a byte-order mark begin with one, so that all of it
    // would read as another encoding.
    kStartsWithMark,
    // Memory ran out.
    kNoMemory,
};

// What GetPrivateProfileStringA copies to `returned` for a file that holds `bytes` (an empty
// file, or a file that does not exist in a folder that does, holds none): the value of `key` in
// `section`, cut to size - 1 bytes, and a NUL; the default when the section or the key is missing
// (its trailing spaces and one pair of quotes removed). Returns the count of bytes copied, without
// the NUL. A null section lists the section names instead, a null key the key names of `section`,
// each with a NUL and a NUL after the last; a key list that is empty gives the default with one
// pair of quotes removed (its trailing spaces kept). `returned` null or `size` 0: returns 0 and
// copies nothing. Never throws.
ProfileSize ReadProfile(std::string_view bytes, const char* section, const char* key,
                        const char* default_value, char* returned, ProfileSize size);

// The same for a file that cannot be opened or read: a value read gives the default with its
// trailing spaces removed and its quotes kept; a key list gives the default as for an empty list;
// a section list is empty (returns 0). Never throws.
ProfileSize ReadUnopenedProfile(const char* section, const char* key, const char* default_value,
                                char* returned, ProfileSize size);

// One change of a put, as WritePrivateProfileStringA takes it: `key` in `section` set to `value`;
// a null value deletes the key, a null key the section.
struct ProfileChange {
    const char* section = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
};

// A file's new text after a put, as pieces in order: runs of the old bytes (which the caller keeps
// alive and unchanged) and new bytes held by the edit itself.
class ProfileEdit {
  public:
    ProfileEdit() = default;
    // Moved, never copied: the pieces point into the edit's own bytes.
    ProfileEdit(ProfileEdit&&) noexcept = default;
    ProfileEdit& operator=(ProfileEdit&&) noexcept = default;
    ProfileEdit(const ProfileEdit&) = delete;
    ProfileEdit& operator=(const ProfileEdit&) = delete;

    // False when the file holds the changes already: nothing is to be written.
    bool changed() const { return changed_; }
    // The new text's length.
    std::size_t size() const { return size_; }
    // The offset of the first byte of the new text that differs from the old one, or where the
    // shorter of the two ends; the bytes before it are the same in both.
    std::size_t first_changed() const { return first_changed_; }
    // The whole new text.
    const std::vector<std::string_view>& pieces() const { return pieces_; }
    // The new text from offset `from` on. Throws only std::bad_alloc.
    std::vector<std::string_view> PiecesFrom(std::size_t from) const;
    // Whether the edit holds its new text whole, as one string of its own (several changes).
    bool HoldsTextWhole() const;
    // The whole new text, the edit left empty (as if default-made): moved out where the edit
    // holds it whole (which never throws), else joined from its pieces. Throws only
    // std::bad_alloc.
    std::string TakeText();
    // The new text's first `count` bytes (fewer when it is shorter). Throws only std::bad_alloc.
    std::string Start(std::size_t count) const;

  private:
    friend ProfileError EditProfile(std::string_view, std::span<const ProfileChange>, ProfileEdit&);
    bool changed_ = false;
    std::size_t size_ = 0;
    std::size_t first_changed_ = 0;
    std::vector<std::string_view> pieces_;
    std::vector<std::string> storage_;  // the new bytes that the pieces point into
};

// Whether `changes` may be put at all, whatever the file holds: kInvalidName for a null section,
// a line break in a name or value, or a key that would not read back. Never throws.
ProfileError CheckProfileChanges(std::span<const ProfileChange> changes);

// Applies `changes` in order to a file that holds `bytes`, as that many puts one after another
// would, and gives the new text in `edit`. The file keeps its encoding, its byte-order mark, its
// line endings and every byte that the changes do not touch; new lines take the file's first line
// ending (CRLF in a file without one). A change that the file already holds changes nothing; an
// edit that changes nothing holds the old text (`bytes`). One change copies nothing of `bytes`;
// several hold the new text whole. Fails (and leaves `edit` as it was, so that nothing is to be
// written) as CheckProfileChanges does, with kStartsWithMark when a change would make the text
// begin with a byte-order mark that it did not have, and with kNoMemory. Never throws.
ProfileError EditProfile(std::string_view bytes, std::span<const ProfileChange> changes,
                         ProfileEdit& edit);

}  // namespace bx
