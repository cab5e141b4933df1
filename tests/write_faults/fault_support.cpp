/*
 * Prepares the conditions for a put and turns its end into a value a test can compare. Place::Make
 * arranges owners and permissions so that they decide which way the file can be written, and Reset
 * restores the text between puts. StartPut forks; the child takes on the writer's identity, then
 * either makes the put itself or replaces itself with the helper program, whose environment
 * preloads the fault library. Both report through the exit status, which Wait maps to Ended.
 * Mounts go into a namespace that the process enters for the rest of its life.
 */
#include "fault_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/eintr_posix.h"
#include "profile/profile.h"
#include "tests/support/files.h"
#include "tests/support/run_as.h"

namespace faults {

namespace {

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Drops to `writer` in a child process; false when that failed.
bool BecomeWriter(const Writer& writer) {
    return !writer.uid || bx::test::BecomeUser({*writer.uid, writer.gid});
}

// Status 0 means a nonzero return and 1 a zero return. Another status, such as the 3 used when the
// setup or exec fails, or a signal other than SIGKILL, counts as broken and so is not mistaken for
// a failed put.
Ended EndedOf(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return Ended::kKilled;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return Ended::kSucceeded;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        return Ended::kFailed;
    }
    return Ended::kBroken;
}

// Whether `writer` may enter `folder` (a TMPDIR under a private folder would stop `nobody`).
bool Reaches(const Writer& writer, const fs::path& folder) {
    if (!writer.uid) {
        return true;
    }
    // The identity is changed in a child, so that this process keeps its own rights for the rest
    // of the setup.
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(BecomeWriter(writer) && access(folder.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    // The test for pid > 0 comes first because waitpid(-1) would collect whichever child ended.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Makes `put` here; its result.
int Run(const Put& put) {
    if (put.more.empty()) {
        return bx::WritePrivateProfileStringA(put.section.c_str(), put.key.c_str(),
                                              put.value.c_str(), put.file.c_str());
    }
    std::vector<bx::ProfileKey> keys{{put.key.c_str(), put.value.c_str()}};
    // Bound by reference, so that the c_str() pointers point into `put`, which outlives the call,
    // and not into a loop copy.
    for (const auto& [key, value] : put.more) {
        keys.push_back({key.c_str(), value.c_str()});
    }
    return bx::WriteProfileKeys(put.section.c_str(), keys, put.file.c_str());
}

// Shows at most 24 bytes of `text` from `at`, quoted; nothing between the quotes when `at` is the
// end. A backslash is escaped too, so that a shown \x0d can only be a CR byte.
std::string Excerpt(const std::string& text, std::size_t at) {
    std::string shown;
    for (std::size_t i = at; i < text.size() && i < at + 24; ++i) {
        // Through unsigned char, since a negative char would print as a sign-extended int and
        // overflow the two hex digits.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            shown += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            shown += hex;
        }
    }
    return "\"" + shown + "\"";
}

}  // namespace

std::string Difference(const std::optional<std::string>& got,
                       const std::optional<std::string>& want) {
    if (got == want) {
        return "";
    }
    // Exactly one of them is missing here, as two missing files compare equal above.
    if (!got || !want) {
        return got ? "the file exists (" + std::to_string(got->size()) + " bytes), not wanted"
                   : "the file is missing";
    }
    // When one text is a prefix of the other, the mismatch is at the shorter one's end: "ab"
    // against "abc" gives byte 2, with "" where "c" belongs.
    const auto at = static_cast<std::size_t>(
        std::mismatch(got->begin(), got->end(), want->begin(), want->end()).first - got->begin());
    return std::to_string(got->size()) + " bytes, not " + std::to_string(want->size()) +
           "; from byte " + std::to_string(at) + " " + Excerpt(*got, at) + " where " +
           Excerpt(*want, at) + " belongs";
}

// Adds whole sections of 453 bytes while they fit, then pads with one comment line. For 12278
// bytes and the code "K7-0001", the head takes 30, the tail 40 and 26 sections 11778; the
// remaining 430 become a semicolon, 427 dashes and CRLF.
std::string SettingsText(std::size_t size, std::string_view code) {
    const std::string tail = "[Driver]\r\nCode=" + std::string(code) + "\r\nOPT=K7,ver=201\r\n";
    const std::string head = "; written by the fault tests\r\n";
    std::string body;
    char line[64];
    for (int section = 0;; ++section) {
        std::string block;
        std::snprintf(line, sizeof line, "[Port%05d]\r\n", section);
        block += line;
        for (int key = 0; key < 20; ++key) {
            std::snprintf(line, sizeof line, "Key%02d=Value-%05d-%02d\r\n", key, section, key);
            block += line;
        }
        // The 4 spare bytes leave room, after the last section added, for the padding line's
        // semicolon, CRLF and at least one dash.
        if (head.size() + body.size() + block.size() + tail.size() + 4 > size) {
            break;
        }
        body += block;
    }
    // A comment line makes up the rest, so that the size is exact.
    const std::size_t rest = size - head.size() - body.size() - tail.size();
    return head + body + ";" + std::string(rest - 3, '-') + "\r\n" + tail;
}

// ---------------------------------------------------------------------------------------------

// Moves this process to a mount namespace of its own, once; "" when it is there, else why not.
std::string MakeMountsPrivate() {
    static bool private_mounts = false;
    if (!private_mounts) {
        if (unshare(CLONE_NEWNS) != 0) {
            return "no mount namespace of our own (unshare: " + ErrorText(errno) + ")";
        }
        // A new namespace inherits the propagation type of its mounts. Where "/" is shared, a
        // tmpfs mounted here would still appear in the parent namespace without this step.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "mounts not made private: " + ErrorText(errno);
        }
        private_mounts = true;
    }
    return "";
}

PrivateTmpfs::PrivateTmpfs(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    reason_ = MakeMountsPrivate();
    if (!reason_.empty()) {
        return;
    }
    std::error_code ec;
    // The error is not examined here: if the folder is missing, the mount below fails and gives
    // the reason.
    fs::create_directories(dir, ec);
    // Mode 0755 lets a writer other than the owner enter the mounted root; the size caps what the
    // file system can hold.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = "mount of a tmpfs refused: " + ErrorText(errno);
        return;
    }
    mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs() {
    if (mounted_) {
        // A lazy unmount detaches the folder even while something still has a file open in it.
        umount2(dir_.c_str(), MNT_DETACH);
    }
}

Scratch::Scratch(std::size_t bytes) {
    path_ = dir_.path() / "scratch";
    // tmpfs_ is declared after dir_ and so destroyed before it: the mount is gone by the time the
    // temporary folder is removed. Keep that order of members.
    tmpfs_.emplace(path_, bytes);
    if (tmpfs_->mounted()) {
        what_ = "a private tmpfs";
    } else {
        what_ = "a temporary folder (" + tmpfs_->reason() + ")";
        // Dropping the failed object is possible only after its reason has been copied into what_.
        tmpfs_.reset();
        fs::create_directories(path_);
        chmod(path_.c_str(), 0755);
    }
}

const char* NameOf(WritePath path) { return path == WritePath::kAtomic ? "atomic" : "in place"; }

const char* NameOf(Ended ended) {
    switch (ended) {
        case Ended::kSucceeded:
            return "returned nonzero";
        case Ended::kFailed:
            return "returned 0";
        case Ended::kKilled:
            return "killed";
        case Ended::kBroken:
            // Leaves the switch for the return below, which also serves a value outside the
            // enumeration.
            break;
    }
    return "ended otherwise (crash, or no way to become the writer)";
}

// ---------------------------------------------------------------------------------------------

std::optional<Place> Place::Make(const fs::path& parent, WritePath path, std::string& why_not) {
    Place place;
    place.path_ = path;
    place.folder_ = parent / "settings";
    place.file_ = place.folder_ / "DrvK7.ini";
    fs::create_directories(place.folder_);
    // Set explicitly because the umask may have taken away the access that `nobody` needs to
    // enter.
    chmod(place.folder_.c_str(), 0755);
    // The file must exist before the folder is closed to writing, since the in-place writer cannot
    // create it there.
    bx::test::WriteBytes(place.file_, "");
    // The atomic path needs no more: writer_ keeps its empty uid, so puts run as the current user,
    // who made the folder.
    if (path == WritePath::kAtomic) {
        return place;
    }
    if (geteuid() == 0) {
        // Root writes into any folder: the in-place puts are made by `nobody`, who owns the
        // file but not the folder.
        const std::optional<bx::test::OtherUser> nobody = bx::test::FindNobody();
        if (!nobody) {
            why_not = "running as root without a 'nobody' account to drop to";
            return std::nullopt;
        }
        // Only the file changes hands. The folder stays root's with mode 0755, so `nobody` can
        // enter it but not create a temporary file there.
        place.writer_ = {nobody->uid, nobody->gid};
        if (chown(place.file_.c_str(), nobody->uid, nobody->gid) != 0) {
            why_not = "chown to 'nobody': " + ErrorText(errno);
            return std::nullopt;
        }
        if (!Reaches(place.writer_, place.folder_)) {
            why_not = "'nobody' cannot reach " + place.folder_.string() +
                      " (set TMPDIR to a folder every user may enter)";
            return std::nullopt;
        }
    } else {
        // Without root, removing the write bits stops even the folder's owner from creating or
        // renaming entries, while the file itself stays writable.
        chmod(place.folder_.c_str(), 0555);
    }
    return place;
}

void Place::Reset(const std::optional<std::string>& text) const {
    if (!text) {
        // A failed ASSERT returns from this function, so the file is not removed on the in-place
        // path.
        ASSERT_EQ(path_, WritePath::kAtomic) << "the in-place path needs the file to exist";
        std::error_code ec;
        fs::remove(file_, ec);
        return;
    }
    bx::test::WriteBytes(file_, *text);
}

std::vector<std::string> Place::Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (entry.path() != file_) {
            names.push_back(name);
        }
    }
    return names;
}

void Place::RemoveLeftovers() const {
    // Leftovers() has finished its walk and returned a list, so nothing is removed from the folder
    // while it is being iterated.
    for (const std::string& name : Leftovers()) {
        std::error_code ec;
        fs::remove_all(folder_ / name, ec);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// In a child about to run put_probe: the interposed library and its settings in the environment.
void PreloadFaults(long at, const char* action, const fs::path& log, const Lacking& lacking) {
    const std::string at_text = std::to_string(at);
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized put_probe wants its runtime first; the preloaded library comes before it.
    const std::string asan_options =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("LD_PRELOAD", BX_FAULT_INJECT, 1);
    setenv("BX_FAULT_AT", at_text.c_str(), 1);
    setenv("BX_FAULT_ACTION", action, 1);
    if (!log.empty()) {
        setenv("BX_FAULT_LOG", log.c_str(), 1);
    }
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    for (const std::string& setting : lacking) {
        // Split at the first '=': "BX_FAULT_FLOCK=ENOLCK" sets BX_FAULT_FLOCK to ENOLCK.
        const std::size_t equals = setting.find('=');
        setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
}

// Runs put_probe for `put`; returns only when that fails.
void ExecPut(const Put& put) {
    // The order must match the helper's command line: section, key and value pairs, then the file
    // last. One extra key makes seven arguments with the program name, and the helper accepts only
    // odd counts.
    std::vector<const char*> args{BX_FAULT_PUT, put.section.c_str(), put.key.c_str(),
                                  put.value.c_str()};
    for (const auto& [key, value] : put.more) {
        args.push_back(key.c_str());
        args.push_back(value.c_str());
    }
    args.push_back(put.file.c_str());
    args.push_back(nullptr);
    execv(BX_FAULT_PUT, const_cast<char* const*>(args.data()));
}

}  // namespace

pid_t StartPut(const Put& put, const Writer& writer, const Lacking& lacking) {
    const pid_t pid = fork();
    // A failed fork also returns here, as a negative pid, which Wait reports as kBroken.
    if (pid != 0) {
        return pid;
    }
    if (!BecomeWriter(writer)) {
        _exit(3);
    }
    if (!lacking.empty()) {
        // The tests number calls from 1, so 0 picks none to kill and only the lacking features
        // take effect.
        PreloadFaults(0, "KILL", {}, lacking);
        ExecPut(put);
        _exit(3);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed twice.
    _exit(Run(put) != 0 ? 0 : 1);
}

Ended Wait(pid_t child) {
    int status = 0;
    // A negative pid must not reach waitpid, which would take it for a group of children or for
    // any child.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return Ended::kBroken;
    }
    return EndedOf(status);
}

std::optional<std::string> GetUnderFaults(const std::string& section, const std::string& key,
                                          const fs::path& file, const Lacking& lacking) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the helper; the copy that dup2 makes on standard
    // output lacks the flag and survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        PreloadFaults(0, "KILL", {}, lacking);
        execl(BX_FAULT_PUT, BX_FAULT_PUT, "--get", section.c_str(), key.c_str(), file.c_str(),
              static_cast<char*>(nullptr));
        _exit(3);
    }
    // While this process held its write end open, the read loop would never see the end of the
    // output.
    close(out[1]);
    std::string value;
    char chunk[256];
    // Reads to the end before waiting, as a child blocked on a full pipe would never exit. After a
    // failed fork there is no writer left, so the loop ends at once and Wait gives kBroken.
    for (ssize_t n;
         (n = bx::posix::RetryOnEintr([&] { return read(out[0], chunk, sizeof chunk); })) > 0;) {
        value.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (Wait(pid) != Ended::kSucceeded) {
        return std::nullopt;
    }
    return value;
}

}  // namespace faults
