// The file-open dialog on QFileDialog: title, initial folder through the drive mapping, and the
// "|"-separated filter as the dialog's own name filters. Needs Qt6 Widgets.
#include "platform/file_dialog_qt.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QString>
#include <QStringList>

#include <stdexcept>

#include "platform/ascii.h"
#include "platform/drive_paths.h"
#include "platform/text_1252_qt.h"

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
    QFileDialog dialog(nullptr, QtText(title));
    // Qt's own dialog on every desktop, so that the filter matches as described above.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);

    const std::string folder = IsDrivePath(initial_dir) ? NativePath(initial_dir) : initial_dir;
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
