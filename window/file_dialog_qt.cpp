// The file-open dialog on QFileDialog: title, initial folder through the drive mapping, the
// "|"-separated filter as the dialog's own name filters, a typed path that chooses what it names
// whatever holds the keyboard focus, and a size at which its columns and folder can be read.
// Needs Qt6 Widgets.
#include "window/file_dialog_qt.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTreeView>

#include <algorithm>
#include <stdexcept>

#include "platform/ascii.h"
#include "platform/drive_paths.h"
#include "window/text_1252_qt.h"

namespace bx {
namespace {

// Characters that Qt's file dialog accepts between the parentheses of a name filter, besides
// letters and digits. Blanks separate patterns there, so a blank is not among them.
constexpr std::string_view kPatternSafe = "_.,+#-@{}/!<>$%&=^~:";

// "Description (p1 p2)": Qt takes the patterns from the last parentheses and, with the details
// hidden, shows the description alone.
QString NameFilter(const FilterEntry& entry) {
    QStringList patterns;
    for (const std::string& p : entry.patterns) {
        patterns << QString::fromLatin1(CaseBlindPattern(p));
    }
    if (patterns.isEmpty()) {
        patterns << QStringLiteral("*");
    }
    return QtText(entry.description) + QStringLiteral(" (") + patterns.join(u' ') +
           QStringLiteral(")");
}

// Qt's file dialog with two things of ours.
//
// What the user types into the name box is the choice, as Qt reads a typed name: a full path, or a
// name in the dialog's folder. Qt's dialog also looks each new text up as a row of its file list,
// selects that row, and takes the choice from the selected rows rather than from the text. It lets
// go of the rows of earlier texts ("/", "/tmp", ... the dialog's own folder) only while the name
// box holds the application's keyboard focus, and while the box is out of focus a selected row
// rewrites it with the row's bare name. A key that the name completer's list passes on reaches the
// name box past its event filters, so clearing the selection on the box's own key events missed it.
// So, with the box out of focus, a name pasted after the dialog's own folder, as the folder box
// shows it, left that folder first among the selected rows, which Qt takes for no choice (Open
// grey, and Enter enters the folder it is in); and a file typed in another folder became the file
// of that name in the dialog's folder. Here, while the text changes by an edit of the user's,
// however it came, the selection holds back its signals, and once the change has gone through its
// rows are let go: the dialog chooses, greys Open and enters folders by the text. A click in the
// list still chooses the row clicked.
//
// It opens wide enough for its folder box to show the starting folder unshortened and, once the
// folder is read, for the Size, Type and Date columns to show what they hold.
class SettingsFileDialog final : public QFileDialog {
  public:
    explicit SettingsFileDialog(const QString& caption) : QFileDialog(nullptr, caption) {
        // Qt's own dialog on every desktop, so that the filter matches as described above.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setOption(QFileDialog::HideNameFilterDetails, true);
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::AnyFile);
        setWindowModality(Qt::ApplicationModal);

        auto* name_box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* list = findChild<QListView*>(QStringLiteral("listView"));
        if (name_box != nullptr && list != nullptr && list->selectionModel() != nullptr) {
            // The list and the detail view share this selection. QLineEdit emits textEdited for a
            // change the user makes just before textChanged, which Qt's dialog looks the text up
            // on, and which reaches these after Qt's own slots.
            QItemSelectionModel* rows = list->selectionModel();
            connect(name_box, &QLineEdit::textEdited, this, [rows] { rows->blockSignals(true); });
            connect(name_box, &QLineEdit::textChanged, this, [rows] {
                if (rows->signalsBlocked()) {
                    rows->blockSignals(false);
                    rows->clearSelection();
                }
            });
        }
        if (auto* model = findChild<QFileSystemModel*>()) {
            connect(model, &QFileSystemModel::directoryLoaded, this, [this](const QString& path) {
                if (QDir(path) == directory()) {
                    FitColumns();
                }
            });
        }
    }

    // The dialog's starting size, widened within the screen until its folder box shows the folder
    // unshortened. Call it once the folder is set.
    void FitToFolder() {
        // 50 by 30 lines of text: 700 by 420 at the default font, where the list shows its four
        // columns and some twenty files.
        const QFontMetrics metrics = fontMetrics();
        resize(size().expandedTo(QSize(metrics.height() * 50, metrics.height() * 30)));
        auto* box = findChild<QComboBox*>(QStringLiteral("lookInCombo"));
        if (box == nullptr || layout() == nullptr) {
            return;
        }
        layout()->activate();
        QStyleOptionComboBox option;
        option.initFrom(box);
        option.editable = box->isEditable();
        option.frame = box->hasFrame();
        option.iconSize = box->iconSize();
        option.subControls = QStyle::SC_All;
        const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, box);
        // The room Qt's folder box draws its text in, before it shortens it in the middle.
        const int room = field.width() - box->iconSize().width() - 4;
        const int wanted = box->fontMetrics().horizontalAdvance(box->currentText()) + 2;
        Widen(wanted - room);
    }

  private:
    // Sizes the detail view's Size, Type and Date columns to their contents and gives the names
    // the rest; widens the dialog where that is not enough for the names.
    void FitColumns() {
        auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
        if (view == nullptr || view->model() == nullptr) {
            return;
        }
        QHeaderView* header = view->header();
        int others = 0;
        for (int column = 1; column < header->count(); ++column) {
            view->resizeColumnToContents(column);
            others += header->sectionSize(column);
        }
        view->resizeColumnToContents(0);
        const int names = header->sectionSize(0);
        const int room = view->viewport()->width() - others;
        header->resizeSection(0, std::max(names, room));
        Widen(names - room);
    }

    void Widen(int by) {
        if (by <= 0) {
            return;
        }
        int width = this->width() + by;
        if (const QScreen* screen = this->screen()) {
            width = std::min(width, screen->availableGeometry().width());
        }
        resize(std::max(width, this->width()), height());
    }
};

}  // namespace

std::vector<FilterEntry> ParseFilter(std::string_view filter) {
    std::vector<std::string_view> parts;
    while (!filter.empty()) {
        const std::size_t bar = filter.find('|');
        parts.push_back(filter.substr(0, bar));
        filter = bar == std::string_view::npos ? std::string_view{} : filter.substr(bar + 1);
    }
    std::vector<FilterEntry> entries;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        FilterEntry entry{std::string(parts[i]), {}};
        std::string_view list = parts[i + 1];
        while (!list.empty()) {
            const std::size_t semi = list.find(';');
            const std::string_view one = list.substr(0, semi);
            if (!one.empty()) {
                entry.patterns.emplace_back(one);
            }
            list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string CaseBlindPattern(std::string_view windows_pattern) {
    std::string out;
    for (const char c : windows_pattern) {
        if (IsAsciiLetter(c)) {
            out += '[';
            out += AsciiUpper(c);
            out += AsciiLower(c);
            out += ']';
        } else if (c == '*' || c == '?' || (c >= '0' && c <= '9') ||
                   kPatternSafe.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == '[') {
            out += "[[]";
        } else if (c == ']') {
            out += "[]]";
        } else {
            out += '?';
        }
    }
    return out;
}

void QtFileDialog::ShowOpen() {
    if (QApplication::instance() == nullptr) {
        throw std::runtime_error("the file dialog needs the application object");
    }
    SettingsFileDialog dialog(QtText(title));

    const std::string folder = NativePath(initial_dir);
    if (!folder.empty()) {
        dialog.setDirectory(QFile::decodeName(QByteArray::fromStdString(folder)));
    }
    QStringList filters;
    for (const FilterEntry& entry : ParseFilter(Filter)) {
        filters << NameFilter(entry);
    }
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
    }
    dialog.FitToFolder();

    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) {
        return;
    }
    FileName = QFile::encodeName(QDir::cleanPath(chosen.front())).toStdString();
}

}  // namespace bx
