// Guards of the global hotkeys, the application-wide event filter and the pins' screens.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "ui/editor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

namespace sorvani::application {

// Keeps the global hotkeys quiet while they would interfere, and brings pins back onto a usable
// screen after a display change. Focus, activation and input-method events lead, one event-loop
// turn later, to refreshGuards, which derives the hotkey state afresh from the controller's flags.
// Screen changes and removals raise a flag and queue a single recovery pass, which first ends a
// capture that lost its source and then moves the pins. The area helpers fall back to the primary
// screen and finally to a fixed rectangle, so callers get an answer even with no screen.
QRect availableAt(const QPoint& point) {
    if (QScreen* screen = QGuiApplication::screenAt(point))
        return screen->availableGeometry();
    if (QScreen* primary = QGuiApplication::primaryScreen())
        return primary->availableGeometry();
    return QRect(0, 0, 1024, 768);
}

QRect visibleArea(const QRect& area) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen && screen->availableGeometry() == area)
            return area;
    }
    return availableAt(area.isValid() ? area.center() : QCursor::pos());
}

// Climbs the parents because focus can sit on an inner child, such as the line edit inside an
// editable combo box.
bool inputWidget(QWidget* widget) {
    for (QWidget* current = widget; current; current = current->parentWidget()) {
        if (qobject_cast<QLineEdit*>(current) || qobject_cast<QAbstractSpinBox*>(current) ||
            qobject_cast<QTextEdit*>(current) || qobject_cast<QPlainTextEdit*>(current) ||
            qobject_cast<QComboBox*>(current) || qobject_cast<QKeySequenceEdit*>(current))
            return true;
    }
    return false;
}

void Controller::refreshGuards() {
    std::set<unsigned long long> contexts;
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor && editor->session)
            contexts.insert(editor->session->id);
    }
    if (recovery_)
        contexts.insert(recovery_->id);
    toolbar_.retainContexts(contexts);
    if (isolatedTestMode_ || updateStartup_)
        return;
    const bool ownTextInput =
        platform::isOwnForeground() && inputWidget(QApplication::focusWidget());
    // One raised flag is enough to turn the hotkeys off. Code that changes a flag has to call this
    // method again, since nothing here watches the flags.
    const bool enable = !outputRunning_ && !promptOpen_ && !modalWidgetActive() &&
                        !captureEditor_ && !pinsFrozen_ && !ownTextInput && !installing_ &&
                        !quitting_;
    // This runs after every focus and input-method event: skip a call that changes nothing,
    // except that enabling again drives the retries of a registration that failed.
    const bool retrying =
        hotkeys_.actionRegistrationFailed(1) || hotkeys_.actionRegistrationFailed(2);
    if (enable == hotkeys_.isEnabled() && !(enable && retrying)) {
        if (enable)
            syncShortcutWarnings();
        return;
    }
    hotkeys_.setEnabled(enable);
    if (enable)
        syncShortcutWarnings();
}

bool Controller::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::InputMethod:
        // Deferred so that the event is delivered first and focusWidget() already names the new
        // holder when the guards read it.
        QTimer::singleShot(0, this, [this] { refreshGuards(); });
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void Controller::watchScreen(QScreen* screen) {
    if (!screen)
        return;
    // Unique connections make a second call for the same screen harmless; they work only with
    // member function slots, so a lambda here would connect twice.
    connect(screen, &QScreen::geometryChanged, this, &Controller::queuePinScreenRecovery,
            Qt::UniqueConnection);
    connect(screen, &QScreen::availableGeometryChanged, this, &Controller::queuePinScreenRecovery,
            Qt::UniqueConnection);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Controller::queuePinScreenRecovery,
            Qt::UniqueConnection);
    connect(screen, &QScreen::physicalDotsPerInchChanged, this, &Controller::queuePinScreenRecovery,
            Qt::UniqueConnection);
}

void Controller::screenRemoved(QScreen* screen) {
    // The capture is marked invalid at once, but its end is left to the queued pass, outside the
    // removal signal.
    if (pinsFrozen_ && preparedScreen_ == screen && !captureInvalid_) {
        captureInvalid_ = true;
        invalidCaptureEndPending_ = true;
    }
    queuePinScreenRecovery();
}

void Controller::queuePinScreenRecovery() {
    // The needed flag outlives a pass that could not move pins, while the queued flag only merges
    // bursts: one resolution change may emit several signals yet costs one pass.
    pinScreenRecoveryNeeded_ = true;
    if (pinScreenRecoveryQueued_)
        return;
    pinScreenRecoveryQueued_ = true;
    QTimer::singleShot(0, this, [this] { runPinScreenRecovery(); });
}

void Controller::runPinScreenRecovery() {
    pinScreenRecoveryQueued_ = false;
    if (pinsFrozen_ && !captureSourceValid() && !captureInvalid_) {
        captureInvalid_ = true;
        invalidCaptureEndPending_ = false;
        endInvalidCapture();
    } else if (invalidCaptureEndPending_) {
        invalidCaptureEndPending_ = false;
        endInvalidCapture();
    }
    recoverPinScreens();
}

void Controller::recoverPinScreens() {
    if (!pinScreenRecoveryNeeded_ || pinsFrozen_)
        return;
    bool anyValid = false;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen ? screen->availableGeometry() : QRect();
        // A default QRect has left 0 and right -1 and fails this test, while a one-pixel area
        // passes. With no usable screen the needed flag stays set for a later pass.
        anyValid = anyValid || (area.right() >= area.left() && area.bottom() >= area.top());
    }
    if (!anyValid)
        return;
    pinScreenRecoveryNeeded_ = false;
    ++pinScreenPasses_;
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor)
            editor->constrainToScreens();
    }
}

} // namespace sorvani::application
