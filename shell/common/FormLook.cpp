/*
 * Builds the windows' controls at fixed pixel positions and gives them the designed font and
 * colours. Labels keep a fixed height of one 8-point line, and a labelled edit sets its label 3
 * pixels above itself. Controls created here are named after their label's text, minus a trailing
 * colon, for accessibility. FitCaptionToWidth tightens a caption's font step by step when a wider
 * substitute font would overflow the label's fixed width.
 */
#include "FormLook.h"

#include "FileFieldWidget.h"
#include "LogPaneWidget.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QWidget>

namespace {

// Pixels between a label's bottom and its edit's top. An edit at top 40 puts its label at 40 - 13
// - 3 = 24.
constexpr int LabelSpacing = 3;
// The height of one line of 8-point text at 96 dots per inch.
constexpr int DesignedLabelHeight = 13;

// Replaces the platform's password mask character with '*' and passes every other style hint to
// the base style.
class AsteriskPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return u'*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

// The installed-family check ignores case. The fallback starts from the system's general font and
// lists several common sans-serif families in order of preference. Both branches end at 8 points.
QFont DesignFont()
{
    QFont font;
    const QString designed = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::families().contains(designed, Qt::CaseInsensitive)) {
        font.setFamily(designed);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setStyleHint(QFont::SansSerif);
        font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Noto Sans"),
                          QStringLiteral("sans-serif")});
    }
    font.setPointSize(8);
    return font;
}

// The window background takes the button face colour. Auto-fill is needed for a plain widget to
// paint its palette's Window colour at all.
void ApplyFormLook(QWidget& form)
{
    form.setFont(DesignFont());
    QPalette palette = form.palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    form.setPalette(palette);
    form.setAutoFillBackground(true);
}

// The available width is the label's contents rect, so the label must already have its final
// geometry. The font is tried at its current width first, then semi-condensed, then condensed.
void FitCaptionToWidth(QLabel& label)
{
    const int room = label.contentsRect().width();
    const auto fits = [&label, room](const QFont& font) {
        return QFontMetrics(font).horizontalAdvance(label.text()) <= room;
    };
    QFont font = label.font();
    if (fits(font))
        return;
    for (const int stretch : {int(QFont::SemiCondensed), int(QFont::Condensed)}) {
        font.setStretch(stretch);
        if (fits(font)) {
            label.setFont(font);
            return;
        }
    }
    // With the condensed stretch kept, letters are drawn together 0.25 pixel at a time, at most to
    // -2.0. Each step is checked before the next is applied, and the last font is set even if the
    // caption still does not fit.
    constexpr qreal Step = 0.25;
    for (qreal spacing = -Step; spacing >= -2.0 && !fits(font); spacing -= Step)
        font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    label.setFont(font);
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // The width follows the text, but the height stays at the designed 13 so that a taller
    // substitute font does not move anything below.
    label->setGeometry(left, top, label->sizeHint().width(), DesignedLabelHeight);
    return label;
}

QLineEdit* MakeLabeledEdit(QWidget* parent, const QString& name, const QString& labelText, int left, int top, int width,
                           int height)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(left, top, width, height);
    QLabel* label =
        MakeLabel(parent, name + QStringLiteral("Label"), labelText, left, top - DesignedLabelHeight - LabelSpacing);
    label->setBuddy(edit);
    NameAfterLabel(*edit, labelText);
    return edit;
}

void MaskWithAsterisks(QLineEdit& edit)
{
    // Parenting the style to the edit deletes it with the edit, because setStyle does not take
    // ownership.
    auto* style = new AsteriskPasswordStyle;
    style->setParent(&edit);
    edit.setStyle(style);
    edit.setEchoMode(QLineEdit::Password);
}

void NameAfterLabel(QWidget& control, const QString& labelText)
{
    QString name = labelText;
    if (name.endsWith(u':'))
        name.chop(1);
    control.setAccessibleName(name);
}

FileFieldWidget* MakeFileField(QWidget* parent, const QString& name, const QString& filter, QLabel* label, int left,
                               int top, int width, int height)
{
    auto* field = new FileFieldWidget(filter, parent);
    field->setObjectName(name);
    field->setGeometry(left, top, width, height);
    label->setBuddy(field);
    NameAfterLabel(*field, label->text());
    return field;
}

LogPaneWidget* MakeLogPane(QWidget* parent, const QString& name, QLabel* label, int left, int top, int width,
                           int height)
{
    auto* pane = new LogPaneWidget(parent);
    pane->setObjectName(name);
    pane->setGeometry(left, top, width, height);
    NameAfterLabel(*pane, label->text());
    return pane;
}

QPushButton* MakeRunButton(QWidget* parent, const QRect& geometry)
{
    auto* button = new QPushButton(QStringLiteral("Run"), parent);
    button->setObjectName(QStringLiteral("Button1"));
    button->setGeometry(geometry);
    return button;
}

QPushButton* MakeUndoButton(QWidget* parent, const QRect& geometry)
{
    // "&" makes U the Alt shortcut.
    auto* button = new QPushButton(QStringLiteral("&Undo\u2026"), parent);
    button->setObjectName(QStringLiteral("UndoButton"));
    button->setToolTip(QStringLiteral("Undo the last run"));
    button->setGeometry(geometry);
    // Click focus still lets a mouse click focus the button; only Tab skips it.
    button->setFocusPolicy(Qt::ClickFocus);
    return button;
}

QPushButton* MakeHistoryButton(QWidget* parent, const QRect& geometry)
{
    auto* button = new QPushButton(QStringLiteral("&History\u2026"), parent);
    button->setObjectName(QStringLiteral("HistoryButton"));
    button->setToolTip(QStringLiteral("The runs this database has seen, and what each changed"));
    button->setGeometry(geometry);
    button->setFocusPolicy(Qt::ClickFocus);
    return button;
}

QPushButton* MakePreviewButton(QWidget* parent, const QRect& geometry)
{
    auto* button = new QPushButton(QStringLiteral("&Preview"), parent);
    button->setObjectName(QStringLiteral("PreviewButton"));
    button->setGeometry(geometry);
    button->setFocusPolicy(Qt::ClickFocus);
    return button;
}
