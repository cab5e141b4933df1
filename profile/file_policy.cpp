// The file layer's write policy (profile/file_policy.h), over each platform's primitives.
#include "profile/file_policy.h"

#include <algorithm>

namespace bx {
namespace {

// Puts the old bytes from `from` on back, and the old length, after a failed write; keeps the last
// error.
void Restore(FileWriter& file, std::string_view old, std::size_t from) {
    const unsigned long saved = file.LastError();
    (void)file.WriteAt({old.substr(from)}, from);
    (void)file.SetLength(old.size());
    (void)file.Flush();
    file.SetLastError(saved);
}

}  // namespace

Stored RewriteInPlace(FileWriter& file, std::string_view old, const ProfileEdit& edit) {
    const std::size_t size = edit.size();
    const std::size_t from = std::min(edit.first_changed(), old.size());
    if (!file.Reserve(old.size(), size)) {
        Restore(file, old, old.size());  // what a failed reservation may have taken, given back
        return Stored::kFailed;
    }
    // The changed bytes go out in one call, so that a kill cannot fall between the new line and
    // the bytes after it.
    const bool written =
        file.WriteAt(edit.PiecesFrom(from), from) && (size >= old.size() || file.SetLength(size));
    const bool flushed = written && file.Flush();
    if (!flushed) {
        Restore(file, old, from);
    }
    return flushed ? Stored::kDone : written ? Stored::kUnconfirmed : Stored::kFailed;
}

bool WriteNewText(FileWriter& file, bool exists, std::string_view old, const ProfileEdit& edit,
                  Unconfirmed& unconfirmed) {
    if (!exists) {
        const Stored created = file.Create(edit);
        if (created == Stored::kUnconfirmed) {
            unconfirmed = Unconfirmed::kNewText;
        }
        return created == Stored::kDone;
    }
    const Stored stored = file.KeepsOnlyInPlace() ? Stored::kInPlace : file.Replace(edit);
    if (stored == Stored::kInPlace) {
        if (!file.BackToFile()) {
            return false;
        }
        const Stored in_place = RewriteInPlace(file, old, edit);
        if (in_place == Stored::kUnconfirmed) {
            unconfirmed = Unconfirmed::kOldTextBack;
        }
        return in_place == Stored::kDone;
    }
    if (stored == Stored::kUnconfirmed) {
        unconfirmed = Unconfirmed::kNewText;
    }
    return stored == Stored::kDone;
}

}  // namespace bx
