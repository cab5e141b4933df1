// Form1 drawn with Qt6 Widgets from the table in form1.h, and its load event.
// Needs Qt6 Widgets, the update (bxupdate_update) and the Qt dialog (bxupdate_window).
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <map>
#include <string>
#include <string_view>

#include "update/update.h"
#include "window/file_dialog_qt.h"
#include "window/form1.h"
#include "window/text_1252_qt.h"

namespace bx {

// A label of the window as the update sees it: one it can make visible.
class QtOutcomeLabel final : public OutcomeLabel {
  public:
    explicit QtOutcomeLabel(QLabel& label) : label_(label) {}
    void MakeVisible() override { label_.setVisible(true); }

  private:
    QLabel& label_;
};

// The window with its controls, each made from its row of kForm1Controls; created hidden.
// cmdOK, Enter, Escape and the close box close it.
class Form1 final : public QWidget {
  public:
    explicit Form1(QWidget* parent = nullptr);

    QPushButton& cmdOK() { return *Control<QPushButton>("cmdOK"); }
    QLabel& labOK() { return *Control<QLabel>("labOK"); }
    QLabel& labErr() { return *Control<QLabel>("labErr"); }
    FileDialog& cmDlg() { return cm_dlg_; }

    // The load event: runs the update once with this window's dialog and labels, and gives the
    // failure label the reason as its tooltip and accessible description. Call it before the
    // window is first shown; `options` as RunUpdate takes them (the carrier that the command line
    // names). Returns the update's outcome.
    Outcome Load(const UpdateServices& services, const UpdateOptions& options = {});

    // The failure label's tooltip and accessible description: `reason`, 8-bit text in the file
    // system's encoding (file names, the platform's messages).
    void ShowReason(const std::string& reason);

  private:
    template <typename T>
    T* Control(std::string_view name) {
        return static_cast<T*>(controls_.at(std::string(name)));
    }

    std::map<std::string, QWidget*> controls_;  // owned by Qt, as children of the window
    QtFileDialog cm_dlg_;
};

}  // namespace bx
