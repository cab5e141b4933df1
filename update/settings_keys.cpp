// The settings file's Code and OPT: read whole, written as one unit or one by one and read back,
// and read from a backup for a restore.
#include "update/settings_keys.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "update/text_rules.h"

namespace bx::settings_keys {
namespace {

// A key's value as a read gives it, and whether the key is there at all.
struct KeyValue {
    bool present = false;
    std::string value;
    bool operator==(const KeyValue&) const = default;
};

// Reads `key` of the section from `file` whole (however long) and tells a missing key from an
// empty one. A file that cannot be read counts as holding no key. Faults propagate.
KeyValue ReadKey(Profile& profile, const char* key, const std::string& file) {
    // A missing key gives the default: a key that holds one default is found by the other.
    static constexpr const char* kDefaults[] = {"-", "+"};
    std::vector<char> buffer(kTextBufferSize);
    for (const char* default_value : kDefaults) {
        for (;;) {
            const auto size = static_cast<ProfileSize>(buffer.size());
            const ProfileSize n =
                profile.GetString(kSection, key, default_value, buffer.data(), size, file.c_str());
            if (n + 1 >= size && size < (ProfileSize{1} << 24)) {
                buffer.resize(buffer.size() * 4);  // perhaps cut: read it again in more room
                continue;
            }
            const std::string value(buffer.data(), std::min<std::size_t>(n, size - 1));
            if (value != default_value) {
                return {true, value};
            }
            break;
        }
    }
    return {false, {}};
}

// What a read of a key gives back after `written` was put: blanks at both ends removed, then
// one pair of matching quotes around the rest.
std::string AsReadBack(std::string_view written) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A';
    };
    while (!written.empty() && blank(written.front())) {
        written.remove_prefix(1);
    }
    while (!written.empty() && blank(written.back())) {
        written.remove_suffix(1);
    }
    if (written.size() >= 2 && (written.front() == '"' || written.front() == '\'') &&
        written.back() == written.front()) {
        written = written.substr(1, written.size() - 2);
    }
    return std::string(written);
}

// The values that `file` holds, and the first reading's values as a read would give them back.
struct Keys {
    KeyValue code;
    KeyValue opt;
    bool operator==(const Keys&) const = default;
};

Keys ReadKeys(Profile& profile, const std::string& file) {
    return {ReadKey(profile, kCodeKey, file), ReadKey(profile, kOptionKey, file)};
}

Keys AsReadBack(const Reading& first) {
    return {{true, AsReadBack(first.code)}, {true, AsReadBack(first.text)}};
}

// Code and OPT in one put. Returns true when it succeeded (or, checking, when its outcome is
// known).
bool WriteAsOneUnit(const std::string& file, const Reading& first, Profile& profile,
                    bool check_only, bool backup, Outcome& outcome) {
    const ProfileKey keys[] = {{kCodeKey, first.code.c_str()}, {kOptionKey, first.text.c_str()}};
    outcome.step = Step::kWrite;
    ProfileReport report;
    report.backup = backup;
    // A check fails with the reason of the write it stands for: the preview takes the write's
    // steps up to the write itself.
    if (check_only ? profile.PreviewKeys(kSection, keys, file.c_str(), report) == 0
                   : profile.WriteKeys(kSection, keys, file.c_str(), &report) == 0) {
        const std::string why = profile.LastErrorText();
        if (report.backup_failed) {
            // A check does not know the backup's name, which holds the time of the write.
            const std::string where =
                report.backup_file.empty() ? "in its folder" : "as " + report.backup_file;
            outcome.reason = Because(
                "no backup of " + file + " could be made " + where + " (" + file + " is unchanged)",
                why);
            return false;
        }
        // A backup made before a write that then failed holds the old bytes all the same.
        outcome.backup_file = report.backup_file;
        if (!report.missing_folder.empty()) {
            outcome.reason = "Code and OPT could not be written to " + file + ": the folder " +
                             report.missing_folder + " does not exist";
            return false;
        }
        // A failure, not a completed update: a completed one is on disk, and this may not be.
        switch (report.unconfirmed) {
            case Unconfirmed::kNewText:
                outcome.reason = Because(file +
                                             " holds the new Code and OPT, but the disk did not "
                                             "confirm them",
                                         why) +
                                 "; a power cut may bring the old ones back: check the disk, then "
                                 "run the update again";
                break;
            case Unconfirmed::kOldTextBack:
                outcome.reason = Because("Code and OPT could not be written to " + file +
                                             ": the disk did not confirm the write",
                                         why) +
                                 "; the old text was written back, but a power cut may leave parts "
                                 "of either: check the disk, then run the update again";
                break;
            case Unconfirmed::kNo:
                outcome.reason = Because(
                    "Code and OPT could not be written to " + file + " (it is unchanged)", why);
                break;
        }
        return false;
    }
    outcome.unchanged = report.existed && report.before == report.after;
    outcome.backup_file = report.backup_file;
    outcome.file_known = true;
    outcome.file = std::move(report);
    return true;
}

// Code, then OPT, each in a put of its own, after reading what `file` holds into `old`; OPT
// failing puts Code back as it was. Returns true when both were written (or, checking, would
// be; or the file holds them already).
bool WriteOneByOne(const std::string& file, const Reading& first, Profile& profile, bool check_only,
                   Keys& old, Outcome& outcome) {
    outcome.step = Step::kWriteCode;
    old = ReadKeys(profile, file);
    outcome.unchanged = old == AsReadBack(first);
    if (outcome.unchanged || check_only) {
        return true;
    }
    if (profile.WriteString(kSection, kCodeKey, first.code.c_str(), file.c_str()) == 0) {
        const std::string why = profile.LastErrorText();
        outcome.reason = Because("Code could not be written to " + file, why);
        return false;
    }
    outcome.step = Step::kWriteOpt;
    if (profile.WriteString(kSection, kOptionKey, first.text.c_str(), file.c_str()) != 0) {
        return true;
    }
    const std::string why = profile.LastErrorText();
    outcome.reason = Because("OPT could not be written to " + file, why);
    // Code as it was: its old value, or no key where there was none; and it must read so.
    std::string undo_why;
    if (profile.WriteString(kSection, kCodeKey, old.code.present ? old.code.value.c_str() : nullptr,
                            file.c_str()) == 0) {
        undo_why = profile.LastErrorText();
        if (undo_why.empty()) {
            undo_why = "its write failed";
        }
    } else if (ReadKey(profile, kCodeKey, file) != old.code) {
        undo_why = "it does not read back as it was";
    }
    if (undo_why.empty()) {
        outcome.reason += "; Code was put back";
    } else {
        outcome.partial = true;
        outcome.reason += "; Code could not be put back (" + undo_why + "), so " + file +
                          " holds the new Code with the old OPT";
    }
    return false;
}

// Why the keys that `file` holds after the write are not the first reading's, or "" when they
// are. `old` (where known) tells a file left with the new Code and the old OPT.
std::string ReadBackReason(const std::string& file, const Keys& now, const Keys& written,
                           const Keys* old, bool& partial) {
    for (const auto& [key, got, want] : {std::tuple{kCodeKey, &now.code, &written.code},
                                         std::tuple{kOptionKey, &now.opt, &written.opt}}) {
        if (*got == *want) {
            continue;
        }
        std::string why =
            std::string(key) + " was written to " + file +
            (got->present ? " but reads back as another value" : " but is missing when read back");
        if (old != nullptr && now.code == written.code && now.opt == old->opt) {
            partial = true;
            return why + ", so it holds the new Code with the old OPT";
        }
        return why + " (another program may have changed the file meanwhile)";
    }
    return {};
}

}  // namespace

std::string ReadBackup(Profile& profile, const std::string& backup, Reading& reading) {
    const Keys keys = ReadKeys(profile, backup);
    for (const auto& [key, value] :
         {std::pair{kCodeKey, &keys.code}, std::pair{kOptionKey, &keys.opt}}) {
        if (!value->present || value->value.empty()) {
            return "the backup " + FileNamed(profile, backup) + " holds no " + key + " in [" +
                   kSection + "]";
        }
    }
    reading.code = keys.code.value;
    reading.text = keys.opt.value;
    reading.driver_type = DriverTypeOf(reading.text);
    reading.version_tag = VersionTagOf(reading.text);
    return {};
}

bool Write(const std::string& file, const Reading& first, Profile& profile,
           const UpdateOptions& options, Outcome& outcome) {
    const bool check_only = options.check_only;
    const bool one_unit = profile.WritesAsOneUnit(file.c_str());
    outcome.code = first.code;
    outcome.text = first.text;
    if (options.backup && !one_unit) {
        outcome.step = Step::kWriteCode;
        outcome.reason = "no backup of " + file +
                         " can be made: its keys are kept in the registry, not in the file (it "
                         "is unchanged)";
        return false;
    }
    Keys old;
    if (!(one_unit ? WriteAsOneUnit(file, first, profile, check_only, options.backup, outcome)
                   : WriteOneByOne(file, first, profile, check_only, old, outcome))) {
        return false;
    }
    if (!check_only) {
        outcome.step = Step::kReadBack;
        if (std::string why = ReadBackReason(file, ReadKeys(profile, file), AsReadBack(first),
                                             one_unit ? nullptr : &old, outcome.partial);
            !why.empty()) {
            outcome.reason = std::move(why);
            return false;
        }
    }
    outcome.step = Step::kCompleted;
    outcome.reason.clear();
    return true;
}

}  // namespace bx::settings_keys
