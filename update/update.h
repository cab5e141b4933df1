// The option update: reads the carrier file, decodes it, asks for the settings file, checks a
// second reading against the first and writes "Code" and "OPT". Needs only platform/ interfaces.
#pragma once

#include <string>

#include "decoder/decoder.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "profile/profile.h"

namespace bx {

// An outcome label of the window; the update makes exactly one of the two visible, as its last act.
class OutcomeLabel {
  public:
    virtual ~OutcomeLabel() = default;
    virtual void MakeVisible() = 0;
};

// The outside operations the update calls.
struct UpdateServices {
    Profile& profile;
    Decoder& decoder;
    MsgBox& msg_box;
};

// Fixed values of the update.
inline constexpr const char* kCarrierFile = "a:\\CODE.INI";
inline constexpr const char* kSection = "Driver";
inline constexpr const char* kCodeKey = "Code";
inline constexpr const char* kOptionKey = "OPT";
inline constexpr const char* kDialogTitle = "Select your Brelvix directory";
inline constexpr const char* kInitialDir = "C:\\Programme\\Brelvix";
inline constexpr const char* kDriverTypeMismatch = "Illegal Driver type!";
inline constexpr const char* kVersionMismatch = "Illegal version!";
inline constexpr const char* kAppTitle = "BxUpdate";
inline constexpr int kTextBufferSize = 256;

// The step of the update that ended it.
enum class Step {
    kFirstReading,   // "Code" read from the carrier file, decoded, its text read and checked
    kDialog,         // the settings file chosen (or, on the command line, checked)
    kSecondReading,  // the carrier file read and decoded again
    kComparison,     // driver type and version tag of the two readings compared
    kWrite,          // "Code" and "OPT" written to the settings file as one unit
    kWriteCode,      // "Code" written on its own, where the two keys cannot go as one unit
    kWriteOpt,       // "OPT" written after it on its own
    kReadBack,       // both keys read back and compared with what was written
    kCompleted,      // both keys written and read back (or already held, or, checking, would be)
};

// What one update came to. Decided here alone; each face of the program shows it its own way
// (a label and its tooltip, standard output and error, the log of runs).
struct Outcome {
    bool completed = false;
    Step step = Step::kFirstReading;  // kCompleted when completed
    // A short English sentence on why the update failed, with what the platform said; empty
    // when it completed. Never holds the option code or the option text.
    std::string reason;
    // Of the first reading, once it was read and found free of line breaks ("" before that).
    std::string driver_type;
    std::string version_tag;
    // The dialog's FileName as chosen, or on Linux the one file that matches it in another
    // letter case (profile/case_blind_name.h).
    std::string settings_file;

    // Completed without writing: the settings file already held this Code and this OPT (with
    // UpdateOptions::check_only: would have held them).
    bool unchanged = false;
    // Failed with the settings file half updated: the new Code beside the old OPT. Only where
    // the keys are written one by one, when OPT failed and Code could not be put back either.
    bool partial = false;
    // The settings file's bytes before and after the write, or with check_only as the write
    // would leave them; file_known false where the profile routines do not give them or no write
    // was reached. These hold the option code and text: a face shows them only as a diff.
    bool file_known = false;
    ProfileReport file;
    // The backup of the settings file's old bytes that the write made (UpdateOptions::backup), as
    // the profile routines name it; "" when none was made.
    std::string backup_file;
    // What was written, or would be: the first reading's option code and text, or the restored
    // backup's Code and OPT; "" before they were read. A face shows them only where the user
    // asked for them (--json).
    std::string code;
    std::string text;
};

// How the update is run.
struct UpdateOptions {
    // The carrier file to read the option code from: a drive path or a native one.
    std::string carrier_file = kCarrierFile;
    // The settings file was named (on the command line) rather than chosen in the dialog: its
    // name (behind the last '/' or '\') must then be the one that the dialog's filter offers for
    // the first reading's driver type, "Drv<type>.ini" in any ASCII letter case; else the update
    // fails at kDialog before the second reading.
    bool settings_must_match_filter = false;
    // Run both readings, the comparisons and the name rule, and find out what the write would do,
    // without writing anything: completed means that the update would complete. Where the write
    // goes as one unit, the check takes the write's steps but the write itself (the preview
    // opens and locks the file as the write would), so it fails with the write's reason.
    bool check_only = false;
    // Before the write that changes the settings file, its old bytes go to a new backup beside it
    // (ProfileReport::backup); a backup that cannot be made fails the update at kWrite with the
    // file unchanged. None where nothing changes, and none with check_only, which fails where
    // the folder is known to take no new file. Where the keys go one
    // by one (the registry keeps them) no backup can be made, and the update fails before writing.
    bool backup = false;
    // The Code and OPT to write come from this file (a backup of the settings file, read with the
    // profile routines) instead of the carrier: no decoder, no second reading, no comparison. Its
    // driver type (of its OPT) must match the settings file's name as the carrier's must; a
    // backup without Code or OPT fails the update at kFirstReading. "": the carrier's update.
    std::string restore_from;
};

// Runs the whole update once. Sets up and shows `cmDlg`, shows at most two message boxes, and
// ends by making `labOK` (success) or `labErr` (any failure or fault) visible. A fault of any
// step ends in `labErr`; only a label that throws gets out. A chosen file that does not exist is
// the one file that matches it in another letter case, where the platform finds names so
// (FindSettingsName); several such files end the update at kDialog, before the second reading.
// A decoder that leaves the option code empty ends it at the reading.
//
// The write: where the profile routines write the file as one unit (Profile::WritesAsOneUnit),
// "Code" and "OPT" go in one put, so that a failed write leaves the file as it was. Elsewhere
// (a name that Windows maps into the registry) the current Code and OPT are read first, then
// the two keys are written one after the other; when OPT fails, Code is put back as it was (its
// old value, or no key where there was none), and when even that fails the outcome is partial.
// When the file already holds both values nothing is written (unchanged). After the write both
// keys are read back with the same routines: a value that does not read back as written (blanks
// at its ends and one pair of quotes around it aside, as a read removes them) fails the update.
Outcome RunUpdate(FileDialog& cmDlg, OutcomeLabel& labOK, OutcomeLabel& labErr,
                  const UpdateServices& services, const UpdateOptions& options = {});

}  // namespace bx
