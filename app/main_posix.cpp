// The program on Linux. Reads the command line first, without the toolkit: --help, --version and
// usage errors print and end; --settings runs the update and --show shows the file, without a
// window and without loading the toolkit. Else (no option, or --carrier alone, which names the
// carrier in place of a:\CODE.INI) the window's module (window_module.h) is loaded, which opens
// the window; the decoder's host starts before, while the module and the toolkit load. Every
// update adds a line to the log of runs. The decoder runs in a second process, the small host
// program installed with this one. Needs the platform pieces; Qt only in the window's module.
#include <clocale>
#include <exception>
#include <string>
#include <vector>

#include "app/log_line.h"
#include "app/window_module.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "run_log/run_log.h"
#include "update/update.h"

int main(int argc, char* argv[]) {
    // The locale's encoding for what goes to the terminal, its language for the platform's
    // messages.
    std::setlocale(LC_ALL, "");
    bx::StdConsole console;
    const bx::CommandLine command =
        bx::ParseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), false);
    switch (command.action) {
        case bx::Action::kHelp:
            console.Write(bx::Stream::kOutput, bx::ConsoleText(bx::HelpText(bx::kLinuxHelp)));
            return bx::kExitCompleted;
        case bx::Action::kVersion:
            console.Write(bx::Stream::kOutput, bx::VersionText() + "\n");
            return bx::kExitCompleted;
        case bx::Action::kUsageError:
            console.Write(bx::Stream::kError, bx::UsageErrorLine(command, bx::kLinuxHelp));
            return bx::kExitUsage;
        case bx::Action::kUpdate: {
            bx::SystemProfile profile;
            bx::ProcessDecoder decoder;
            const bx::Outcome outcome =
                bx::RunUpdateFromCommandLine(command, profile, decoder, console);
            if (!command.check) {
                bx::LogRun(bx::RunLogEntryOf(outcome, bx::kCommandLineFace));
            }
            return bx::ExitStatusOf(outcome);
        }
        case bx::Action::kShow: {
            bx::SystemProfile profile;
            return bx::ShowFromCommandLine(command, profile, console);
        }
        case bx::Action::kWindow:
            break;
    }

    // The decoder's host starts while the window's module and the toolkit load: the load event's
    // first reading then finds it running.
    bx::ProcessDecoder decoder;
    decoder.StartSoon();
    bx::WindowMain* window_main = nullptr;
    try {
        window_main = bx::LoadWindowModule();
    } catch (const std::exception& fault) {
        // No update ran: the program ends as it does where the toolkit cannot start.
        bx::Outcome outcome;
        outcome.reason = fault.what();
        console.Write(bx::Stream::kError, bx::ReasonLine(outcome));
        return bx::kExitFailed;
    }
    return window_main(argc, argv, decoder, bx::CarrierFileOf(command));
}
