// The program on Linux: creates Form1 hidden, runs its load event (the update), then shows the
// window and runs the event loop until it is closed. Needs Qt6 Widgets and the platform pieces.
#include <QApplication>
#include <QIcon>

#include "bxupdate_version.h"
#include "platform/decoder.h"
#include "platform/message_box_qt.h"
#include "platform/profile.h"
#include "update/update.h"
#include "window/form1_qt.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("BxUpdate"));
    QApplication::setApplicationVersion(QStringLiteral(BXUPDATE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("bxupdate"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/bxupdate/bxupdate.png")));

    bx::Form1 form;
    bx::SystemProfile profile;
    bx::LibraryDecoder decoder;
    bx::QtMsgBox msg_box;
    form.Load(bx::UpdateServices{profile, decoder, msg_box});

    form.show();
    QApplication::exec();
    return 0;
}
