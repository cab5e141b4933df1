// The Qt renderer of Form1: twips to pixels at 15 a pixel, fonts, alignment, self-sizing,
// visibility, the button's default and cancel roles and accessible names. Needs Qt6 Widgets.
#include "window/form1_qt.h"

#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QKeySequence>
#include <QShortcut>

#include "window/text_1252_qt.h"

namespace bx {
namespace {

// Places and sizes are in Qt's logical pixels, which Qt scales on high-density screens; the
// fonts are sized in the same pixels so that captions keep their room in the fixed-size labels.
constexpr int kLogicalDpi = 96;

QFont FontOf(const FontSpec& entry, const QFont& platform_font) {
    if (entry.family.empty()) {
        return platform_font;
    }
    QFont font(QtText(entry.family));
    // Where the family is missing, the desktop's sans-serif face stands in.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(entry.points * kLogicalDpi / 72);
    font.setWeight(static_cast<QFont::Weight>(entry.weight));
    return font;
}

QRect PixelRect(const TwipsRect& r) {
    return {TwipsToPixels(r.left, kLogicalDpi), TwipsToPixels(r.top, kLogicalDpi),
            TwipsToPixels(r.width, kLogicalDpi), TwipsToPixels(r.height, kLogicalDpi)};
}

}  // namespace

Form1::Form1(QWidget* parent) : QWidget(parent) {
    setObjectName(QtText(kForm1.name));
    setWindowTitle(QtText(kForm1.caption));
    setAccessibleName(QtText(kForm1.caption));
    setWindowIcon(QIcon(QStringLiteral(":/bxupdate/bxupdate.png")));
    resize(TwipsToPixels(kForm1.client_width_twips, kLogicalDpi),
           TwipsToPixels(kForm1.client_height_twips, kLogicalDpi));

    for (const ControlSpec& entry : kForm1Controls) {
        QWidget* widget = nullptr;
        if (entry.kind == ControlKind::kPushButton) {
            auto* button = new QPushButton(QtText(entry.caption), this);
            button->setDefault(entry.default_button);
            if (entry.default_button) {
                for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
                    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, button,
                            &QPushButton::click);
                }
            }
            if (entry.cancel_button) {
                connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated,
                        button, &QPushButton::click);
            }
            widget = button;
        } else {
            auto* label = new QLabel(this);
            label->setTextFormat(Qt::PlainText);
            label->setText(QtText(entry.caption));
            label->setWordWrap(entry.word_wrap);
            const Qt::Alignment across =
                entry.alignment == Alignment::kCenter ? Qt::AlignHCenter : Qt::AlignLeft;
            label->setAlignment(across | Qt::AlignTop);
            widget = label;
        }
        widget->setObjectName(QtText(entry.name));
        widget->setAccessibleName(QtText(entry.caption));
        widget->setFont(FontOf(entry.font, widget->font()));
        widget->setGeometry(PixelRect(entry.rect));
        if (entry.auto_size) {
            widget->adjustSize();
        }
        widget->setFocusPolicy(entry.takes_focus ? Qt::StrongFocus : Qt::NoFocus);
        if (!entry.visible) {
            widget->hide();
        }
        controls_.emplace(std::string(entry.name), widget);
    }

    connect(&cmdOK(), &QPushButton::clicked, this, &QWidget::close);
    cmdOK().setFocus();
}

Outcome Form1::Load(const UpdateServices& services, const UpdateOptions& options) {
    QtOutcomeLabel ok(labOK());
    QtOutcomeLabel err(labErr());
    Outcome outcome = RunUpdate(cm_dlg_, ok, err, services, options);
    if (!outcome.completed) {
        ShowReason(outcome.reason);
    }
    return outcome;
}

void Form1::ShowReason(const std::string& reason) {
    const QString text = QFile::decodeName(QByteArray::fromStdString(reason));
    // As rich text, escaped: a file name is never read as markup, and a long reason wraps.
    labErr().setToolTip(QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>"));
    labErr().setAccessibleDescription(text);
}

}  // namespace bx
