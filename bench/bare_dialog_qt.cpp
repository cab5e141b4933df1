// The yardstick for start-up on Linux: only the toolkit's application and the file-open dialog,
// with the options, title and filter that bxupdate's dialog has for driver type K7.
//   bare_dialog_qt FOLDER
// Opens the dialog in FOLDER and ends when it is closed.
#include <QApplication>
#include <QFileDialog>
#include <QString>
#include <QStringList>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QFileDialog dialog(nullptr, QStringLiteral("Select your Brelvix directory"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (argc > 1) {
        dialog.setDirectory(QString::fromLocal8Bit(argv[1]));
    }
    // The name filter bxupdate builds for "DrvK7.ini": each letter matched in either case.
    dialog.setNameFilters(QStringList{
        QStringLiteral("Brelvix Settings (DrvK7.ini) ([Dd][Rr][Vv][Kk]7.[Ii][Nn][Ii])")});
    dialog.exec();
    return 0;
}
