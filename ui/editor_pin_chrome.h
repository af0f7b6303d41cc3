#pragma once

// What the pin's chrome and its painting share: the operation buttons of the action bar, the
// paint functions of frame, shadows and bar, and the opaque path without a compositor.

#include <QPoint>
#include <QRectF>
#include <QRegion>
#include <QToolButton>

#include <optional>
#include <vector>

class QPainter;

namespace sorvani::ui {

/// An action-bar button with a highlight circle around its icon.
class PinOperationButton : public QToolButton {
    Q_OBJECT

public:
    PinOperationButton(int circleX, QWidget* parent);
    ~PinOperationButton() override;

    int circleX = 0; // horizontal centre of the highlight circle
    bool active = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// One slice of the frame's shadow tile along one axis, in logical pixels.
struct PinShadowStrip {
    double sourceOffset;
    double sourceLength;
    double targetOffset;
    double targetLength;
    bool operator==(const PinShadowStrip&) const = default;
};

/// The slices that stretch a tile of `tileExtent` (+ 128) over a pin of `extent` (+ 128).
std::vector<PinShadowStrip> pinShadowStrips(double extent, int tileExtent);

/// True where translucent windows blend with what lies below them.
bool chromeComposited();

/// Where an enter event says the pointer came in (global); nothing for an event that carries no
/// position, where the caller asks the server instead.
std::optional<QPoint> enteredAt(const QEvent* event);

/// The light line on the edge of `image`, with the painter's pen, as one rounded stroke.
void paintPinHairline(QPainter& painter, const QRectF& image);
/// Shadow, hairline and corner brackets (bits of `cornerMask`) around `image`.
void paintPinFrame(QPainter& painter, const QRectF& image, unsigned cornerMask);
/// The shadows under an action bar of `width` x 32 whose top-left is `origin`.
void paintPinActionsShadows(QPainter& painter, QPoint origin, int width);
/// The bar's rounded backing behind the edit and hide buttons.
void paintPinActionsBacking(QPainter& painter, int width);

/// Without a compositor: the decoration's visible part, an opaque ring just outside `image`
/// and the corner brackets of `cornerMask`.
QRegion opaquePinFrameRegion(const QRect& image, unsigned cornerMask);
/// The ring's part of it, one pixel wide, and the brackets' part (drawn over the ring).
QRegion opaquePinRingRegion(const QRect& image);
QRegion opaquePinBracketRegion(const QRect& image, unsigned cornerMask);
/// Without a compositor: the bar's three button groups.
QRegion pinBarRegion(int width);

/// Marks `pin` as newly shown. The window manager places a new window some time after it maps,
/// so an order read before then would put the new pin back below the older ones.
void markPinNewlyShown(QWidget* pin);
/// `frontToBack` with the newly shown pins first, newest first; a pin the order already shows
/// there loses its mark.
std::vector<QWidget*> newPinsInFront(const std::vector<QWidget*>& frontToBack);

} // namespace sorvani::ui
