// Windows drive paths mapped onto a Linux file system through `dosdevices/x:` links.
// Needs only the C++ standard library and /proc/self/exe.
#include "platform/drive_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"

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
    dirs.emplace_back("/etc/bxupdate");
    return dirs;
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
