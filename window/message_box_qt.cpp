// The message box on QMessageBox: the text, one OK button, no icon, the caption as title.
// Needs Qt6 Widgets.
#include "window/message_box_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QSpacerItem>
#include <QString>

#include <stdexcept>

#include "window/text_1252_qt.h"

namespace bx {
namespace {}  // namespace

void QtMsgBox::Show(std::string_view text, std::string_view caption) {
    if (QApplication::instance() == nullptr) {
        throw std::runtime_error("a message box needs the application object");
    }
    QMessageBox box(QMessageBox::NoIcon, QtText(caption), QtText(text), QMessageBox::Ok);
    // A text is shown as it stands, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // A plain button, and room for the whole caption in the title bar, as the system's message
    // box of the other platform has.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int caption_room =
            QFontMetrics(box.font()).horizontalAdvance(box.windowTitle()) + 120;
        grid->addItem(new QSpacerItem(caption_room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

}  // namespace bx
