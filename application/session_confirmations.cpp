/*
 * Asks the user modal questions and turns each answer into a bool or a small number. The plain
 * questions build a ConfirmationDialog on the stack, give each button a result code through
 * addAction(), run exec() and translate the code. The quit question builds a larger panel instead,
 * from labels with a fixed line pitch inside a scroll area that reports its content's height. In
 * each of them code 0 means backing out, which is also what Escape yields, so an unanswered
 * question never confirms anything.
 */
#include "application/session_confirmations.h"

#include "application/session_confirmations_private.h"
#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "ui/design.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvani::application {

namespace {

// A sheet's colour on the dialog is not inherited by its buttons, which would take the
// desktop palette's text colour (light on white under a dark theme), and the style would
// add a focus frame in the palette's highlight beside the kit's border.
const char* const kButtonInk = "QPushButton{color:#202721;outline:none;}";

} // namespace

namespace detail {

// Leaves the footer empty apart from its stretch; callers add the buttons afterwards with
// addAction().
ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    // With the width fixed and the message wrapping, a longer message can only make the dialog
    // taller.
    setFixedWidth(440);
    setFont(interfaceFont(12, 400));
    // The footer is named: a bare QFrame rule would also paint the message, a QLabel being a
    // QFrame.
    setStyleSheet(QStringLiteral("QDialog{background:white;color:#202721;}QLabel{color:#626761;}"
                                 "QFrame#confirmation-footer{background:#F8F8F7;border:0;"
                                 "border-top:1px solid #E7E8E5;}") +
                  QString::fromLatin1(ui::dialogButtonStyle) + QString::fromLatin1(kButtonInk));
    auto* layout = new QVBoxLayout(this);
    // No outer margins, so the footer's background and top rule reach the dialog's edges; the
    // message and the footer bring their own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* messageLabel = new QLabel(message, this);
    messageLabel->setObjectName(QStringLiteral("confirmation-message"));
    // Callers pass in the message, and plain text shows any markup in it literally.
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    // Polishing under a sheet with a QLabel rule resets a frame's margins: polish first.
    messageLabel->ensurePolished();
    messageLabel->setContentsMargins(28, 22, 28, 18);
    layout->addWidget(messageLabel);
    auto* footerFrame = new QFrame(this);
    footerFrame->setObjectName(QStringLiteral("confirmation-footer"));
    footer = new QHBoxLayout(footerFrame);
    footer->setContentsMargins(26, 15, 26, 15);
    footer->setSpacing(9);
    // The stretch goes in first and takes the spare width, so buttons added later line up at the
    // right in the order they were added.
    footer->addStretch();
    layout->addWidget(footerFrame);
}

ConfirmationDialog::~ConfirmationDialog() = default;

// The code is captured by value and passed to done(), which makes exec() return it. Give 0 only to
// a button that backs out, since dismissing the dialog returns 0 as well.
ui::DialogActionButton* ConfirmationDialog::addAction(const QString& text, int resultCode,
                                                      ui::ActionRole role) {
    ui::DialogActionButton* button = ui::dialogAction(
        text, footer->parentWidget(), ui::ActionAppearance{role, 28, 70, true, false});
    footer->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, resultCode] { done(resultCode); });
    return button;
}

QuitReviewLabel::QuitReviewLabel(const QString& text, double lineHeight, const QColor& colour,
                                 bool topAligned, QWidget* parent)
    : QLabel(text, parent), lineHeight(lineHeight), colour(colour), topAligned(topAligned) {
    setTextFormat(Qt::PlainText);
    // For a text label, wrapping also sets the height-for-width flag in the size policy, and that
    // is what makes layouts call heightForWidth() below.
    setWordWrap(true);
    // A copy readable by name from outside; measuring and painting use the member, so setting the
    // property later changes nothing here.
    setProperty("lineHeight", lineHeight);
}

QuitReviewLabel::~QuitReviewLabel() = default;

// Lays the text out afresh on each call from the current text and font, so there is no cache to go
// stale. paintEvent() uses the same helper, which keeps measured and painted line breaks in step.
int QuitReviewLabel::textHeight(int width, std::vector<double>* lineTops) const {
    QTextLayout layout;
    return layOutPitchedLines(layout, text(), font(), width, lineHeight, lineTops);
}

// Only the width comes from QLabel. Its height would follow the font's own line spacing and not
// lineHeight.
QSize QuitReviewLabel::sizeHint() const {
    const int width = QLabel::sizeHint().width();
    return QSize(width, textHeight(width));
}

// Zero width lets a layout squeeze the label and wrap it further. The height is one line rounded
// up: a pitch of 19.8 gives 20.
QSize QuitReviewLabel::minimumSizeHint() const {
    return QSize(0, int(std::ceil(lineHeight)));
}

int QuitReviewLabel::heightForWidth(int width) const {
    return textHeight(width);
}

// QLabel's own painting is bypassed, so the text colour comes from the member and not from the
// style sheet's QLabel rule.
void QuitReviewLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(colour);
    QTextLayout layout;
    const int height = layOutPitchedLines(layout, text(), font(), width(), lineHeight, nullptr);
    // A text 18 high in a label 30 high starts 6 down. When the text is taller than the label the
    // offset stops at 0, so the first line stays visible and the end is cut.
    const double offset = topAligned ? 0.0 : std::max(0.0, (this->height() - height) / 2.0);
    layout.draw(&painter, QPointF(0, offset));
}

QuitReviewScrollArea::QuitReviewScrollArea(QWidget* parent) : QScrollArea(parent) {}

QuitReviewScrollArea::~QuitReviewScrollArea() = default;

QSize QuitReviewScrollArea::minimumSizeHint() const {
    return QAbstractScrollArea::minimumSizeHint();
}

// The frame is taken off the width before the content is asked and added back to the height: with
// a frame of 1 and a width of 300, the content is measured at 298 and 2 is added. Without a widget
// or its layout the base class answers.
int QuitReviewScrollArea::heightForWidth(int width) const {
    if (widget() && widget()->layout()) {
        const int frame = frameWidth();
        const int height = widget()->layout()->totalHeightForWidth(std::max(1, width - 2 * frame));
        if (height >= 0)
            return height + 2 * frame;
    }
    return QScrollArea::heightForWidth(width);
}

} // namespace detail

// Runs until the dialog closes and then destroys it with its buttons. Only the confirm button
// carries code 1, so any other way out is false.
bool confirmAction(QWidget* parent, const QString& objectName, const QString& title,
                   const QString& message, const QString& cancelText, const QString& confirmText,
                   ui::ActionRole confirmRole) {
    detail::ConfirmationDialog dialog(title, message, parent);
    dialog.setObjectName(objectName);
    ui::DialogActionButton* cancel = dialog.addAction(cancelText, 0, ui::ActionRole::Normal);
    dialog.addAction(confirmText, 1, confirmRole);
    // Default and focus both go to cancel, so neither Enter nor Space confirms by accident as the
    // dialog opens.
    cancel->setDefault(true);
    cancel->setFocus(Qt::OtherFocusReason);
    return dialog.exec() == 1;
}

// Has no parent window. The button codes differ from the returned numbers: save ends the dialog
// with 1 and don't save with 2.
int askUpdateSettings() {
    detail::ConfirmationDialog dialog(QStringLiteral("保存设置更改？"),
                                      QStringLiteral("设置尚未保存。保存后继续安装，或不保存本次更改。"),
                                      nullptr);
    dialog.setObjectName(QStringLiteral("update-settings-confirmation"));
    ui::DialogActionButton* cancel =
        dialog.addAction(QStringLiteral("取消"), 0, ui::ActionRole::Normal);
    dialog.addAction(QStringLiteral("不保存"), 2, ui::ActionRole::Normal);
    dialog.addAction(QStringLiteral("保存"), 1, ui::ActionRole::Primary);
    cancel->setDefault(true);
    cancel->setFocus(Qt::OtherFocusReason);
    const int code = dialog.exec();
    // Swaps the two answers into the caller's numbering, so save becomes 2 and don't save 1.
    // Anything else is a cancel.
    return code == 1 ? 2 : code == 2 ? 1 : 0;
}

// Dismissing the dialog counts as going back to editing, so the capture is given up only by
// pressing the destructive button.
bool confirmDiscardCapture(QWidget* parent, const QString& message) {
    return confirmAction(parent, QStringLiteral("discard-capture-confirmation"),
                         QStringLiteral("暂时无法保留最近截图"), message,
                         QStringLiteral("返回编辑"), QStringLiteral("明确丢弃本次"),
                         ui::ActionRole::Destructive);
}

bool confirmRestartForUpdate(QWidget* parent) {
    return confirmAction(parent, QStringLiteral("update-restart-confirmation"),
                         QStringLiteral("更新并重启"),
                         QStringLiteral("重启将关闭本次运行中的置顶图片和最近截图。继续安装？"),
                         QStringLiteral("取消"), QStringLiteral("继续安装"),
                         ui::ActionRole::Primary);
}

// Lets QPainter blend one pixel and reads it back, so the rounding is Qt's own. On white, red
// keeps 255 × 217/255 = 217 and gains about 5 from the ink, giving about 222. The result is
// opaque, so the border does not depend on what lies beneath it.
QString quitButtonBorder(const QColor& background) {
    QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
    pixel.fill(background);
    {
        // The block ends the painter before the pixel is read.
        QPainter painter(&pixel);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.fillRect(QRect(0, 0, 1, 1), QColor(32, 39, 33, 38));
    }
    return QColor(pixel.pixel(0, 0)).name(QColor::HexRgb).toLower();
}

// Builds the panel as a scrolling body above a fixed footer, so a small area costs scroll space
// and not the footer buttons.
int askQuitWithUnsavedSettings(const QRect& area) {
    QuitReviewDialog dialog(QStringLiteral("设置尚未保存"), nullptr);
    // Each button state gets a border computed from its own background: %1 normal, %2 hover, %3
    // pressed, %4 the discard button's hover. The arg() call applies to the middle literal only,
    // so a percent sign in the joined pieces is left alone.
    dialog.setStyleSheet(
        QStringLiteral("QDialog{background:transparent;color:#202721;") +
        QString::fromLatin1(ui::interfaceFamilyStyle) +
        QStringLiteral(
            "font-size:12px;}QLabel{background:transparent;color:#202721;}"
            "QWidget#termination-panel,QWidget#termination-body{background:transparent;}"
            "QScrollArea{background:transparent;border:0;}"
            "QScrollArea>QWidget>QWidget{background:transparent;}"
            "QScrollBar:vertical{width:9px;background:transparent;}"
            "QScrollBar::handle:vertical{background:#BCC3B6;border-radius:4px;min-height:25px;}"
            "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
            "QFrame#termination-footer{background:transparent;border:0;border-top:1px solid "
            "#DCE0D5;}QFrame#termination-item{background:white;border:1px solid #DCE0D5;"
            "border-radius:9px;}QPushButton{background:white;border:1px solid %1;"
            "border-radius:7px;padding:5px 10px;}QFrame#termination-footer "
            "QPushButton{border-radius:6px;padding:4px 12px;}QPushButton:hover{background:#F0F2EB;"
            "border-color:%2;}QPushButton:pressed{background:#E5E9DD;border-color:%3;}"
            "QPushButton#discard{color:#A72C2C;}QPushButton#discard:hover{background:#FBECE9;"
            "border-color:%4;}")
            .arg(quitButtonBorder(Qt::white), quitButtonBorder(ui::rgba("#F0F2EB")),
                 quitButtonBorder(ui::rgba("#E5E9DD")), quitButtonBorder(ui::rgba("#FBECE9"))) +
        QString::fromLatin1(kButtonInk));

    auto* scroll = new detail::QuitReviewScrollArea(&dialog);
    scroll->setObjectName(QStringLiteral("termination-scroll"));
    // The body follows the viewport's width, which makes its labels wrap; with the horizontal bar
    // off, wider text could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Without this flag a layout would never call the scroll area's heightForWidth().
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    scroll->setSizePolicy(policy);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(0);
    // Created without a parent; setWidget() below takes ownership.
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("termination-body"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(28, 30, 28, 26);
    bodyLayout->setSpacing(8);
    // The pitch is 12 × 1.65 = 19.8, where 12 is the font size set in the sheet above. Change the
    // two together.
    auto* introduction = new detail::QuitReviewLabel(
        QStringLiteral("设置尚未保存。返回设置，或丢弃这些修改并退出。"), 12 * 1.65,
        ui::rgba("#626761"), true, body);
    introduction->setObjectName(QStringLiteral("termination-introduction"));
    bodyLayout->addWidget(introduction);
    auto* item = new QFrame(body);
    item->setObjectName(QStringLiteral("termination-item"));
    auto* itemLayout = new QHBoxLayout(item);
    itemLayout->setContentsMargins(9, 9, 9, 9);
    itemLayout->setSpacing(12);
    // The stretch of 1 hands spare width to the label and keeps the button at the right. Not being
    // top aligned, the text is centred beside the 30-high button.
    itemLayout->addWidget(new detail::QuitReviewLabel(QStringLiteral("未保存的设置"), 12 * 1.45,
                                                      ui::rgba("#202721"), false, item),
                          1);
    bodyLayout->addWidget(item);
    scroll->setWidget(body);

    auto* footer = new QFrame(&dialog);
    footer->setObjectName(QStringLiteral("termination-footer"));
    // 15 + 28 + 15 for the margins and buttons, plus 1 for the top border. A change to any of them
    // needs a new total.
    footer->setFixedHeight(59);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(26, 15, 26, 15);
    footerLayout->setSpacing(9);
    footerLayout->addStretch();

    const auto button = [](const QString& text, QWidget* parent, ui::ActionRole role, int height,
                           int minimumWidth, bool shadow, int radius) {
        ui::DialogActionButton* result = ui::dialogAction(
            text, parent, ui::ActionAppearance{role, height, minimumWidth, shadow, true});
        result->setCursor(Qt::PointingHandCursor);
        // Repeats the radius the sheet gives the button, 7 in general and 6 inside the footer, so
        // both places change together.
        result->setProperty("quitButtonRadius", radius);
        return result;
    };
    ui::DialogActionButton* backToSettings =
        button(QStringLiteral("返回设置"), item, ui::ActionRole::Normal, 30, 0, false, 7);
    itemLayout->addWidget(backToSettings);
    ui::DialogActionButton* back =
        button(QStringLiteral("返回"), footer, ui::ActionRole::Normal, 28, 70, true, 6);
    ui::DialogActionButton* discard =
        button(QStringLiteral("丢弃并退出"), footer, ui::ActionRole::Destructive, 28, 70, true, 6);
    footerLayout->addWidget(back);
    footerLayout->addWidget(discard);
    // 10 keeps clear of 0 and 1, the codes that reject() and accept() produce for the two footer
    // buttons.
    QObject::connect(backToSettings, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(10); });
    QObject::connect(back, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(discard, &QPushButton::clicked, &dialog, &QDialog::accept);

    dialog.panelLayout->addWidget(scroll);
    dialog.panelLayout->addWidget(footer);
    // Must come before exec(), which does not return until the dialog has closed.
    dialog.placeIn(area);
    const int code = dialog.exec();
    // Discard arrives as 1 and leaves as 2, back to settings arrives as 10 and leaves as 1. The
    // back button and Escape both give 0.
    return code == 1 ? 2 : code == 10 ? 1 : 0;
}

} // namespace sorvani::application
