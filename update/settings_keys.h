// The settings file's Code and OPT: read whole, written as one unit or one by one, and read back;
// and read from a backup for a restore. With the reading they hold and the wording of reasons that
// the readings of the carrier share. Internal to the update (update/update.cpp,
// update/settings_keys.cpp); the standard library and the profile routines' interface alone.
#pragma once

#include <string>

#include "profile/profile.h"
#include "update/update.h"

namespace bx::settings_keys {

// One reading: of the carrier, decoded, or of a backup to restore.
struct Reading {
    std::string code;
    std::string text;
    std::string driver_type;
    std::string version_tag;
};

// `file`, and beside it the name that the profile routines open for it where that is another.
// Faults of the profile routines propagate.
inline std::string FileNamed(Profile& profile, const std::string& file) {
    const std::string native = profile.NativeName(file.c_str());
    if (native == file) {
        return file;
    }
    return file + (native.empty() ? " (its drive maps to no folder)" : " (" + native + ")");
}

// `sentence`, followed by what the platform said where it said anything.
inline std::string Because(const std::string& sentence, const std::string& why) {
    return why.empty() ? sentence : sentence + ": " + why;
}

// Reads the Code and OPT of the backup `backup` (UpdateOptions::restore_from) into `reading`, as
// the first reading of a carrier would give them. Returns "", or why they cannot be restored (a
// backup that cannot be read holds no keys). Faults of the profile routines propagate.
std::string ReadBackup(Profile& profile, const std::string& backup, Reading& reading);

// Writes the first reading to `file` and reads it back, or with `options.check_only` finds out
// what the write would do. Returns true when the update completed (or would); else false, with
// `outcome`'s reason, step and what is known of the file saying why. Faults of the profile
// routines propagate.
bool Write(const std::string& file, const Reading& first, Profile& profile,
           const UpdateOptions& options, Outcome& outcome);

}  // namespace bx::settings_keys
