#pragma once

// The pixels of the acrylic backdrop window: the screen behind blurred, the tint, the hairline
// and the content, within a rounded rectangle.

#include <QImage>
#include <QRect>
#include <QSize>

#include <vector>

namespace sorvani::platform::acrylic {

/// Radius of the backdrop's rounded corners, in logical pixels.
inline constexpr qreal cornerRadius = 8.0;

/// The first half of the blur of the screen behind the window: `under` reduced smoothly (each
/// pixel the mean of its area) to a twelfth. Null when `under` is null or memory runs out.
QImage reducedBackdrop(const QImage& under);

/// The backdrop window's pixels without content, `size` device pixels at `ratio` device pixels
/// per logical one: inside the rounded rectangle the reduced backdrop scaled smoothly back up
/// (when not null), the tint and the hairline; transparent outside. Null when memory runs out.
QImage composeBackdrop(const QSize& size, qreal ratio, const QImage& reduced);

/// Draws `content` 1:1 at the top left of `image`, clipped to its rounded rectangle.
void drawContent(QImage& image, qreal ratio, const QImage& content);

/// The rounded rectangle of `size` device pixels and corner radius `radius` device pixels as
/// rectangles of whole pixels, top to bottom, that together cover it.
std::vector<QRect> roundedRectangles(const QSize& size, qreal radius);

} // namespace sorvani::platform::acrylic
