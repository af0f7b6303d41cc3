/*
 * Limits a native window's input to its panel and, where the desktop is not composited, cuts the
 * window to the panel's rounded outline with a mask.
 */
#include "ui/panel_window.h"

#include "platform/windows_platform.h"

#include <QPainterPath>
#include <QPolygon>
#include <QRegion>
#include <QWidget>
#include <QWindow>

namespace sorvani::ui {

// Returns true only when the mask is in use. A click-through window gets an empty input region but
// is still clipped to the same outline.
bool keepInputToPanel(QWidget* window, const QRect& panel, double radius, bool clickThrough) {
    if (!window || !window->testAttribute(Qt::WA_WState_Created) || !window->windowHandle() ||
        !panel.isValid()) {
        return false;
    }
    // Where input cannot be limited we are not on X11, and the desktop composes anyway.
    const bool shaped = platform::setInputRegion(window, clickThrough ? QRegion() : QRegion(panel));
    if (shaped && !platform::compositingActive()) {
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(panel), radius, radius);
        const QRegion clip(rounded.toFillPolygon().toPolygon());
        if (clip != window->mask())
            window->setMask(clip);
        return true;
    }
    if (!window->mask().isEmpty())
        window->clearMask();
    return false;
}

} // namespace sorvani::ui
