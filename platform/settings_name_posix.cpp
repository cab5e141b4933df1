// A settings file's name matched without regard to ASCII case in its folder. Needs only the C++
// standard library.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"
#include "platform/drive_paths.h"
#include "platform/settings_name.h"

namespace fs = std::filesystem;

namespace bx {

SettingsName FindSettingsName(const std::string& name) {
    const fs::path path(name);
    const std::string leaf = path.filename().string();
    std::error_code ec;
    // symlink_status looks at a link itself, so a link whose target is missing still counts as an
    // existing name and stands as given.
    if (name.empty() || IsDrivePath(name) || leaf.empty() || leaf == "." || leaf == ".." ||
        fs::exists(fs::symlink_status(path, ec))) {
        return {name, {}};
    }
    const fs::path folder = path.parent_path();
    std::vector<std::string> matches;
    // A folder that cannot be opened sets `ec`, so the body never runs and the name stands.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (EqualsIgnoringAsciiCase(candidate, leaf)) {
            // For `drvk7.ini` the folder is empty, so the match stays a bare `DrvK7.ini`, without
            // `./`.
            matches.push_back((folder / candidate).string());
        }
    }
    // Directory iteration has no specified order; sorting gives `several` a stable one.
    std::sort(matches.begin(), matches.end());
    if (matches.size() == 1) {
        return {matches.front(), {}};
    }
    return {name, matches.size() > 1 ? matches : std::vector<std::string>{}};
}

}  // namespace bx
