// Windows drive paths mapped onto a Linux file system through `dosdevices/x:` links.
// Needs the C++ standard library, POSIX stat and the password database, and /proc/self/exe.
#include "platform/drive_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"
#include "platform/password_home_posix.h"

namespace fs = std::filesystem;

namespace bx {
namespace {

// The folder drive `letter` stands for, or "" when the drive is unknown.
fs::path DriveRoot(char letter, const std::vector<std::string>& config_dirs) {
    const std::string link_name = std::string(1, letter) + ":";
    for (const auto& dir : config_dirs) {
        const fs::path link = fs::path(dir) / "dosdevices" / link_name;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(link, ec))) {
            return fs::weakly_canonical(link, ec);
        }
    }
    if (letter == 'a') {
        return "/media/floppy";
    }
    if (letter == 'c') {
        return "/";
    }
    return {};
}

// `dir`/`name`, where `name` is matched without regard to ASCII case when it has no exact match.
fs::path Child(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    fs::path exact = dir / name;
    if (name == "." || name == ".." || fs::exists(fs::symlink_status(exact, ec))) {
        return exact;
    }
    std::vector<std::string> matches;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string candidate = it->path().filename().string();
        if (EqualsIgnoringAsciiCase(candidate, name)) {
            matches.push_back(std::move(candidate));
        }
    }
    if (matches.empty()) {
        return exact;
    }
    // Several names that differ only in case: take the same one every time.
    return dir / *std::min_element(matches.begin(), matches.end());
}

// How far a folder of the user's drive links may be trusted.
enum class Trust { kOwn, kMissing, kOthers, kRefused };

// `st` as a folder of the user the program runs as that no one else may write.
Trust TrustOf(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        return Trust::kRefused;
    }
    if (st.st_uid != ::geteuid()) {
        return Trust::kOthers;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? Trust::kRefused : Trust::kOwn;
}

// The configuration folder `base` (followed where it is a link, as a user's dotfiles may make
// it), then `bxupdate` and `bxupdate/dosdevices` in it (never followed), each checked by TrustOf.
Trust TrustOfFolders(const std::string& base) {
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) {
        return Trust::kMissing;
    }
    if (const Trust trust = TrustOf(st); trust != Trust::kOwn) {
        return trust;
    }
    std::string folder = base;
    for (const char* name : {"bxupdate", "dosdevices"}) {
        folder += std::string("/") + name;
        if (::lstat(folder.c_str(), &st) != 0) {
            return Trust::kMissing;
        }
        if (TrustOf(st) != Trust::kOwn) {
            return Trust::kRefused;
        }
    }
    return Trust::kOwn;
}

}  // namespace

bool IsDrivePath(const std::string& path) {
    return path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':' &&
           (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

std::vector<std::string> DriveConfigDirs() {
    std::vector<std::string> dirs;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        dirs.push_back(exe.parent_path().string());
    }
    if (std::string own = UserDriveConfigDir(); !own.empty()) {
        dirs.push_back(std::move(own));
    }
    dirs.emplace_back("/etc/bxupdate");
    return dirs;
}

std::string UserDriveConfigDir() {
    return UserDriveConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string UserDriveConfigDir(const char* xdg_config_home, const char* home) {
    std::string base;
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
        base = xdg_config_home;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.config";
    }
    Trust trust = base.empty() ? Trust::kMissing : TrustOfFolders(base);
    if (trust == Trust::kOthers || base.empty()) {
        // Root's run with a technician's HOME or XDG_CONFIG_HOME (sudo -E) never takes that
        // user's links: only the folder of the user the program runs as.
        const std::string own = PasswordHome(::geteuid());
        base = own.empty() ? std::string() : own + "/.config";
        trust = base.empty() ? Trust::kMissing : TrustOfFolders(base);
    }
    return trust == Trust::kOwn ? base + "/bxupdate" : std::string();
}

// Other paths pass without the drive folders being looked for: a profile read of a plain name
// would pay a readlink of /proc/self/exe for nothing.
std::string NativePath(const std::string& path) {
    return IsDrivePath(path) ? NativePath(path, DriveConfigDirs()) : path;
}

std::string NativePath(const std::string& path, const std::vector<std::string>& config_dirs) {
    if (!IsDrivePath(path)) {
        return path;
    }
    fs::path native = DriveRoot(AsciiLower(path[0]), config_dirs);
    if (native.empty()) {
        return {};
    }
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string name = rest.substr(start, end - start);
        if (!name.empty() && name != ".") {
            native = Child(native, name);
        }
        start = end + 1;
    }
    return native.string();
}

}  // namespace bx
