#include "ui/dialog_kit.h"

#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace sorvani::ui {

const char* const dialogButtonStyle =
    "QPushButton{background:white;border:1px solid #CDD3C5;border-radius:6px;padding:4px 12px;}"
    "QPushButton:hover{background:#F0F2EB;}"
    "QPushButton:pressed{background:#E5E9DD;}"
    "QPushButton[keyboardFocus=\"true\"]:focus{border:2px solid #53651D;}"
    "QPushButton:disabled{color:#9BA296;background:#F5F6F2;}"
    "QPushButton#primary{background:#D8EB55;border-color:#A6B33F;color:#253015;}"
    "QPushButton#primary:hover{background:#CCDF45;}"
    "QPushButton#primary[keyboardFocus=\"true\"]:focus{border-color:#53651D;}"
    "QPushButton#discard{color:#A72C2C;}"
    "QPushButton#discard:hover{background:#FBECE9;}";

DialogActionButton::DialogActionButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
    setProperty("keyboardFocus", false);
}

DialogActionButton::~DialogActionButton() = default;

void DialogActionButton::setKeyboardFocus(bool keyboardFocus) {
    if (untracked || property("keyboardFocus").toBool() == keyboardFocus)
        return;
    setProperty("keyboardFocus", keyboardFocus);
    // Property selectors are read at polish time only.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void DialogActionButton::mousePressEvent(QMouseEvent* event) {
    setKeyboardFocus(false);
    QPushButton::mousePressEvent(event);
}

void DialogActionButton::keyPressEvent(QKeyEvent* event) {
    setKeyboardFocus(true);
    QPushButton::keyPressEvent(event);
}

void DialogActionButton::focusInEvent(QFocusEvent* event) {
    switch (event->reason()) {
    case Qt::ShortcutFocusReason:
        setKeyboardFocus(true);
        break;
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
        setKeyboardFocus(window()->testAttribute(Qt::WA_KeyboardFocusChange));
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break;
    default: // mouse, menu bar, other
        setKeyboardFocus(false);
        break;
    }
    QPushButton::focusInEvent(event);
}

void DialogActionButton::paintEvent(QPaintEvent* event) {
    if (!untracked) {
        QPushButton::paintEvent(event);
        return;
    }
    // The window's ring shows the focus; neither the style nor the sheet may draw it too.
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_HasFocus;
    painter.drawControl(QStyle::CE_PushButton, option);
}

void DialogActionButton::hideEvent(QHideEvent* event) {
    setKeyboardFocus(false);
    QPushButton::hideEvent(event);
}

DialogActionButton* dialogAction(const QString& text, QWidget* parent, ActionAppearance appearance) {
    auto* button = new DialogActionButton(text, parent);
    button->untracked = appearance.untracked;
    if (appearance.role == ActionRole::Primary)
        button->setObjectName(QStringLiteral("primary"));
    else if (appearance.role == ActionRole::Destructive)
        button->setObjectName(QStringLiteral("discard"));
    button->setFixedHeight(appearance.height);
    button->setMinimumWidth(appearance.minimumWidth);
    if (appearance.shadow) {
        auto* shadow = new QGraphicsDropShadowEffect(button);
        shadow->setOffset(0, 1);
        shadow->setBlurRadius(2);
        shadow->setColor(QColor(23, 33, 26, 16));
        button->setGraphicsEffect(shadow);
    }
    return button;
}

} // namespace sorvani::ui
