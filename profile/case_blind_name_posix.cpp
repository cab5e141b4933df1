// A settings file's name matched without regard to ASCII case in its folder. The folder is reached
// by the profile files' link rule (profile/file_posix.h) and listed through the descriptor that
// the walk holds, so that the lookup never lists a folder that a get or a put would refuse. Needs
// POSIX directory calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/ascii.h"
#include "platform/drive_paths.h"
#include "profile/case_blind_name.h"
#include "profile/file_posix.h"

namespace fs = std::filesystem;

namespace bx {
namespace {

// The names in the folder that `way` holds that equal `leaf` without regard to ASCII case.
std::vector<std::string> Matching(const posix::Way& way, const std::string& leaf) {
    std::vector<std::string> names;
    posix::Fd listed = way.ReadableFolder();
    DIR* dir = listed.ok() ? fdopendir(listed.get()) : nullptr;
    if (dir == nullptr) {
        return names;
    }
    (void)listed.Release();  // the stream's now
    // cppcheck-suppress readdirCalled ; one stream, used by this call alone
    while (const dirent* entry = readdir(dir)) {
        if (EqualsIgnoringAsciiCase(entry->d_name, leaf)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

}  // namespace

SettingsName FindSettingsName(const std::string& name) {
    const fs::path path(name);
    const std::string leaf = path.filename().string();
    if (name.empty() || IsDrivePath(name) || leaf.empty() || leaf == "." || leaf == "..") {
        return {name, {}};
    }
    const int saved = errno;
    posix::Way way;
    struct stat st {};
    // A folder that cannot be reached (or only through a link the rule refuses), or a name that
    // exists: the name stands, and the get or the put says what it finds.
    if (!way.Start(name) ||
        fstatat(way.folder(), way.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = saved;
        return {name, {}};
    }
    std::vector<std::string> matches = Matching(way, leaf);
    errno = saved;
    const fs::path folder = path.parent_path();
    for (std::string& match : matches) {
        match = (folder / match).string();
    }
    std::sort(matches.begin(), matches.end());
    if (matches.size() == 1) {
        return {matches.front(), {}};
    }
    return {name, matches.size() > 1 ? matches : std::vector<std::string>{}};
}

}  // namespace bx
