// The Linux program's window, a module of its own (window_module.h) that the program loads only
// to open it: creates Form1 hidden, runs its load event (the update, with the carrier the command
// line named), shows the window and runs the event loop until it is closed. The update adds a line
// to the log of runs. Needs Qt6 Widgets and the platform pieces.
#include <QApplication>
#include <QIcon>

#include <type_traits>

#include "app/log_line.h"
#include "app/window_module.h"
#include "bxupdate_version.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "run_log/run_log.h"
#include "update/update.h"
#include "window/form1_qt.h"
#include "window/message_box_qt.h"

// The module's entry (bx::WindowMain), by an unmangled name for dlsym.
extern "C" [[gnu::visibility("default")]] int bx_window_main(int argc, char** argv,
                                                             bx::Decoder& decoder,
                                                             const std::string& carrier_file);

extern "C" int bx_window_main(int argc, char** argv, bx::Decoder& decoder,
                              const std::string& carrier_file) {
    bx::StdConsole console;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("BxUpdate"));
    QApplication::setApplicationVersion(QStringLiteral(BXUPDATE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("bxupdate"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/bxupdate/bxupdate.png")));

    bx::Form1 form;
    bx::SystemProfile profile;
    bx::QtMsgBox msg_box;
    bx::UpdateOptions options;
    options.carrier_file = carrier_file;
    const bx::Outcome outcome = form.Load(bx::UpdateServices{profile, decoder, msg_box}, options);
    console.Write(bx::Stream::kError, bx::ReasonLine(outcome));
    bx::LogRun(bx::RunLogEntryOf(outcome, bx::kWindowFace));

    form.show();
    // 0 once the window was shown and closed; Qt's own status when its loop ended otherwise.
    return QApplication::exec();
}

// The entry's type is the one the program looks up.
static_assert(std::is_same_v<decltype(bx_window_main), bx::WindowMain>);
