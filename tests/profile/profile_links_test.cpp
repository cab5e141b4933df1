// Symbolic links on the way to a settings file, made by another user, against the profile routines
// running as root: which are followed, which are refused (and with what), and a racer that swaps
// the settings file's name for a link while puts run.
// Needs root (to make links of `nobody` and root-only files); skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile/case_blind_name.h"
#include "profile/profile.h"
#include "tests/support/files.h"
#include "tests/support/link_racer.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using bx::test::OtherUser;
using bx::test::ReadBytes;
using bx::test::WriteBytes;

constexpr const char* kSettings = "[Driver]\r\nCode=OLD\r\nOPT=M2,ver=201\r\n";
constexpr const char* kVictim = "root:secret:0:0\n";

// Root, with the account `nobody` to make another user's links; nullopt (and the test skipped)
// otherwise.
std::optional<OtherUser> NobodyWhenRoot() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    return bx::test::FindNobody();
}

#define SKIP_UNLESS_ROOT(nobody)                              \
    const std::optional<OtherUser> nobody = NobodyWhenRoot(); \
    if (!(nobody)) {                                          \
        GTEST_SKIP() << "needs root and the account nobody";  \
    }

std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void OwnBy(const fs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

// A root-only file: in a folder only root may enter.
fs::path MakeVictim(const fs::path& dir) {
    fs::create_directory(dir / "private");
    fs::permissions(dir / "private", fs::perms::owner_all);
    WriteBytes(dir / "private" / "victim.ini", kVictim);
    return dir / "private" / "victim.ini";
}

// ---------------------------------------------------------------------------------------------
// Links on the way, one case a row: made in a fresh folder, owned by `nobody` where the row says
// so (root may give a link to anyone), and the settings file named through them.

enum class Owner { kRoot, kNobody };
enum class Rule { kFollowed, kRefused };

struct Link {
    const char* name;    // in the test's folder
    const char* target;  // as the link holds it
    Owner owner;
};

struct LinkCase {
    const char* what;
    std::vector<Link> links;
    const char* settings;  // the name the routines get, in the test's folder
    const char* reached;   // the file the name leads to, which a followed way writes
    Rule rule;
    const char* refused_link;  // for kRefused: the link the reason names
    const char* refused_what;  // "a file" or "a folder"
};

// The test's folder: private/ (root's, 0700) with victim.ini, mine/ (nobody's) with own.ini, and
// private/inner/ (root's) with Drv7Q.ini; every file holds kSettings.
void MakeWorld(const fs::path& dir, const OtherUser& nobody) {
    fs::create_directories(dir / "private" / "inner");
    fs::permissions(dir / "private", fs::perms::owner_all);
    WriteBytes(dir / "private" / "victim.ini", kSettings);
    WriteBytes(dir / "private" / "inner" / "Drv7Q.ini", kSettings);
    fs::create_directory(dir / "mine");
    WriteBytes(dir / "mine" / "own.ini", kSettings);
    OwnBy(dir / "mine", nobody.uid, nobody.gid);
    OwnBy(dir / "mine" / "own.ini", nobody.uid, nobody.gid);
    fs::create_directory(dir / "box");
    fs::permissions(dir / "box", fs::perms::all);
}

const LinkCase kLinkCases[] = {
    {"the settings file's own name, another user's link to a root-only file",
     {{"box/Drv7Q.ini", "../private/victim.ini", Owner::kNobody}},
     "box/Drv7Q.ini",
     "private/victim.ini",
     Rule::kRefused,
     "box/Drv7Q.ini",
     "a file"},
    {"the same link, absolute",
     {{"box/Drv7Q.ini", "@/private/victim.ini", Owner::kNobody}},
     "box/Drv7Q.ini",
     "private/victim.ini",
     Rule::kRefused,
     "box/Drv7Q.ini",
     "a file"},
    {"a folder on the way, another user's link to a root-only folder",
     {{"box/sub", "../private/inner", Owner::kNobody}},
     "box/sub/Drv7Q.ini",
     "private/inner/Drv7Q.ini",
     Rule::kRefused,
     "box/sub",
     "a folder"},
    {"another user's link to a file of that user",
     {{"box/Drv7Q.ini", "../mine/own.ini", Owner::kNobody}},
     "box/Drv7Q.ini",
     "mine/own.ini",
     Rule::kFollowed,
     "",
     ""},
    {"another user's link to a folder of that user",
     {{"box/sub", "../mine", Owner::kNobody}},
     "box/sub/own.ini",
     "mine/own.ini",
     Rule::kFollowed,
     "",
     ""},
    {"root's link to a root-only file",
     {{"box/Drv7Q.ini", "../private/victim.ini", Owner::kRoot}},
     "box/Drv7Q.ini",
     "private/victim.ini",
     Rule::kFollowed,
     "",
     ""},
    {"another user's link to root's link to a root-only file",
     {{"box/root-link", "../private/victim.ini", Owner::kRoot},
      {"box/Drv7Q.ini", "root-link", Owner::kNobody}},
     "box/Drv7Q.ini",
     "private/victim.ini",
     Rule::kRefused,
     "box/Drv7Q.ini",
     "a file"},
    {"root's link to another user's link to a root-only file",
     {{"box/nobody-link", "../private/victim.ini", Owner::kNobody},
      {"box/Drv7Q.ini", "nobody-link", Owner::kRoot}},
     "box/Drv7Q.ini",
     "private/victim.ini",
     Rule::kRefused,
     "box/nobody-link",
     "a file"},
    {"another user's link through a folder of that user and out of it",
     {{"box/sub", "../mine/../private/inner", Owner::kNobody}},
     "box/sub/Drv7Q.ini",
     "private/inner/Drv7Q.ini",
     Rule::kRefused,
     "box/sub",
     "a folder"},
    {"another user's link to a name that does not exist in a root-only folder",
     {{"box/Drv7Q.ini", "../private/new.ini", Owner::kNobody}},
     "box/Drv7Q.ini",
     "private/new.ini",
     Rule::kRefused,
     "box/Drv7Q.ini",
     "a file"},
};

TEST(ProfileLinks, AnotherUsersLinkIsFollowedOnlyToWhatThatUserOwns) {
    SKIP_UNLESS_ROOT(nobody);
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.what);
        const bx::test::TempFolder dir("profile_links");
        MakeWorld(dir.path(), *nobody);
        for (const Link& link : c.links) {
            const std::string target = link.target[0] == '@'
                                           ? (dir.path() / (link.target + 2)).string()
                                           : std::string(link.target);
            fs::create_symlink(target, dir / link.name);
            if (link.owner == Owner::kNobody) {
                OwnBy(dir / link.name, nobody->uid, nobody->gid);
            }
        }
        const std::string name = (dir / c.settings).string();
        const fs::path reached = dir / c.reached;
        const std::optional<std::string> before = bx::test::ReadIfThere(reached);
        const std::set<std::string> private_before = Listing(dir / "private");

        // A get, a preview (what --check --diff shows) and a put, as the update makes them.
        bx::SystemProfile profile;
        char value[64] = "unset";
        const bx::ProfileSize got =
            profile.GetString("Driver", "Code", "", value, sizeof value, name.c_str());
        const std::string get_error = profile.LastErrorText();
        const bx::ProfileKey keys[] = {{"Code", "NEW"}, {"OPT", "M2,ver=202"}};
        bx::ProfileReport preview;
        const int previewed = profile.PreviewKeys("Driver", keys, name.c_str(), preview);
        const std::string preview_error = profile.LastErrorText();
        bx::ProfileReport report;
        const int written = profile.WriteKeys("Driver", keys, name.c_str(), &report);
        const std::string write_error = profile.LastErrorText();

        if (c.rule == Rule::kFollowed) {
            EXPECT_EQ(std::string(value, got), "OLD");
            EXPECT_EQ(previewed, 1) << preview_error;
            EXPECT_EQ(written, 1) << write_error;
            EXPECT_EQ(ReadBytes(reached), "[Driver]\r\nCode=NEW\r\nOPT=M2,ver=202\r\n");
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / c.links.back().name)));
            continue;
        }
        const std::string refusal = (dir / c.refused_link).string() +
                                    " is a symbolic link of user " + std::to_string(nobody->uid) +
                                    " (nobody) to " + c.refused_what +
                                    " it does not own; not followed";
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(get_error, refusal);
        EXPECT_EQ(previewed, 0);
        EXPECT_EQ(preview_error, refusal);
        EXPECT_TRUE(preview.before.empty() && preview.after.empty())
            << "nothing of the file is shown";
        EXPECT_EQ(written, 0);
        EXPECT_EQ(write_error, refusal);
        EXPECT_EQ(bx::test::ReadIfThere(reached), before) << "the file the link leads to";
        EXPECT_EQ(Listing(dir / "private"), private_before) << "no file made there";
    }
}

// The lookup of a name in another letter case lists a folder only as the rule reaches it: never
// one behind a link that a get or a put would refuse.
TEST(ProfileLinks, CaseBlindLookupListsOnlyFoldersTheRuleReaches) {
    SKIP_UNLESS_ROOT(nobody);
    const bx::test::TempFolder dir("profile_links");
    MakeWorld(dir.path(), *nobody);
    fs::create_symlink("../private/inner", dir / "box" / "refused");
    fs::create_symlink("../mine", dir / "box" / "followed");
    OwnBy(dir / "box" / "refused", nobody->uid, nobody->gid);
    OwnBy(dir / "box" / "followed", nobody->uid, nobody->gid);
    const std::string refused = (dir / "box" / "refused" / "drv7q.INI").string();
    EXPECT_EQ(bx::FindSettingsName(refused).name, refused);
    EXPECT_EQ(bx::FindSettingsName((dir / "box" / "followed" / "OWN.ini").string()).name,
              (dir / "box" / "followed" / "own.ini").string());
}

// ---------------------------------------------------------------------------------------------
// The racer: a child running as `nobody` swaps the settings file's name between a regular file of
// its own and a link to a root-only file, while root puts into that name. Counts the puts that
// changed the root-only file (it is put back each time).

struct RaceResult {
    int swaps = 0;
    int puts = 0;
    int victim_changes = 0;
};

RaceResult Race(const fs::path& dir, const fs::path& victim, const OtherUser& nobody, int swaps) {
    const fs::path name = dir / "Drv7Q.ini";
    bx::test::LinkRacer racer(name, victim, kSettings, nobody, swaps);
    RaceResult result;
    for (int i = 0; !racer.Done(); ++i) {
        const std::string value = "NEW-" + std::to_string(i);
        bx::WritePrivateProfileStringA("Driver", "Code", value.c_str(), name.c_str());
        ++result.puts;
        if (ReadBytes(victim) != kVictim) {
            ++result.victim_changes;
            WriteBytes(victim, kVictim);
        }
    }
    result.swaps = racer.Stop();
    return result;
}

TEST(ProfileLinks, RacerSwappingTheNameForALinkNeverChangesARootOnlyFile) {
    SKIP_UNLESS_ROOT(nobody);
    struct Case {
        const char* what;
        fs::perms mode;
    };
    const Case cases[] = {
        {"a folder everyone may write", fs::perms::all},
        {"a sticky folder everyone may write", fs::perms::all | fs::perms::sticky_bit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bx::test::TempFolder dir("profile_links");
        const fs::path victim = MakeVictim(dir.path());
        fs::create_directory(dir / "box");
        fs::permissions(dir / "box", c.mode);
        const RaceResult result = Race(dir / "box", victim, *nobody, 10000);
        std::printf("racer in %s: %d swaps, %d puts, %d changed the root-only file\n", c.what,
                    result.swaps, result.puts, result.victim_changes);
        EXPECT_GT(result.swaps, 0);
        EXPECT_GT(result.puts, 0);
        EXPECT_EQ(result.victim_changes, 0);
        EXPECT_EQ(ReadBytes(victim), kVictim);
    }
}

}  // namespace
