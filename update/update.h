// The option update: reads the carrier file, decodes it, asks for the settings file, checks a
// second reading against the first and writes "Code" and "OPT". Needs only platform/ interfaces.
#pragma once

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

// Runs the whole update once. Sets up and shows `cmDlg`, shows at most two message boxes, and
// ends by making `labOK` (success) or `labErr` (any failure or fault) visible. A fault of any
// step ends in `labErr`; only a label that throws gets out.
void RunUpdate(FileDialog& cmDlg, OutcomeLabel& labOK, OutcomeLabel& labErr,
               const UpdateServices& services);

}  // namespace bx
