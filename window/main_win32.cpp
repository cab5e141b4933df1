// The Windows program: creates Form1 hidden, runs the update as its load event, then shows the
// window and waits for OK, Enter, Escape or the close box. Needs user32 and the Win32 platform.
#include <windows.h>

#include "platform/decoder.h"
#include "platform/message_box_win32.h"
#include "platform/profile.h"
#include "update/update.h"
#include "window/form1_win32.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int show_command) {
    bx::Form1 form(instance);

    // The load event: everything happens before the window is first shown.
    bx::SystemProfile profile;
    bx::LibraryDecoder decoder;
    bx::Win32MsgBox msg_box;
    bx::RunUpdate(form.cmDlg, form.labOK, form.labErr,
                  bx::UpdateServices{profile, decoder, msg_box});

    form.Show(show_command);
    return form.Run();
}
