/*
 * Paints the toolbar window: shadow, frosted backdrop, panel body, grip, the line beside the
 * properties row, and the decorations of its controls. The order matters, since each layer covers
 * the one before and the light body is slightly see-through so that the blur shows. Qt paints
 * child widgets after their parent, so swatches, knob shadows and focus rings drawn here lie under
 * the controls and may reach past their edges. The blurred backdrop is cached and worked out again
 * only when its inputs change.
 */
#include "ui/toolbar.h"

#include "ui/design.h"
#include "ui/frosted_backdrop.h"
#include "ui/toolbar_buttons.h"

#include <QAbstractSlider>
#include <QCursor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

using toolbar_detail::ColorButton;
using toolbar_detail::NumberField;
using toolbar_detail::PropertySlider;
using toolbar_detail::ToolButton;

constexpr double panelRadius = 13.0;

// The blur is smooth far beyond a logical pixel: worked out at half a pixel per logical pixel
// and stretched when drawn, it stays within a few levels of a full-resolution blur at a small
// part of the work, which keeps a drag of the light toolbar within a frame.
double blurWorkRatio(double deviceRatio) {
    return std::min(deviceRatio, 1.0) * 0.5;
}

// The property alone is not enough, because it keeps its value after the focus has left.
bool keyboardFocused(const QWidget* widget) {
    return widget->hasFocus() && widget->property("keyboardFocus").toBool();
}

// A swatch is painted by the toolbar, so its rings and hover zoom may reach past the button.
void paintSwatch(QPainter& painter, const QWidget* window, const ColorButton* swatch) {
    painter.save();
    // From here on coordinates are those of the button, whose disc fills 0 to 20.
    painter.translate(swatch->mapTo(window, QPoint(0, 0)));
    const bool dark = window->property("dark").toBool();
    const bool highContrast = window->property("highContrast").toBool();
    if (!swatch->isEnabled()) {
        painter.setOpacity(dark ? 0.42 : 0.3);
    } else if (swatch->underMouse()) {
        // Scales about the disc's centre at (10, 10), so the zoom grows evenly: the edges move
        // from 0 and 20 to -0.8 and 20.8.
        painter.translate(10, 10);
        painter.scale(1.08, 1.08);
        painter.translate(-10, -10);
    }
    const bool checked = swatch->isChecked();
    const bool focused = keyboardFocused(swatch);
    painter.setBrush(Qt::NoBrush);
    // The light rings touch the disc: the checked one is 2 wide on -1, so it covers -2 to 0. The
    // dark ring lies one pixel further out and leaves a gap. It also serves as the focus ring,
    // with the focus colour winning over the checked one.
    if (!dark) {
        if (checked) {
            painter.setPen(QPen(rgba("#53651D"), 2));
            painter.drawEllipse(QRectF(-1, -1, 22, 22));
        } else {
            painter.setPen(QPen(rgba("#20272124"), 1));
            painter.drawEllipse(QRectF(-0.5, -0.5, 21, 21));
        }
    } else if (checked || focused) {
        painter.setPen(QPen(rgba(focused ? "#F3F5EF" : "#D8EB55"), 2));
        painter.drawEllipse(QRectF(-2, -2, 24, 24));
    }
    const QRectF disc(0, 0, 20, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(swatch->colour);
    painter.drawEllipse(disc);
    if (swatch->noFill) {
        painter.save();
        QPainterPath clip;
        clip.addEllipse(disc);
        painter.setClipPath(clip, Qt::IntersectClip);
        // White with a red stripe across the middle of the diagonal, painted over the swatch's
        // colour. The stops at 0.43 and 0.44, and at 0.54 and 0.55, lie close together to give the
        // stripe a sharp but smooth edge.
        QLinearGradient band(QPointF(0, 0), QPointF(20, 20));
        band.setColorAt(0.0, Qt::white);
        band.setColorAt(0.43, Qt::white);
        band.setColorAt(0.44, rgba("#DF5656"));
        band.setColorAt(0.54, rgba("#DF5656"));
        band.setColorAt(0.55, Qt::white);
        band.setColorAt(1.0, Qt::white);
        painter.fillRect(disc, band);
        // Drops the circular clip before the rims are drawn.
        painter.restore();
    }
    painter.setBrush(Qt::NoBrush);
    if (!dark) {
        painter.setPen(QPen(Qt::white, 2));
        // Two wide on 1, so it covers 0 to 2 and forms a white rim inside the disc.
        painter.drawEllipse(QRectF(1, 1, 18, 18));
    } else if (swatch->colour == rgba("#111111") && !checked) {
        painter.setPen(QPen(rgba(highContrast ? "#BDBDBD" : "#727272"), 1));
        painter.drawEllipse(QRectF(0.5, 0.5, 19, 19));
    }
    painter.restore();
}

void paintKnobShadow(QPainter& painter, const QWidget* window, const QAbstractSlider* slider) {
    painter.save();
    painter.translate(slider->mapTo(window, QPoint(0, 0)));
    const int range = slider->maximum() - slider->minimum();
    // A slider whose minimum equals its maximum puts the knob at the start instead of dividing by
    // zero.
    const double fraction = range == 0 ? 0.0 : double(slider->value() - slider->minimum()) / range;
    const bool dark = window->property("dark").toBool();
    // The knob is 20 wide and its left edge travels 110, so its centre runs from 10 to 120. At
    // half of the range the shadow lies under 55 to 75.
    paintBoxShadow(painter, QRectF(110 * fraction, 0, 20, 16), 8,
                   {{QPointF(0, 1), 3, 0, rgba(dark ? "#00000066" : "#20272126")}});
    painter.restore();
}

void paintFocusRing(QPainter& painter, const QWidget* window, const QWidget* widget, bool dark) {
    if (!keyboardFocused(widget))
        return;
    const auto* button = dynamic_cast<const ToolButton*>(widget);
    const bool swatch = dynamic_cast<const ColorButton*>(widget) != nullptr;
    // These two show focus in another way: the accent button by its fill, the dark swatch by the
    // ring paintSwatch draws.
    if ((button && button->accent) || (swatch && dark))
        return;
    const bool control = swatch || dynamic_cast<const NumberField*>(widget) ||
                         dynamic_cast<const PropertySlider*>(widget);
    const int grow = control ? 4 : 2;
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(rgba(dark ? "#D8EB55" : "#53651D"), 2));
    // For a 20-pixel swatch the grown square is 28 wide, so a radius of 15 exceeds half its side
    // and the ring becomes a circle.
    const double radius = swatch ? 15 : 8;
    painter.drawRoundedRect(QRectF(area.adjusted(-grow, -grow, grow, grow)), radius, radius);
    painter.restore();
}

} // namespace

// Draws the blurred desktop inside the rounded panel. panelGlobal says which part of the desktop
// lies behind it, while the drawing itself uses window coordinates.
void Toolbar::paintFrostedBackdrop(QPainter& painter, const QRect& panelGlobal) {
    const QRect& sourceRect = backdrop->sourceRect;
    if (backdrop->sourceImage.isNull() || !sourceRect.isValid() || !panelGlobal.isValid() ||
        !sourceRect.intersects(panelGlobal))
        return;
    const double ratio = painter.device()->devicePixelRatioF();
    const int reach = frostedBackdropReach;
    // The blur is worked out on an area larger than the panel, so that pixels near the panel's
    // edge have neighbours to blend with.
    const QRect extended = panelGlobal.adjusted(-reach, -reach, reach, reach);
    // The cached blur is tied to the global rectangle, so a move of the panel makes it out of
    // date. A new source picture is not compared here; the code that sets one must empty
    // blurredImage.
    if (backdrop->blurredImage.isNull() || backdrop->blurredRect != extended ||
        backdrop->blurredRatio != ratio || backdrop->blurredKey != frostedBackdropKey) {
        const double work = blurWorkRatio(ratio);
        backdrop->blurredImage = blurredBackdrop(
            extendedBackdrop(backdrop->sourceImage, sourceRect, extended, work), work);
        backdrop->blurredRect = extended;
        backdrop->blurredRatio = ratio;
        backdrop->blurredKey = frostedBackdropKey;
    }
    if (backdrop->blurredImage.isNull())
        return;
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(panelGeometry()), panelRadius, panelRadius);
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform); // a copy blurred at a lower ratio
    // The panel starts at margin in the window, so the extended picture starts reach pixels before
    // it. Its logical size is given because the image itself has fewer pixels.
    painter.drawImage(QRectF(margin - reach, margin - reach, extended.width(), extended.height()),
                      backdrop->blurredImage);
    painter.restore();
}

void Toolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    const int m = margin;
    const QRect panel = panelGeometry();

    if (dark) {
        paintBoxShadow(painter, QRectF(panel), panelRadius,
                       {{QPointF(0, 10), 22, -8, rgba("#00000045")}});
    } else {
        paintBoxShadow(
            painter, QRectF(panel), panelRadius,
            {{QPointF(0, 14), 40, 0, rgba("#17211A26")}, {QPointF(0, 2), 6, 0, rgba("#17211A12")}});
    }

    QRect panelGlobal(mapToGlobal(panel.topLeft()), panel.size());
    // During a geometry change the announced panel position replaces the window's own. It is used
    // only at the same size, since the blur must match the panel being drawn.
    if (geometryActive && geometryPanel.isValid() && geometryPanel.size() == panelGlobal.size())
        panelGlobal = geometryPanel;
    if (!dark)
        paintFrostedBackdrop(painter, panelGlobal);

    // The half-pixel inset keeps the 1-pixel outline on the panel's outermost pixels: with m = 20
    // and w = 300 the path runs from 20.5 to 279.5 and the stroke covers 20 to 280.
    const QRectF body(m + 0.5, m + 0.5, w - 2 * m - 1, h - 2 * m - 1);
    if (dark) {
        painter.setBrush(rgba("#1E1E1E"));
        painter.setPen(QPen(rgba(highContrast ? "#BDBDBD" : "#606060"), 1));
    } else {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(rgba("#26352024"), 1));
        // A faint line just outside the panel, covering m - 1 to m, around the white outline that
        // follows.
        painter.drawRoundedRect(QRectF(m - 0.5, m - 0.5, w - 2 * m + 1, h - 2 * m + 1), 13.5, 13.5);
        // An alpha of 247 out of 255 lets about 3 percent of the backdrop through, so the blur has
        // to be painted before this.
        painter.setBrush(QColor(250, 251, 248, 247));
        painter.setPen(QPen(Qt::white, 1));
    }
    painter.drawRoundedRect(body, 12.5, 12.5);

    painter.setPen(Qt::NoPen);
    if (dark) {
        // The pointer is read at paint time, so the grip changes only when something repaints the
        // toolbar.
        const bool hot = gripHitGeometry().contains(QPointF(mapFromGlobal(QCursor::pos())));
        painter.setBrush(rgba(hot ? "#FFFFFF8C" : "#FFFFFF45"));
    } else {
        painter.setBrush(rgba("#75816B55"));
    }
    painter.drawRoundedRect(gripGeometry(), 1.5, 1.5);

    if (propertiesRow && propertiesRow->isVisibleTo(this)) {
        painter.setPen(QPen(rgba(dark ? "#FFFFFF26" : "#CDD3C64D"), 1));
        const QRect row = propertiesRow->geometry();
        // The line lies near the row's edge that faces the main panel. The .5 puts it on the
        // middle of a pixel row, so it stays one pixel thin at ratio 1.
        const double y = propertiesAbove ? row.y() + row.height() - 5.5 : row.top() + 6.5;
        painter.drawLine(QPointF(m + 6, y), QPointF(m + (w - 2 * m) - 6, y));
    }

    // The search is recursive, so controls nested in the properties row are found too; the helpers
    // map their positions to the window. Hidden controls are skipped, or their rings and shadows
    // would appear on an empty spot.
    for (QWidget* widget : findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(this))
            continue;
        if (const auto* swatch = dynamic_cast<const ColorButton*>(widget))
            paintSwatch(painter, this, swatch);
        if (const auto* slider = dynamic_cast<const PropertySlider*>(widget))
            paintKnobShadow(painter, this, slider);
        paintFocusRing(painter, this, widget, dark);
    }
}

} // namespace sorvani::ui
