// The Windows program. Reads its command line first: /? (--help) and /version (--version) show
// their text in a message box, or write it where standard output was redirected; a usage error
// goes to standard error (or, with nowhere to write it, a message box); --settings runs the update
// without a window. Else (no option, or --carrier alone, which names the carrier in place of
// a:\CODE.INI) it creates Form1 hidden, runs the update as its load event, then shows the
// window and waits for OK, Enter, Escape or the close box. Every update adds a line to the log of
// runs. The decoder runs in a second process, BxUpdateHost.exe beside this program. Needs
// user32 and the Win32 platform.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/log_line.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "run_log/run_log.h"
#include "update/update.h"
#include "window/form1_win32.h"
#include "window/message_box_win32.h"

namespace {

// The arguments as the C runtime split them (the system's code page), without the program's name.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i) {
        args.emplace_back(__argv[i] != nullptr ? __argv[i] : "");
    }
    return args;
}

// Help and version: for a script that redirected standard output, there; for a person, a box.
int ShowText(const std::string& terminal_text, const std::string& box_text) {
    bx::StdConsole console;
    if (console.Redirected(bx::Stream::kOutput)) {
        console.Write(bx::Stream::kOutput, terminal_text);
    } else {
        ::MessageBoxA(nullptr, box_text.c_str(), bx::kAppTitle, MB_OK);
    }
    return bx::kExitCompleted;
}

int UsageError(const bx::CommandLine& command) {
    const std::string line = bx::UsageErrorLine(command, bx::kWindowsHelp);
    bx::StdConsole console;
    if (console.Writable(bx::Stream::kError)) {
        console.Write(bx::Stream::kError, line);
    } else {
        ::MessageBoxA(nullptr, line.c_str(), bx::kAppTitle, MB_OK);
    }
    return bx::kExitUsage;
}

int UpdateFromCommandLine(const bx::CommandLine& command) {
    bx::StdConsole console;
    bx::SystemProfile profile;
    bx::ProcessDecoder decoder;
    const bx::Outcome outcome = bx::RunUpdateFromCommandLine(command, profile, decoder, console);
    if (!command.check) {
        bx::LogRun(bx::RunLogEntryOf(outcome, bx::kCommandLineFace));
    }
    return bx::ExitStatusOf(outcome);
}

int UpdateInWindow(const bx::CommandLine& command, HINSTANCE instance, int show_command) {
    // The decoder's host starts while the window is made: the load event's first reading then
    // finds it running.
    bx::ProcessDecoder decoder;
    decoder.StartSoon();
    bx::Form1 form;
    bx::Outcome outcome;
    bool created = false;
    try {
        form.Create(instance);
        created = true;
    } catch (const std::exception& fault) {
        // Without its window the program has nothing to show: it ends as a failed update would,
        // with the failure label if there is one, else quietly with a failure exit status.
        outcome.reason = fault.what();
    }
    if (created) {
        // The load event: everything happens before the window is first shown.
        bx::SystemProfile profile;
        bx::Win32MsgBox msg_box;
        bx::UpdateOptions options;
        options.carrier_file = bx::CarrierFileOf(command);
        outcome = bx::RunUpdate(form.cmDlg, form.labOK, form.labErr,
                                bx::UpdateServices{profile, decoder, msg_box}, options);
    } else if (form.Window() != nullptr && form.labErr.hwnd != nullptr) {
        form.labErr.MakeVisible();
    }
    bx::LogRun(bx::RunLogEntryOf(outcome, bx::kWindowFace));
    if (form.Window() == nullptr || (!created && form.labErr.hwnd == nullptr)) {
        return bx::kExitFailed;
    }
    if (!outcome.completed) {
        form.ShowReason(outcome.reason);
    }
    form.Show(show_command);
    return form.Run();
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int show_command) {
    // Libraries loaded by name from here on, by the program, the system's parts or the decoder's
    // host, are looked for in the program's folder and the system folder only: never in the
    // current folder or on PATH. Where the system refuses, nothing of the program runs (the
    // host's LibraryDecoder would refuse the decoder in the same way).
    if (::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                   LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
        return bx::kExitFailed;
    }
    const bx::CommandLine command = bx::ParseArguments(Arguments(), true);
    switch (command.action) {
        case bx::Action::kHelp:
            return ShowText(bx::HelpText(bx::kWindowsHelp), bx::HelpBoxText(bx::kWindowsHelp));
        case bx::Action::kVersion:
            return ShowText(bx::VersionText() + "\n", bx::VersionText());
        case bx::Action::kUsageError:
            return UsageError(command);
        case bx::Action::kUpdate:
            return UpdateFromCommandLine(command);
        case bx::Action::kShow: {
            bx::StdConsole console;
            bx::SystemProfile profile;
            return bx::ShowFromCommandLine(command, profile, console);
        }
        case bx::Action::kWindow:
            break;
    }
    return UpdateInWindow(command, instance, show_command);
}
