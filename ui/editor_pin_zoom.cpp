// The pinned image's zoom: the wheel, the reset to 100 %, the resize gesture's scaling, the
// window's own move and resize events, and the pull back onto the screens.

#include "ui/editor.h"
#include "ui/editor_handles.h"
#include "ui/editor_pin_layout.h"
#include "ui/pin_timing.h"
#include "ui/surface.h"
#include "ui/text_input.h"

#include "platform/windows_pin_display.h"

#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

int roundedToInt(double value) { return static_cast<int>(std::round(value)); }

} // namespace

double Editor::scaleViewport(double s, QPointF anchor, QPointF anchorGlobal) {
    CachedPinTiming whole(this, "sorvaniPinDisplayEditorScaleNs",
                          "sorvaniPinDisplayEditorScaleCalls");
    const Rect& selection = currentContent().selection;
    if (selection.width < 1.0 || selection.height < 1.0 || !std::isfinite(s))
        return displayScale();
    const auto [lower, upper] = pinScaleLimits(selection.width, selection.height);
    const double scale = std::clamp(s, lower, upper);
    const int newWidth = std::max(1, roundedToInt(selection.width * scale));
    const int newHeight = std::max(1, roundedToInt(selection.height * scale));
    const QRect target(roundedToInt(anchorGlobal.x() - newWidth * anchor.x()),
                       roundedToInt(anchorGlobal.y() - newHeight * anchor.y()), newWidth,
                       newHeight);
    if (target == geometry())
        return scale;
    if (pinDisplay)
        pinDisplay->beginInput();
    {
        CachedPinTiming timing(this, "sorvaniPinDisplayEditorGeometryNs",
                               "sorvaniPinDisplayEditorGeometryCalls");
        applyingGeometry = true;
        // A few are enough: the server answers within a frame or two.
        if (zoomGeometries.size() >= 16)
            zoomGeometries.erase(zoomGeometries.begin());
        zoomGeometries.push_back(target);
        setGeometry(target);
        applyingGeometry = false;
    }
    const bool interactive = !capture && geometryActive &&
                             (gesture == GestureKind::PinResize || wheelScaling);
    updateChrome(interactive);
    update();
    CachedPinTiming timing(this, "sorvaniPinDisplayEditorScaleCallbackNs",
                           "sorvaniPinDisplayEditorScaleCallbackCalls");
    if (interactive) {
        if (onMoved)
            onMoved(this);
    } else if (onChanged) {
        onChanged(this);
    }
    return scale;
}

void Editor::wheelEvent(QWheelEvent* e) {
    CachedPinTiming timing(this, "sorvaniPinDisplayEditorWheelNs",
                           "sorvaniPinDisplayEditorWheelCalls");
    e->ignore();
    if (capture || busy || frozen || !textInput.isNull() || gesture != GestureKind::None ||
        e->modifiers() != Qt::NoModifier)
        return;
    if (prepareForActivation && !prepareForActivation(this))
        return;
    if (e->phase() == Qt::ScrollEnd) {
        finishWheelScaling();
        e->accept();
        return;
    }
    const std::optional<double> factor = pinWheelFactor(e->pixelDelta(), e->angleDelta());
    if (!factor)
        return;
    const QPointF p = e->globalPosition();
    const QPointF fraction(e->position().x() / width(), e->position().y() / height());
    if (!wheelScaling) {
        zoomGeometries.clear();
        wheelScaling = true;
        wheelScale = displayScale();
        wheelAnchorGlobal = p;
        wheelStartSize = size();
        wheelAnchor = fraction;
        if (!geometryActive) {
            geometryActive = true;
            if (onBeginGeometry)
                onBeginGeometry(this, true);
        }
    } else if (!qFuzzyCompare(p.x(), wheelAnchorGlobal.x()) ||
               !qFuzzyCompare(p.y(), wheelAnchorGlobal.y())) {
        // Moving the pointer between steps re-anchors; a still pointer keeps its image point.
        wheelAnchorGlobal = p;
        wheelAnchor = fraction;
    }
    wheelScale = scaleViewport(*factor * wheelScale, wheelAnchor, wheelAnchorGlobal);
    wheelTimer->start();
    e->accept();
}

void Editor::finishWheelScaling() {
    if (!wheelScaling)
        return;
    wheelTimer->stop();
    wheelScaling = false;
    zoomGeometries.clear();
    geometryActive = false;
    if (onOperation && size() != wheelStartSize)
        onOperation(QStringLiteral("zoom"), QStringLiteral("system"), QStringLiteral("success"));
    if (onEndGeometry)
        onEndGeometry(this, false);
    updatePointer(lastPointer);
    updateChrome(false);
    notify();
}

void Editor::resetDisplayScale() {
    finishWheelScaling();
    if (capture || busy || frozen || gesture != GestureKind::None || !commitText())
        return;
    if (!geometryActive) {
        geometryActive = true;
        if (onBeginGeometry)
            onBeginGeometry(this, true);
    }
    const QSize before = size();
    const QRect window = geometry();
    scaleViewport(1.0, QPointF(0.5, 0.5),
                  QPointF(window.left() + window.width() * 0.5,
                          window.top() + window.height() * 0.5));
    if (onOperation && size() != before)
        onOperation(QStringLiteral("zoom"), QStringLiteral("toolbar"), QStringLiteral("success"));
    geometryActive = false;
    if (onEndGeometry)
        onEndGeometry(this, false);
    updatePointer(lastPointer);
    updateChrome(false);
    notify();
}

void Editor::pinResizeStep(QPointF global) {
    const QRectF base(pressGeometry);
    const QPointF handle = handlePoint(base, gestureHandle) + (global - pressGlobal);
    const Rect box{base.x(), base.y(), base.width(), base.height()};
    const AnchoredScale s = anchoredScale(box, gestureHandle, Point{handle.x(), handle.y()});
    if (!s.valid || gestureBase.selection.width <= 0.0)
        return;
    scaleViewport(base.width() / gestureBase.selection.width * s.scale,
                  QPointF(s.fractionX, s.fractionY), QPointF(s.anchorX, s.anchorY));
}

// A move or resize from elsewhere ends a running zoom first. The zoom's own steps are not
// such events, nor are their echoes: the window system reports our geometry changes later, as
// spontaneous events, an older step's sometimes after a newer one was set, and a move and a
// resize separately, so an echo can pair one step's position with another's size. A capture
// covers its screen: its geometry is owned by no gesture.
bool Editor::takePinGeometryEvent(const QEvent* e) {
    if (capture || applyingGeometry)
        return false;
    const bool zooming = wheelScaling || gesture == GestureKind::PinResize;
    const QRect now = geometry();
    if (e->spontaneous() && zooming &&
        std::any_of(zoomGeometries.begin(), zoomGeometries.end(),
                    [&](const QRect& step) { return step.topLeft() == now.topLeft(); }) &&
        std::any_of(zoomGeometries.begin(), zoomGeometries.end(),
                    [&](const QRect& step) { return step.size() == now.size(); }))
        return false;
    finishWheelScaling();
    return true;
}

void Editor::moveEvent(QMoveEvent* e) {
    CachedPinTiming timing(this, "sorvaniPinDisplayEditorMoveNs",
                           "sorvaniPinDisplayEditorMoveCalls");
    QWidget::moveEvent(e);
    if (!takePinGeometryEvent(e))
        return;
    if (gesture == GestureKind::PinMove) {
        updateChrome(geometryActive);
        if (geometryActive) {
            if (onMoved)
                onMoved(this);
        } else {
            notify();
        }
        return;
    }
    // A move restacks no window, and the chrome's windows move with the pin: the quick pass
    // serves it unless something else changed since the last pass.
    updateChrome(chromeGeometry.isValid() && chromeGeometry.size() == size());
    notify();
}

void Editor::resizeEvent(QResizeEvent* e) {
    CachedPinTiming timing(this, "sorvaniPinDisplayEditorResizeNs",
                           "sorvaniPinDisplayEditorResizeCalls");
    QWidget::resizeEvent(e);
    if (!takePinGeometryEvent(e))
        return;
    updateChrome(false);
    update();
    notify();
}

void Editor::constrainToScreens() {
    QList<QRect> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    constrainToScreens(screens);
}

void Editor::constrainToScreens(const QList<QRect>& screens) {
    finishWheelScaling();
    if (capture || frozen || closing)
        return;
    QList<QRect> valid;
    for (const QRect& screen : screens) {
        if (screen.width() >= 1 && screen.height() >= 1)
            valid.append(screen);
    }
    if (valid.isEmpty())
        return;
    if (gesture == GestureKind::PinMove || gesture == GestureKind::PinResize)
        cancelGesture();
    QRect target = fitToScreens(geometry(), false, valid);
    if (target != geometry() && gesture != GestureKind::None) {
        cancelGesture();
        target = fitToScreens(geometry(), false, valid);
    }
    const QPoint delta = target.topLeft() - pos();
    // The frame around an open text input follows the pin, the input wholly on a screen.
    QRect textRect;
    if (textInput && textFrame)
        textRect = QRect(textInput->mapToGlobal(QPoint(0, 0)), textInput->size());
    if (!delta.isNull())
        move(target.topLeft());
    if (!textRect.isEmpty()) {
        const QRect fitted = fitToScreens(textRect.translated(delta), true, valid);
        textFrame->move(textFrame->pos() + fitted.topLeft() - textRect.topLeft());
    }
    updateChrome(false);
    notify();
}

} // namespace sorvani::ui
