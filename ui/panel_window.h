#pragma once

// Translucent top-level windows that draw a rounded panel inside a transparent margin (the
// toolbar, toasts, the quit review) share one rule for X11.

#include <QRect>

class QWidget;

namespace sorvani::ui {

/// Keeps pointer input to `panel` (window coordinates) so clicks in the margin reach the
/// windows below, and where no compositor blends translucent pixels (they would show black)
/// cuts the window to the panel rounded by `radius`. Does nothing before the window is created
/// or for an invalid panel. With `clickThrough` no part takes input. True when the window is
/// cut to the panel.
bool keepInputToPanel(QWidget* window, const QRect& panel, double radius, bool clickThrough = false);

} // namespace sorvani::ui
