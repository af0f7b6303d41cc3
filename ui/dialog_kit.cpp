/*
 * Makes the shared push buttons and narrows a window once its frame is known. The button's event
 * handlers feed one dynamic property through setKeyboardFocus(), which polishes the button again
 * so that the focus rules of dialogButtonStyle follow it. dialogAction() sets up a button before
 * its first show. fitWidthOnceFramed() leaves a watcher on the window that rechecks after window
 * events, acts once and deletes itself.
 */
#include "ui/dialog_kit.h"

#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>

namespace sorvani::ui {

// The id rule for "primary" sets a border colour that outranks the general focus rule, so
// "primary" needs a focus rule of its own to get the focus colour back. The 2 px width still comes
// from the general rule.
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
    // An unchanged value returns early, which spares a repolish on every key press.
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
    // Any key counts, even one the button ignores. The border is set first because the base class
    // may act on the key at once.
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
        // Code that calls focusNextChild() also gives a Tab reason, so the reason alone proves
        // nothing. Qt sets this window attribute when the user really moves the focus by keyboard.
        setKeyboardFocus(window()->testAttribute(Qt::WA_KeyboardFocusChange));
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        // Coming back from another window or a popup keeps the border as it was before.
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
    // Only this local option loses the focus flag; the widget keeps the real focus and still takes
    // keys.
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
    // The object name selects the "#primary" or "#discard" rules. It is set before the button is
    // first shown, so no repolish is needed; a later change would need one.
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

namespace sorvani::ui {

namespace {

/// Watches its window until the window manager has framed it, fits the width and goes away.
class FramedWidthFit : public QObject {
    Q_OBJECT
public:
    // The window is the parent, so the watcher and its pending checks end with it if no frame ever
    // comes.
    FramedWidthFit(QWidget* window, int wholeWidth, int minimumWidth, std::function<void()> then)
        : QObject(window), window(window), wholeWidth(wholeWidth), minimumWidth(minimumWidth),
          then(std::move(then)) {
        setObjectName(QStringLiteral("framed-width-fit"));
        window->installEventFilter(this);
        // The frame may already be known (a window shown before, or a platform that frames at
        // once); the check runs after the show event that asked for it.
        QTimer::singleShot(0, this, &FramedWidthFit::check);
    }

protected:
    // Only observes: each check is queued until the event has been handled, and false lets the
    // event go on to the window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window) {
            switch (event->type()) {
            // The frame arrives as a reparenting move, a resize or the activation that follows.
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::WindowActivate:
            case QEvent::ActivationChange:
            case QEvent::Expose:
                QTimer::singleShot(0, this, &FramedWidthFit::check);
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void check() {
        // Equal geometries mean that no frame is known yet, so the watcher stays for a later
        // event. Several checks may be queued at once; "done" stops those that run after the first
        // success.
        if (done || !window->isVisible() || window->frameGeometry() == window->geometry())
            return;
        done = true;
        window->removeEventFilter(this);
        const int frame = std::max(0, window->frameGeometry().width() - window->width());
        // With wholeWidth 400, a client 400 wide inside a frame 416 wide gives frame = 16 and a
        // fixed width of 384, or minimumWidth if that is larger.
        window->setFixedWidth(std::max(minimumWidth, wholeWidth - frame));
        if (then)
            then();
        deleteLater();
    }

    QWidget* window;
    const int wholeWidth;
    const int minimumWidth;
    std::function<void()> then;
    bool done = false;
};

} // namespace

void fitWidthOnceFramed(QWidget* window, int wholeWidth, int minimumWidth,
                        std::function<void()> then) {
    if (!window)
        return;
    // The window owns the watcher, so the pointer is not kept. Each call adds another watcher;
    // with a null window, "then" is dropped without running.
    new FramedWidthFit(window, wholeWidth, minimumWidth, std::move(then));
}

} // namespace sorvani::ui

#include "dialog_kit.moc"
