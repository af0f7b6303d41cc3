#pragma once

// Placement areas and the text-input test the controller's sources share.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace sorvani::application {

/// The available geometry of the screen at the point, else of the primary screen, else
/// 1024 × 768 at the origin.
QRect availableAt(const QPoint& point);
/// The rectangle itself when it is exactly one screen's available geometry; otherwise the
/// available geometry at its centre (at the cursor for an invalid rectangle).
QRect visibleArea(const QRect& area);
/// Whether the widget or one of its ancestors is a text input of ours.
bool inputWidget(QWidget* widget);
/// A new pin's size: at most 65 % of the area's width and height, never enlarged.
QSize initialPinSize(const QSize& image, const QRect& area);

} // namespace sorvani::application
