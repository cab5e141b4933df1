// The option update: reads the carrier file, decodes it, asks for the settings file, checks a
// second reading against the first and writes "Code" and "OPT". Needs only platform/ interfaces.
#pragma once

#include <string>

#include "platform/decoder.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "platform/profile.h"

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
    kWriteCode,      // "Code" written to the settings file
    kWriteOpt,       // "OPT" written to the settings file
    kCompleted,      // both keys written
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
    // letter case (settings_name.h).
    std::string settings_file;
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
};

// Runs the whole update once. Sets up and shows `cmDlg`, shows at most two message boxes, and
// ends by making `labOK` (success) or `labErr` (any failure or fault) visible. A fault of any
// step ends in `labErr`; only a label that throws gets out. A chosen file that does not exist is
// the one file that matches it in another letter case, where the platform finds names so
// (FindSettingsName); several such files end the update at kDialog, before the second reading.
// A decoder that leaves the option code empty ends it at the reading.
Outcome RunUpdate(FileDialog& cmDlg, OutcomeLabel& labOK, OutcomeLabel& labErr,
                  const UpdateServices& services, const UpdateOptions& options = {});

}  // namespace bx
