/*
 * Makes a randomly named folder and removes it in the destructor. Both work through error codes:
 * the constructor reports a failure to GoogleTest and leaves `path_` empty, and the destructor
 * ignores errors.
 */
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>

namespace bx::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    std::random_device random;
    std::error_code ec;
    const fs::path parent = fs::temp_directory_path(ec);
    // An error ends the loop, also one from finding the parent folder; only a name already taken
    // leads to another attempt.
    for (int attempt = 0; !ec && attempt < 100; ++attempt) {
        const fs::path candidate = parent / (std::string(prefix) + "-" + std::to_string(random()) +
                                             std::to_string(random()));
        // create_directory is false, not an error, for a folder that is there: try another name.
        if (fs::create_directory(candidate, ec) && !ec) {
            path_ = candidate;
#ifndef _WIN32
            // Set explicitly because the umask may have taken rights away at creation.
            fs::permissions(candidate,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ec);
#endif
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary folder: " << ec.message();
}

TempFolder::~TempFolder() {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
#ifndef _WIN32
    // The top folder comes first, since the walk cannot list it without these rights.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Each folder gets its rights back before increment steps into it. Links are left out
        // because fs::permissions follows them and would change a folder outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
#endif
    fs::remove_all(path_, ec);
}

}  // namespace bx::test
