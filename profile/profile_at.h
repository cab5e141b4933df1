// The profile routines of profile/profile.h on a native file name, the same on every platform: the
// engine (profile/engine.h) over the file layer (profile/file.h). Each platform's public routines
// (profile/profile_posix.cpp, profile/profile_win32.cpp) map the caller's file name to a native one
// and call these. No OS header here.
//
// They fail as the file layer and the engine report it: with the platform's last error set (errno,
// or GetLastError), engine refusals mapped by SetProfileError. Never throw.
#pragma once

#include <span>
#include <string>

#include "profile/engine.h"
#include "profile/file.h"
#include "profile/profile.h"

namespace bx {

// GetPrivateProfileStringA on the native file `path`, its lock waits spent from `budget`: the
// engine's read of the file's bytes (ReadProfile), or, for a file that cannot be opened or read
// (an empty `path` among them) or when memory runs out, ReadUnopenedProfile.
ProfileSize GetProfileAt(const std::string& path, const char* section, const char* key,
                         const char* default_value, char* returned, ProfileSize size,
                         LockBudget& budget);

// One put of `changes`, applied in order, to the native file `path`, all of them or none, as the
// write contract in profile/file.h says. Returns nonzero
// on success (also when the file holds the changes already, and then writes nothing), 0 on
// failure with the last error set. The changes are checked before the file is opened, so that a
// refused one fails the same way whatever the file. `report`, when given, receives the file's
// bytes before and after a put that succeeded.
// `budget`, when given, is what the lock wait may spend (else a few seconds of its own).
int PutProfileAt(const std::string& path, std::span<const ProfileChange> changes,
                 ProfileReport* report = nullptr, LockBudget* budget = nullptr);

// WriteProfileKeys on the native file `path`: `keys` set in `section` as one PutProfileAt. A null
// key is refused as a null section is.
int PutProfileKeysAt(const std::string& path, const char* section, std::span<const ProfileKey> keys,
                     ProfileReport* report = nullptr, LockBudget* budget = nullptr);

// PreviewProfileKeys on the native file `path`: the file's bytes now (read under a shared lock, as
// a get reads them) and after PutProfileKeysAt, with nothing written or created. Returns nonzero
// when both are known, 0 with the last error set when not: refused keys, a file that cannot be
// opened or read, memory running out.
int PreviewProfileKeysAt(const std::string& path, const char* section,
                         std::span<const ProfileKey> keys, ProfileReport& report,
                         LockBudget* budget = nullptr);

}  // namespace bx
