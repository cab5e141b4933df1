// The way to a settings file on POSIX (profile/file_posix.h): walked from the root (or the current
// folder) one name at a time through held folder descriptors, following a symbolic link only by
// the link rule of profile/file.h, and the file opened in the folder reached, without following a
// link that was not checked.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "profile/file_posix.h"

namespace bx::posix {
namespace {

// Links followed on one way at most, as the kernel allows (ELOOP beyond).
constexpr int kMostLinks = 40;
// Opens of the file's own name tried again when it changed between the look and the open.
constexpr int kMostTries = 40;

thread_local std::string refusal;
thread_local std::string missing;

// The path `name` in the folder shown as `folder`.
std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// "user 1001 (mallory)", or "user 1001" for a number with no account.
std::string UserNamed(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> strings{};
    if (getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

// The names of `path`, without empty ones.
std::vector<std::string> NamesOf(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty()) {
            names.emplace_back(name);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return names;
}

Fd OpenPath(int at, const char* name, int flags) {
    return Fd(RetryOnEintr([&] { return openat(at, name, flags | O_PATH | O_CLOEXEC); }));
}

}  // namespace

const std::string& LinkRefusal() { return refusal; }
const std::string& MissingFolder() { return missing; }

bool Way::Start(const std::string& path) {
    refusal.clear();
    missing.clear();
    rest_.clear();
    links_ = 0;
    through_link_ = false;
    if (path.empty()) {
        return Fail(ENOENT);
    }
    const bool absolute = path.front() == '/';
    shown_ = absolute ? "/" : "";
    folder_ = OpenPath(AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY);
    if (!folder_.ok()) {
        return false;
    }
    for (std::string& name : NamesOf(path)) {
        rest_.push_back({std::move(name), {}});
    }
    if (rest_.empty()) {
        return Fail(EISDIR);
    }
    return WalkFolders();
}

bool Way::Refuse(const Owed& owed, const char* what) {
    refusal = owed.link + " is a symbolic link of " + UserNamed(owed.owner) + " to " + what +
              " it does not own; not followed";
    return Fail(EACCES);
}

bool Way::Settle(const std::vector<Owed>& owed, const struct stat& reached, const char* what) {
    for (const Owed& o : owed) {
        if (reached.st_uid != o.owner) {
            return Refuse(o, what);
        }
    }
    return true;
}

bool Way::Follow(const Fd& link, const struct stat& info, Step step) {
    if (++links_ > kMostLinks) {
        return Fail(ELOOP);
    }
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    for (;;) {
        const ssize_t n = readlinkat(link.get(), "", target.data(), target.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const std::string shown_link = Joined(shown_, step.name);
    // A link of ours or of root's is followed; another user's only to what that user owns.
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        step.owed.push_back({info.st_uid, shown_link});
    }
    if (!target.empty() && target.front() == '/') {
        Fd root = OpenPath(AT_FDCWD, "/", O_DIRECTORY);
        if (!root.ok()) {
            return false;
        }
        folder_ = std::move(root);
        shown_ = "/";
    }
    std::vector<std::string> names = NamesOf(target);
    if (names.empty()) {
        names.emplace_back(".");
    }
    // What the link's owner must own is where its target ends.
    rest_.push_front({std::move(names.back()), std::move(step.owed)});
    names.pop_back();
    for (std::size_t i = names.size(); i-- > 0;) {
        rest_.push_front({std::move(names[i]), {}});
    }
    return true;
}

bool Way::WalkFolders() {
    while (rest_.size() > 1) {
        Step step = std::move(rest_.front());
        rest_.pop_front();
        if (step.name == ".") {
            struct stat here {};
            if (fstat(folder_.get(), &here) != 0 || !Settle(step.owed, here, "a folder")) {
                return false;
            }
            continue;
        }
        Fd next = OpenPath(folder_.get(), step.name.c_str(), O_NOFOLLOW);
        struct stat info {};
        if (!next.ok() || fstat(next.get(), &info) != 0) {
            if (errno == ENOENT) {
                missing = Joined(shown_, step.name);
            }
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!Follow(next, info, std::move(step))) {
                return false;
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            return Fail(ENOTDIR);
        }
        if (!Settle(step.owed, info, "a folder")) {
            return false;
        }
        folder_ = std::move(next);
        shown_ = Joined(shown_, step.name);
    }
    return true;
}

Opened Way::Open(int flags, Fd& file, struct stat& info) {
    for (int tries = 0;; ++tries) {
        if (tries > kMostTries) {
            Fail(ELOOP);
            return Opened::kFailed;
        }
        if (rest_.empty() || !WalkFolders()) {
            return Opened::kFailed;
        }
        const Step& leaf = rest_.front();
        if (leaf.name == "." || leaf.name == "..") {
            Fail(EISDIR);
            return Opened::kFailed;
        }
        file = Fd(RetryOnEintr([&] {
            return openat(folder_.get(), leaf.name.c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (file.ok()) {
            if (fstat(file.get(), &info) != 0) {
                file.Reset();
                return Opened::kFailed;
            }
            if (!S_ISREG(info.st_mode)) {
                file.Reset();
                Fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
                return Opened::kFailed;
            }
            // The check on what was opened: a name swapped for another user's file meanwhile
            // is caught here.
            if (!Settle(leaf.owed, info, "a file")) {
                file.Reset();
                return Opened::kFailed;
            }
            return Opened::kYes;
        }
        const int error = errno;
        // What the name is now: a link (O_NOFOLLOW refused it), nothing, or a file that another
        // writer put there meanwhile.
        Fd now = OpenPath(folder_.get(), leaf.name.c_str(), O_NOFOLLOW);
        struct stat now_info {};
        if (!now.ok() || fstat(now.get(), &now_info) != 0) {
            if (errno != ENOENT) {
                return Opened::kFailed;
            }
            if (error == ELOOP) {
                continue;  // a link, gone since
            }
            if (error != ENOENT) {
                errno = error;
                return Opened::kFailed;
            }
            // Nothing by that name. A link of another user that leads nowhere is not followed
            // to make a file of ours there.
            if (!leaf.owed.empty()) {
                Refuse(leaf.owed.front(), "a file");
                return Opened::kFailed;
            }
            Fail(ENOENT);
            return Opened::kMissing;
        }
        if (S_ISLNK(now_info.st_mode)) {
            Step step = std::move(rest_.front());
            rest_.pop_front();
            through_link_ = true;
            if (!Follow(now, now_info, std::move(step))) {
                return Opened::kFailed;
            }
            continue;
        }
        if (error == ENXIO && !S_ISREG(now_info.st_mode)) {
            Fail(EINVAL);  // a socket, which cannot be opened
            return Opened::kFailed;
        }
        if (error == ENOENT || error == ELOOP || error == ENXIO) {
            continue;  // made, or swapped for a file, since the open
        }
        errno = error;
        return Opened::kFailed;
    }
}

bool Way::Leads(const struct stat& info) const {
    struct stat now {};
    return !rest_.empty() &&
           fstatat(folder_.get(), rest_.front().name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == info.st_dev && now.st_ino == info.st_ino;
}

const std::string& Way::name() const {
    static const std::string none;
    return rest_.empty() ? none : rest_.front().name;
}

Fd Way::ReadableFolder() const {
    return Fd(RetryOnEintr(
        [&] { return openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

}  // namespace bx::posix
