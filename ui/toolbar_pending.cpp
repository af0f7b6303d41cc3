// Stand-ins for the toolbar's painting, placement, hints and backdrop until they are built, so
// the class links. The geometry readers are already the real ones.

#include "ui/toolbar.h"

#include <QPaintEvent>

namespace sorvani::ui {

void Toolbar::paintEvent(QPaintEvent* /*event*/) {}

void Toolbar::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
}

void Toolbar::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
}

void Toolbar::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
}

// Keeps both rectangles and lets the layout choose the size, but leaves the widget where it
// stands; resolvePosition moves nothing here.
void Toolbar::positionNear(const QRect& newSelection, const QRect& newBounds) {
    selection = newSelection;
    bounds = newBounds;
    adjustSize();
}

void Toolbar::summonAt(QPoint /*globalCursor*/) {}

void Toolbar::consumeSummon() {}

void Toolbar::beginGeometry(bool /*reposition*/) {}

void Toolbar::endGeometry(bool /*revert*/) {}

void Toolbar::resolvePosition() {}

// Clears the flag alone: a cancelled and a finished drag end the same way, with no position
// restored.
void Toolbar::endDrag(bool /*cancel*/) {
    dragging = false;
}

bool Toolbar::canDragAt(QPoint /*local*/) const {
    return false;
}

void Toolbar::updateDragCursor(QPoint /*local*/) {}

// The widget is larger than the panel by margin on each side, so with a margin of 10 a 420 by 100
// widget holds a 400 by 80 panel at (10, 10).
QRect Toolbar::panelGeometry() const {
    return QRect(margin, margin, width() - 2 * margin, height() - 2 * margin);
}

QRect Toolbar::panelGlobalGeometry() const {
    return panelGeometry().translated(mapToGlobal(QPoint(0, 0)));
}

QRect Toolbar::mainPanelGeometry() const {
    return panelGeometry();
}

QRect Toolbar::mainPanelGlobalGeometry() const {
    return panelGlobalGeometry();
}

// A default QRectF has no area, so it contains no point.
QRectF Toolbar::gripGeometry() const {
    return {};
}

QRectF Toolbar::gripHitGeometry() const {
    return {};
}

bool Toolbar::hintVisible() const {
    return false;
}

// A default QSize is -1 by -1 and so counts as invalid, which differs from a size of zero.
QSize Toolbar::prepareHint(const QString& /*text*/) {
    return {};
}

void Toolbar::displayHint(QPoint /*global*/) {}

void Toolbar::trackHint(QWidget* /*control*/, bool /*byKeyboard*/) {}

void Toolbar::showHint() {}

void Toolbar::showFirstMoveHint() {}

void Toolbar::cancelHint(bool /*forget*/, bool /*keepFirstMoveHint*/) {}

void Toolbar::setBackdropProvider(std::function<QImage(const QRect&)> provider) {
    backdropProvider = std::move(provider);
}

void Toolbar::prepareBackdrop(long long /*budgetBytes*/) {}

void Toolbar::refreshBackdrop(bool /*force*/) {}

long long Toolbar::backdropBytes() const {
    return 0;
}

bool Toolbar::hasBackdrop() const {
    return false;
}

// Drops the provider along with whatever its callable holds, so it has to be set again before it
// can be used.
void Toolbar::clearBackdrop() {
    backdropProvider = {};
}

void Toolbar::setBackdropImage(const QImage& /*image*/, const QRect& /*rect*/) {}

} // namespace sorvani::ui
