// The message box on QMessageBox: the text, one OK button, no icon, the caption as title.
// Needs Qt6 Widgets.
#include "platform/message_box_qt.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <stdexcept>

#include "platform/text_1252.h"

namespace bx {
namespace {

QString FromBytes(std::string_view bytes) {
    const std::u16string text = Windows1252ToUtf16(bytes);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void QtMsgBox::Show(std::string_view text, std::string_view caption) {
    if (QApplication::instance() == nullptr) {
        throw std::runtime_error("a message box needs the application object");
    }
    QMessageBox box(QMessageBox::NoIcon, FromBytes(caption), FromBytes(text), QMessageBox::Ok);
    // A text is shown as it stands, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

}  // namespace bx
