// The Qt window, file dialog and message box as a person meets them, on Qt's offscreen platform:
// places and sizes, hidden labels, the keys that close the window, the dialog's filter, folder
// and answers, the message box's parts. Needs GoogleTest, Qt6 Widgets and Qt6 Test.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <string>

#include "decoder/decoder.h"
#include "profile/profile.h"
#include "window/file_dialog_qt.h"
#include "window/form1_qt.h"
#include "window/message_box_qt.h"

namespace {

// Runs `answer` on the modal window that `open` shows, once it is up. The timer that looks for it
// is this call's own: it stops and goes with it, whether the modal came or not.
template <typename Modal>
void Answer(const std::function<void()>& open, const std::function<void(Modal&)>& answer) {
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* modal = qobject_cast<Modal*>(QApplication::activeModalWidget())) {
            poll.stop();
            answered = true;
            answer(*modal);
        }
    });
    poll.start();
    open();
    EXPECT_TRUE(answered);
}

QRect PixelRectOf(const char* name) {
    for (const bx::ControlSpec& c : bx::kForm1Controls) {
        if (c.name == name) {
            return {bx::TwipsToPixels(c.rect.left), bx::TwipsToPixels(c.rect.top),
                    bx::TwipsToPixels(c.rect.width), bx::TwipsToPixels(c.rect.height)};
        }
    }
    return {};
}

TEST(Form1Qt, ControlsAtTheirPlacesAndLabelsHidden) {
    bx::Form1 form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Brelvix Option Update"));
    EXPECT_EQ(form.size(), QSize(381, 189));
    EXPECT_EQ(form.cmdOK().geometry(), QRect(140, 128, 101, 37));
    EXPECT_EQ(form.labErr().geometry(), PixelRectOf("labErr"));
    EXPECT_EQ(form.labErr().text(),
              QString::fromUtf8("Update nicht m\xC3\xB6glich - Update failed"));
    EXPECT_EQ(form.labOK().pos(), QPoint(84, 36));
    EXPECT_TRUE(form.labErr().isHidden());
    EXPECT_TRUE(form.labOK().isHidden());
    EXPECT_EQ(form.labErr().accessibleName(), form.labErr().text());
    EXPECT_EQ(form.cmdOK().focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(form.labOK().focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(form.labErr().focusPolicy(), Qt::NoFocus);
}

TEST(Form1Qt, CaptionsFitTheirLabels) {
    bx::Form1 form;
    // The success label sizes itself to its caption; the failure label keeps its size and
    // wraps its caption onto as many lines as its height holds.
    EXPECT_EQ(form.labOK().size(), form.labOK().sizeHint());
    EXPECT_TRUE(form.labErr().wordWrap());
    EXPECT_LE(form.labErr().heightForWidth(form.labErr().width()), form.labErr().height());
    EXPECT_TRUE(form.labErr().alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(form.labOK().alignment() & Qt::AlignLeft);
}

TEST(Form1Qt, MadeVisibleLabelShowsWithTheWindow) {
    bx::Form1 form;
    bx::QtOutcomeLabel(form.labErr()).MakeVisible();
    form.show();
    EXPECT_TRUE(form.labErr().isVisible());
    EXPECT_FALSE(form.labOK().isVisible());
}

// Profile routines with nothing to read and nowhere to write: the update fails at its first
// reading, before any dialog.
class EmptyProfile final : public bx::Profile {
  public:
    bx::ProfileSize GetString(const char*, const char*, const char*, char* returned,
                              bx::ProfileSize size, const char*) override {
        if (size > 0) {
            returned[0] = '\0';
        }
        return 0;
    }
    int WriteString(const char*, const char*, const char*, const char*) override { return 0; }
};

// The failure label's tooltip as it reads on screen.
QString ShownToolTip(const QLabel& label) {
    QTextDocument shown;
    shown.setHtml(label.toolTip());
    return shown.toPlainText();
}

TEST(Form1Qt, TheFailureLabelCarriesTheReason) {
    bx::Form1 form;
    EmptyProfile profile;
    bx::LibraryDecoder decoder;
    bx::QtMsgBox msg_box;
    const bx::Outcome outcome = form.Load(bx::UpdateServices{profile, decoder, msg_box});
    ASSERT_FALSE(outcome.completed);
    ASSERT_FALSE(outcome.reason.empty());
    const QString reason = QString::fromStdString(outcome.reason);
    EXPECT_FALSE(form.labErr().isHidden());
    EXPECT_EQ(ShownToolTip(form.labErr()), reason);
    EXPECT_EQ(form.labErr().accessibleDescription(), reason);
    EXPECT_EQ(form.labOK().toolTip(), QString());
}

TEST(Form1Qt, AReasonIsShownAsItStands) {
    bx::Form1 form;
    // Markup in a file name is text; a file name in the file system's encoding (UTF-8 here).
    const std::string reason = "Code could not be written to /srv/<b>Ger\xC3\xA4t</b>.ini: denied";
    form.ShowReason(reason);
    const QString expected =
        QString::fromUtf8("Code could not be written to /srv/<b>Ger\xC3\xA4t</b>.ini: denied");
    EXPECT_EQ(ShownToolTip(form.labErr()), expected);
    EXPECT_EQ(form.labErr().accessibleDescription(), expected);
}

TEST(Form1Qt, EnterEscapeAndClickCloseTheWindow) {
    const struct {
        const char* how;
        std::function<void(bx::Form1&)> press;
    } cases[] = {
        {"Return", [](bx::Form1& f) { QTest::keyClick(&f, Qt::Key_Return); }},
        {"Enter", [](bx::Form1& f) { QTest::keyClick(&f, Qt::Key_Enter); }},
        {"Escape", [](bx::Form1& f) { QTest::keyClick(&f, Qt::Key_Escape); }},
        {"click", [](bx::Form1& f) { QTest::mouseClick(&f.cmdOK(), Qt::LeftButton); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        bx::Form1 form;
        form.show();
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        c.press(form);
        EXPECT_FALSE(form.isVisible());
    }
}

TEST(Form1Qt, OtherKeysLeaveTheWindowOpen) {
    bx::Form1 form;
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_A);
    QTest::keyClick(&form, Qt::Key_Tab);
    EXPECT_TRUE(form.isVisible());
}

class QtFileDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        for (const char* name : {"DrvK7.ini", "drvk7.INI", "DrvK8.ini", "notes.txt"}) {
            QFile f(folder.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        dialog.title = "Select your Brelvix directory";
        dialog.initial_dir = QFile::encodeName(folder.path()).toStdString();
        dialog.Filter = "Brelvix Settings (DrvK7.ini)|DrvK7.ini|";
    }

    QTemporaryDir folder;
    bx::QtFileDialog dialog;
};

// The names the dialog lists in its folder, once it has read the folder.
QSet<QString> Listed(QFileDialog& d) {
    auto* model = d.findChild<QFileSystemModel*>();
    const QModelIndex root = model->index(d.directory().absolutePath());
    for (int i = 0; i < 1000 && model->rowCount(root) == 0; ++i) {
        QTest::qWait(10);
    }
    QSet<QString> names;
    for (int row = 0; row < model->rowCount(root); ++row) {
        const QModelIndex i = model->index(row, 0, root);
        // What the filter does not match is left out, or shown disabled.
        if (model->flags(i) & Qt::ItemIsEnabled) {
            names << model->fileName(i);
        }
    }
    return names;
}

// Types NAME into the dialog's file name box and presses Enter.
void TypeAndEnter(QFileDialog& d, const char* name) {
    auto* edit = d.findChild<QLineEdit*>("fileNameEdit");
    edit->setText(QString::fromLatin1(name));
    QTest::keyClick(edit, Qt::Key_Return);
}

TEST_F(QtFileDialogTest, TitleFolderAndFilterWithoutRegardToCase) {
    Answer<QFileDialog>(
        [&] { dialog.ShowOpen(); },
        [&](QFileDialog& d) {
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Select your Brelvix directory"));
            EXPECT_EQ(d.directory().absolutePath(), QDir(folder.path()).absolutePath());
            EXPECT_EQ(d.findChild<QComboBox*>("fileTypeCombo")->currentText(),
                      QStringLiteral("Brelvix Settings (DrvK7.ini)"));
            EXPECT_EQ(Listed(d), (QSet<QString>{"DrvK7.ini", "drvk7.INI"}));
            d.reject();
        });
}

TEST_F(QtFileDialogTest, ChoosingAFileThatDoesNotExistYet) {
    Answer<QFileDialog>([&] { dialog.ShowOpen(); },
                        [](QFileDialog& d) { TypeAndEnter(d, "DrvK9.ini"); });
    EXPECT_EQ(dialog.FileName, QFile::encodeName(folder.filePath("DrvK9.ini")).toStdString());
}

TEST_F(QtFileDialogTest, ChoosingAnExistingFile) {
    Answer<QFileDialog>([&] { dialog.ShowOpen(); },
                        [](QFileDialog& d) { TypeAndEnter(d, "drvk7.INI"); });
    EXPECT_EQ(dialog.FileName, QFile::encodeName(folder.filePath("drvk7.INI")).toStdString());
}

TEST_F(QtFileDialogTest, CancelLeavesTheFileNameAsItWas) {
    Answer<QFileDialog>([&] { dialog.ShowOpen(); }, [](QFileDialog& d) { d.reject(); });
    EXPECT_EQ(dialog.FileName, "");
}

QPushButton* OpenButton(QFileDialog& d) {
    return d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open);
}

// Types TEXT into NAME_BOX the way keys reach it: while the name completer's list is up, Qt
// hands each key to that list, which passes it on to the name box itself.
void KeysInto(QLineEdit* name_box, const QString& text, Qt::KeyboardModifiers modifiers = {}) {
    for (const QChar c : text) {
        QWidget* popup = name_box->completer()->popup();
        QWidget* target = popup->isVisible() ? popup : name_box;
        if (modifiers == Qt::NoModifier) {
            QTest::keyClicks(target, QString(c));
        } else {
            QTest::keyClick(target, c.toLatin1(), modifiers);
        }
    }
}

TEST_F(QtFileDialogTest, TypingAFullPath) {
    // The dialog's folder again, through a symlink; and a folder beside the files, holding a
    // settings file of the same name.
    const QString link = folder.filePath("link");
    ASSERT_TRUE(QFile::link(folder.path(), link));
    ASSERT_TRUE(QDir(folder.path()).mkdir("sub"));
    QFile other(folder.filePath("sub/DrvK7.ini"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    const struct {
        const char* what;
        QString typed;
        QString pasted;  // with Ctrl+V once `typed` is in, while the name completer's list is up
        bool focus_in_name_box;
        QString chosen;  // "": the dialog stays open, in `folder_after`
        QString folder_after = {};
    } cases[] = {
        {"a listed file", folder.filePath("DrvK7.ini"), "", true, folder.filePath("DrvK7.ini")},
        {"the same, typed while the file list holds the keyboard focus",
         folder.filePath("DrvK7.ini"), "", false, folder.filePath("DrvK7.ini")},
        {"the dialog's own folder as it shows it, and the name pasted", folder.path() + "/",
         "DrvK7.ini", false, folder.filePath("DrvK7.ini")},
        {"the same, with the focus in the name box", folder.path() + "/", "DrvK7.ini", true,
         folder.filePath("DrvK7.ini")},
        {"through a symlinked folder", link + "/DrvK7.ini", "", true, link + "/DrvK7.ini"},
        {"the same, typed while the file list holds the keyboard focus", link + "/DrvK7.ini", "",
         false, link + "/DrvK7.ini"},
        {"a file of the same name in another folder, typed while the file list holds the keyboard "
         "focus",
         folder.filePath("sub/DrvK7.ini"), "", false, folder.filePath("sub/DrvK7.ini")},
        {"a file that does not exist yet", folder.filePath("DrvK9.ini"), "", false,
         folder.filePath("DrvK9.ini")},
        {"a relative path from the dialog's folder", "sub/../DrvK8.ini", "", false,
         folder.filePath("DrvK8.ini")},
        {"a folder: the dialog goes there", folder.filePath("sub"), "", false, "",
         folder.filePath("sub")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bx::QtFileDialog d;
        d.initial_dir = QFile::encodeName(folder.path()).toStdString();
        d.Filter = dialog.Filter;
        bool stayed_open = false;
        Answer<QFileDialog>([&] { d.ShowOpen(); },
                            [&](QFileDialog& shown) {
                                Listed(shown);
                                auto* edit = shown.findChild<QLineEdit*>("fileNameEdit");
                                if (c.focus_in_name_box) {
                                    QApplication::setActiveWindow(&shown);
                                    edit->setFocus();
                                } else {
                                    shown.findChild<QTreeView*>("treeView")->setFocus();
                                }
                                KeysInto(edit, c.typed);
                                if (!c.pasted.isEmpty()) {
                                    // As after a key that reached the name box itself.
                                    edit->completer()->complete();
                                    QApplication::clipboard()->setText(c.pasted);
                                    KeysInto(edit, "V", Qt::ControlModifier);
                                }
                                EXPECT_TRUE(OpenButton(shown)->isEnabled());
                                KeysInto(edit, "\r");
                                stayed_open = shown.isVisible();
                                if (stayed_open) {
                                    EXPECT_EQ(shown.directory().absolutePath(),
                                              QDir(c.folder_after).absolutePath());
                                    shown.reject();
                                }
                            });
        EXPECT_EQ(stayed_open, c.chosen.isEmpty());
        if (c.chosen.isEmpty()) {
            EXPECT_EQ(d.FileName, "");
            continue;
        }
        // The file typed, by this name or by another one of the same file.
        const QFileInfo chosen(QFile::decodeName(QByteArray::fromStdString(d.FileName)));
        EXPECT_TRUE(chosen.isAbsolute()) << d.FileName;
        EXPECT_EQ((chosen.absoluteDir().canonicalPath() + "/" + chosen.fileName()).toStdString(),
                  (QFileInfo(c.chosen).absoluteDir().canonicalPath() + "/" +
                   QFileInfo(c.chosen).fileName())
                      .toStdString());
    }
}

// The text that the folder box draws, shortened or not: its style is asked to draw the label,
// and the text it is given is what the user sees.
QString ShownFolder(QComboBox& box) {
    class Recorder final : public QProxyStyle {
      public:
        using QProxyStyle::QProxyStyle;
        void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                         const QWidget* widget) const override {
            const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
            if (element == CE_ComboBoxLabel && combo != nullptr) {
                shown = combo->currentText;
            }
            QProxyStyle::drawControl(element, option, painter, widget);
        }
        mutable QString shown;
    };
    QStyle* const drawn_with = box.style();
    Recorder recorder(QStyleFactory::create(drawn_with->name()));
    box.setStyle(&recorder);
    box.grab();
    box.setStyle(drawn_with);
    return recorder.shown;
}

// True when the detail view's columns, after the first, are as wide as what they show, and the
// folder box draws the whole folder.
bool ReadableAtItsSize(QFileDialog& d) {
    auto* view = d.findChild<QTreeView*>("treeView");
    QAbstractItemView* items = view;
    for (int column = 1; column < view->header()->count(); ++column) {
        if (view->header()->sectionSize(column) < items->sizeHintForColumn(column) ||
            view->header()->sectionSize(column) < view->header()->sectionSizeHint(column)) {
            return false;
        }
    }
    auto* box = d.findChild<QComboBox*>("lookInCombo");
    return box != nullptr && ShownFolder(*box) == box->currentText();
}

TEST_F(QtFileDialogTest, OpensAtASizeWhereColumnsAndFolderCanBeRead) {
    // A folder as deep as drive C:'s on a test machine, and a settings file of some size. Its name
    // is some 440 pixels of text: wider than the folder box at the dialog's starting size (about
    // 380 on Qt's offscreen screen), so that the dialog must widen to show it, but within what the
    // screen's width leaves (about 480).
    const QFontMetrics metrics(QApplication::font());
    QString brelvix = folder.filePath("drive_c/Programme/Brelvix/");
    if (metrics.horizontalAdvance(brelvix) > 400) {
        GTEST_SKIP() << "the temporary folder's name alone is too wide: " << brelvix.toStdString();
    }
    for (const QChar c : QStringLiteral("Niederlassung-Sued-Werkstatt-Pruefstand-Kunden-Geraete")) {
        if (metrics.horizontalAdvance(brelvix) >= 440) {
            break;
        }
        brelvix += c;
    }
    ASSERT_TRUE(QDir().mkpath(brelvix));
    QFile settings(brelvix + "/DrvK7.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray(292, 'x'));
    settings.close();
    dialog.initial_dir = QFile::encodeName(brelvix).toStdString();
    Answer<QFileDialog>([&] { dialog.ShowOpen(); },
                        [&](QFileDialog& d) {
                            EXPECT_EQ(Listed(d), (QSet<QString>{"DrvK7.ini"}));
                            EXPECT_TRUE(QTest::qWaitFor([&] { return ReadableAtItsSize(d); }));
                            EXPECT_LE(d.width(), d.screen()->availableGeometry().width());
                            d.reject();
                        });
}

TEST(FilterTranslation, DescriptionsAndPatterns) {
    const struct {
        const char* filter;
        std::vector<bx::FilterEntry> entries;
    } cases[] = {
        {"Brelvix Settings (DrvK7.ini)|DrvK7.ini|",
         {{"Brelvix Settings (DrvK7.ini)", {"DrvK7.ini"}}}},
        {"Settings|*.ini;*.cfg|Any|*.*|", {{"Settings", {"*.ini", "*.cfg"}}, {"Any", {"*.*"}}}},
        {"Settings|*.ini", {{"Settings", {"*.ini"}}}},
        {"Settings|", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto got = bx::ParseFilter(c.filter);
        ASSERT_EQ(got.size(), c.entries.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].description, c.entries[i].description);
            EXPECT_EQ(got[i].patterns, c.entries[i].patterns);
        }
    }
}

TEST(FilterTranslation, PatternsMatchWithoutRegardToCase) {
    const struct {
        const char* windows;
        const char* qt;
    } cases[] = {
        {"DrvK7.ini", "[Dd][Rr][Vv][Kk]7.[Ii][Nn][Ii]"},
        {"*.?", "*.?"},
        {"a b(c)", "[Aa]?[Bb]?[Cc]?"},
        {"[x]", "[[][Xx][]]"},
        {"Drv\xF6.ini", "[Dd][Rr][Vv]?.[Ii][Nn][Ii]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bx::CaseBlindPattern(c.windows), c.qt) << c.windows;
    }
}

TEST(QtMsgBox, TextOneOkButtonNoIconAndTheCaption) {
    bx::QtMsgBox box;
    Answer<QMessageBox>([&] { box.Show("Illegal <b>Driver</b> type!", "BxUpdate"); },
                        [](QMessageBox& m) {
                            EXPECT_EQ(m.windowTitle(), QStringLiteral("BxUpdate"));
                            EXPECT_EQ(m.text(), QStringLiteral("Illegal <b>Driver</b> type!"));
                            EXPECT_EQ(m.textFormat(), Qt::PlainText);
                            EXPECT_EQ(m.icon(), QMessageBox::NoIcon);
                            ASSERT_EQ(m.buttons().size(), 1);
                            EXPECT_EQ(m.standardButton(m.buttons().front()), QMessageBox::Ok);
                            EXPECT_EQ(m.parentWidget(), nullptr);
                            m.buttons().front()->click();
                        });
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
