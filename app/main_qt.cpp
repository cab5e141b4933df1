// The program on Linux. Reads the command line first, before anything needs a display: --help,
// --version and usage errors print and end; --settings runs the update without a window. Else it
// creates Form1 hidden, runs its load event (the update), shows the window and runs the event loop
// until it is closed. Every update adds a line to the log of runs. The decoder runs in a second
// process, the small host program installed with this one (for the window, started as soon as
// the window is decided on). Needs Qt6 Widgets and the platform pieces.
#include <QApplication>
#include <QIcon>

#include <clocale>
#include <string>
#include <vector>

#include "app/log_line.h"
#include "bxupdate_version.h"
#include "cli/command_line.h"
#include "cli/command_line_qt.h"
#include "cli/console.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "run_log/run_log.h"
#include "update/update.h"
#include "window/form1_qt.h"
#include "window/message_box_qt.h"

int main(int argc, char* argv[]) {
    // The locale's encoding for what goes to the terminal, its language for the platform's
    // messages.
    std::setlocale(LC_ALL, "");
    bx::StdConsole console;
    const bx::CommandLine command =
        bx::ParseCommandLineQt(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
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

    // The decoder's host starts while Qt and the window come up: the load event's first reading
    // then finds it running.
    bx::ProcessDecoder decoder;
    decoder.StartSoon();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("BxUpdate"));
    QApplication::setApplicationVersion(QStringLiteral(BXUPDATE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("bxupdate"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/bxupdate/bxupdate.png")));

    bx::Form1 form;
    bx::SystemProfile profile;
    bx::QtMsgBox msg_box;
    const bx::Outcome outcome = form.Load(bx::UpdateServices{profile, decoder, msg_box});
    console.Write(bx::Stream::kError, bx::ReasonLine(outcome));
    bx::LogRun(bx::RunLogEntryOf(outcome, bx::kWindowFace));

    form.show();
    // 0 once the window was shown and closed; Qt's own status when its loop ended otherwise.
    return QApplication::exec();
}
