// The profile routines on a native file name (profile/profile_at.h): the engine over the file
// layer.
#include "profile/profile_at.h"

#include <new>
#include <optional>
#include <vector>

namespace bx {
namespace {

// The new text of `edit` whole.
std::string Joined(const ProfileEdit& edit) {
    std::string text;
    text.reserve(edit.size());
    for (const std::string_view piece : edit.pieces()) {
        text.append(piece);
    }
    return text;
}

// `keys` in `section` as changes; false (a null key, which would delete the section) when one
// cannot be.
bool ChangesOf(const char* section, std::span<const ProfileKey> keys,
               std::vector<ProfileChange>& changes) {
    changes.reserve(keys.size());
    for (const ProfileKey& k : keys) {
        if (k.key == nullptr) {
            return false;
        }
        changes.push_back({section, k.key, k.value});
    }
    return true;
}

// Fails with `error` as the last error.
int Refuse(ProfileError error) {
    SetProfileError(error);
    return 0;
}

}  // namespace

ProfileSize GetProfileAt(const std::string& path, const char* section, const char* key,
                         const char* default_value, char* returned, ProfileSize size,
                         LockBudget& budget) {
    if (returned == nullptr || size == 0) {
        return 0;
    }
    try {
        ProfileFile file;
        if (file.OpenForRead(path, budget)) {
            return ReadProfile(file.bytes(), section, key, default_value, returned, size);
        }
    } catch (const std::bad_alloc&) {
        // As Kernel32 when it cannot read the file: the default.
    }
    return ReadUnopenedProfile(section, key, default_value, returned, size);
}

int PutProfileAt(const std::string& path, std::span<const ProfileChange> changes,
                 ProfileReport* report, LockBudget* budget) {
    if (const ProfileError error = CheckProfileChanges(changes); error != ProfileError::kNone) {
        return Refuse(error);
    }
    try {
        LockBudget own_budget;
        LockBudget& wait = budget != nullptr ? *budget : own_budget;
        // Read first, under a shared lock: a file that holds the change already is not written,
        // so that one which may not be written completes, as its check does.
        {
            std::optional<ProfileFile> reading(std::in_place);
            if (!reading->OpenForRead(path, wait)) {
                if (report != nullptr) {
                    report->missing_folder = reading->MissingFolder();
                }
                return 0;
            }
            ProfileEdit edit;
            if (const ProfileError error = EditProfile(reading->bytes(), changes, edit);
                error != ProfileError::kNone) {
                return Refuse(error);
            }
            if (!edit.changed()) {
                ProfileReport made;
                made.existed = reading->exists();
                if (report != nullptr) {
                    made.before = reading->bytes();
                }
                reading.reset();
                // Opened for writing only to remove what a killed put left (a lock file); a file
                // that cannot be so opened holds the change all the same.
                {
                    ProfileFile tidy;
                    (void)tidy.OpenForWrite(path, wait);
                }
                if (report != nullptr) {
                    made.after = made.before;
                    *report = std::move(made);
                }
                return 1;
            }
        }
        ProfileFile file;
        if (!file.OpenForWrite(path, wait)) {
            if (report != nullptr) {
                report->missing_folder = file.MissingFolder();
            }
            return 0;
        }
        ProfileEdit edit;
        if (const ProfileError error = EditProfile(file.bytes(), changes, edit);
            error != ProfileError::kNone) {
            return Refuse(error);
        }
        // The report is made before the write, so that a put that returns 0 has changed nothing:
        // after it, a new text that the edit holds whole is only moved out of it, which cannot
        // fail; so it is never copied.
        ProfileReport made;
        if (report != nullptr) {
            made.existed = file.exists();
            made.before = file.bytes();
            if (!edit.HoldsTextWhole()) {
                made.after = Joined(edit);
            }
        }
        // The old bytes are kept before anything is written: a backup that cannot be made whole
        // fails the put with the file as it was.
        if (report != nullptr && report->backup && file.exists()) {
            made.backup = true;
            if (!file.Backup(made.backup_file)) {
                report->backup_file = std::move(made.backup_file);
                report->backup_failed = true;
                return 0;
            }
        }
        if (!file.Write(edit)) {
            if (report != nullptr) {
                report->unconfirmed = file.unconfirmed();
                report->backup_file = std::move(made.backup_file);
            }
            return 0;
        }
        if (report != nullptr) {
            if (edit.HoldsTextWhole()) {
                made.after = edit.TakeText();
            }
            *report = std::move(made);
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return Refuse(ProfileError::kNoMemory);
    }
}

int PutProfileKeysAt(const std::string& path, const char* section, std::span<const ProfileKey> keys,
                     ProfileReport* report, LockBudget* budget) {
    try {
        std::vector<ProfileChange> changes;
        if (!ChangesOf(section, keys, changes)) {
            return Refuse(ProfileError::kInvalidName);
        }
        return PutProfileAt(path, changes, report, budget);
    } catch (const std::bad_alloc&) {
        return Refuse(ProfileError::kNoMemory);
    }
}

int PreviewProfileKeysAt(const std::string& path, const char* section,
                         std::span<const ProfileKey> keys, ProfileReport& report,
                         LockBudget* budget) {
    try {
        std::vector<ProfileChange> changes;
        if (!ChangesOf(section, keys, changes)) {
            return Refuse(ProfileError::kInvalidName);
        }
        if (const ProfileError error = CheckProfileChanges(changes); error != ProfileError::kNone) {
            return Refuse(error);
        }
        // The put's steps (PutProfileAt) with its write left out. The bytes are taken out of the
        // file, which is then closed, before the new text is made: at no time are there more
        // than two copies of the file in memory.
        LockBudget own_budget;
        LockBudget& wait = budget != nullptr ? *budget : own_budget;
        ProfileReport made;
        {
            ProfileFile file;
            if (!file.OpenForRead(path, wait)) {
                report.missing_folder = file.MissingFolder();
                return 0;
            }
            made.existed = file.exists();
            made.before = file.bytes();
        }
        ProfileEdit edit;
        if (const ProfileError error = EditProfile(made.before, changes, edit);
            error != ProfileError::kNone) {
            return Refuse(error);
        }
        if (edit.changed()) {
            ProfileFile file;
            if (!file.OpenToCheckWrite(path, wait)) {
                report.missing_folder = file.MissingFolder();
                return 0;
            }
            // A put asked for a backup makes one beside the file first.
            if (report.backup && file.exists() && !file.CanBackup()) {
                report.backup_failed = true;
                return 0;
            }
        }
        made.after = edit.TakeText();
        report = std::move(made);
        return 1;
    } catch (const std::bad_alloc&) {
        return Refuse(ProfileError::kNoMemory);
    }
}

// The same on every platform: one read with a budget of its own.
ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    LockBudget budget;
    return GetProfileStringWithin(section, key, default_value, returned, size, file_name, budget);
}

}  // namespace bx
