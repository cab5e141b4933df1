// Pieces shared by the write-fault tests: folders (a private tmpfs where we may mount one),
// settings files placed so that a put takes the atomic or the in-place path, and puts run in
// child processes (plain, killed, or under the interposed fault library).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace faults {

namespace fs = std::filesystem;

using bx::test::ReadIfThere;

// How `got` differs from `want`, briefly (sizes and the first differing bytes); "" when equal.
std::string Difference(const std::optional<std::string>& got,
                       const std::optional<std::string>& want);

// A settings text of exactly `size` bytes (at least 64), CRLF lines as the driver's files have
// them: a comment, sections of keys, and last [Driver] with Code=`code` and OPT, where the update
// writes.
std::string SettingsText(std::size_t size, std::string_view code);

// A fresh folder that every user may enter, removed with all it holds at the end.
class TempDir : public bx::test::TempFolder {
  public:
    TempDir() : TempFolder("write_faults") {}
};

// A tmpfs of `bytes` mounted on `dir`, seen only by this process and its children (the process
// moves to a mount namespace of its own, once), unmounted at the end. Needs the right to mount:
// root, here and in CI. mounted() false: reason() says why not.
class PrivateTmpfs {
  public:
    PrivateTmpfs(const fs::path& dir, std::size_t bytes);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

  private:
    fs::path dir_;
    bool mounted_ = false;
    std::string reason_;
};

// A folder for test files: a private tmpfs of `bytes` where one can be mounted (no flushes to a
// real disk, nothing left behind), else a temporary folder. what() names which.
class Scratch {
  public:
    explicit Scratch(std::size_t bytes);
    const fs::path& path() const { return path_; }
    const std::string& what() const { return what_; }

  private:
    TempDir dir_;
    std::optional<PrivateTmpfs> tmpfs_;
    fs::path path_;
    std::string what_;
};

// The two ways the routines write a file that exists: a temporary file renamed over it, or in
// place (when the folder may not be written but the file may).
enum class WritePath { kAtomic, kInPlace };
const char* NameOf(WritePath path);

// Who makes the puts: ourselves, or `nobody` when we are root and the in-place path needs a
// user whom the folder's permissions stop.
struct Writer {
    std::optional<uid_t> uid;
    gid_t gid = 0;
};

// One put: WritePrivateProfileStringA(section, key, value, file); with `more` keys,
// WriteProfileKeys of `key` and them in `section`, as one put.
struct Put {
    std::string section;
    std::string key;
    std::string value;
    fs::path file;
    std::vector<std::pair<std::string, std::string>> more;
};

// How a put in a child process ended.
enum class Ended { kSucceeded, kFailed, kKilled, kBroken };
const char* NameOf(Ended ended);

// The settings file "DrvK7.ini" in a folder of its own, set up so that puts by writer() take
// `path`: atomic, a folder the writer may write; in place, a folder the writer may not write
// (root's puts are made by `nobody`, who owns the file) and a file it may.
class Place {
  public:
    // nullopt, and `why_not` set, where this machine cannot set it up.
    static std::optional<Place> Make(const fs::path& parent, WritePath path, std::string& why_not);

    WritePath path() const { return path_; }
    const fs::path& folder() const { return folder_; }
    const fs::path& file() const { return file_; }
    const Writer& writer() const { return writer_; }

    // The file holds `text` again; the in-place path keeps its inode and owner. nullopt: the
    // file is removed (atomic path only).
    void Reset(const std::optional<std::string>& text) const;
    // Names in the folder besides the file: temporaries left behind.
    std::vector<std::string> Leftovers() const;
    void RemoveLeftovers() const;

  private:
    WritePath path_ = WritePath::kAtomic;
    fs::path folder_;
    fs::path file_;
    Writer writer_;
};

// Settings of the interposed fault library for a file system that lacks a feature, as
// "NAME=VALUE" (fault_inject.c): "BX_FAULT_FLOCK=ENOLCK", "BX_FAULT_NO_KEEP_SIZE=1".
using Lacking = std::vector<std::string>;

// Starts `put` in a child process run by `writer`: itself, or, when `lacking` names features, in
// the put_probe program under the interposed library. Its exit status: 0 when the put returned
// nonzero, 1 when it returned 0.
pid_t StartPut(const Put& put, const Writer& writer, const Lacking& lacking = {});
Ended Wait(pid_t child);

// A get of `key` in `section` of `file` in the put_probe program under the interposed library, on
// a file system lacking what `lacking` names; the value read (the default "-" when none), nullopt
// when the program failed.
std::optional<std::string> GetUnderFaults(const std::string& section, const std::string& key,
                                          const fs::path& file, const Lacking& lacking);

}  // namespace faults
