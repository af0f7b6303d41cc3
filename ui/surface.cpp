/*
 * Implements a floating tool window whose behaviour is supplied through function objects. Painting
 * goes either to paint with a ready QPainter or, while nativePainting is set, to nativePaint
 * without one. event() reports the native window's creation and starts watching it, and
 * eventFilter() turns its expose events into calls of exposed.
 */
#include "ui/surface.h"
#include "ui/pin_timing.h"

#include <QEvent>
#include <QPainter>
#include <QWindow>

namespace sorvani::ui {

namespace {

// With passive set, focusable has no effect.
Qt::WindowFlags surfaceFlags(bool passive, bool focusable) {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (passive)
        flags |= Qt::WindowTransparentForInput;
    else if (!focusable)
        flags |= Qt::WindowDoesNotAcceptFocus;
    return flags;
}

} // namespace

Surface::Surface(QWidget* owner, bool passive, bool focusable)
    : QWidget(owner, surfaceFlags(passive, focusable)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The program's own floating control: never offered as a capture target.
    setProperty("sorvaniControlWindow", true);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_MouseTracking);
    if (passive)
        setAttribute(Qt::WA_TransparentForMouseEvents);
}

Surface::~Surface() = default;

bool Surface::event(QEvent* e) {
    // Only the native window hears when it is mapped.
    if (e->type() == QEvent::Show && windowHandle())
        windowHandle()->installEventFilter(this);
    // The id also changes when the native window goes away; internalWinId() is then 0, and unlike
    // winId() it does not create a window.
    if (e->type() == QEvent::WinIdChange && internalWinId() && created)
        created();
    if (e->type() != QEvent::UpdateRequest)
        return QWidget::event(e);
    ReviewTiming timing(this, "sorvaniReviewUpdateNs");
    return QWidget::event(e);
}

bool Surface::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::Expose && watched == windowHandle()) {
        const bool now = windowHandle()->isExposed();
        const bool mapped = now && !onScreen;
        // Stored before the callback runs. Exposed states true, true, false, true call exposed
        // with mapped true, then false, then not at all, then true.
        onScreen = now;
        if (now && exposed)
            exposed(mapped);
    }
    return QWidget::eventFilter(watched, e);
}

QPaintEngine* Surface::paintEngine() const {
    // Qt must never paint into pixels the native display owns.
    return nativePainting ? nullptr : QWidget::paintEngine();
}

void Surface::paintEvent(QPaintEvent*) {
    if (nativePainting) {
        if (nativePaint)
            nativePaint();
        return;
    }
    ReviewTiming timing(this, "sorvaniReviewPaintNs");
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (paint)
        paint(painter);
}

bool Surface::focusNextPrevChild(bool next) {
    if (focusHandler && focusHandler(next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

} // namespace sorvani::ui
