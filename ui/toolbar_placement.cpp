/*
 * Works out where the toolbar's panel stands and lets the user drag it. Selection changes,
 * summons, geometry edits and drops lead to resolvePosition, which picks a position from the state
 * in currentDock, keeps it within bounds, chooses the side for the properties row and moves the
 * widget. A drop is stored as an anchor plus an offset against the selection, so the panel follows
 * later changes. Geometry edits and drags copy the dock when they start, so that they can be
 * undone.
 */
#include "ui/toolbar.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

// Movement below this many pixels is a click, not a drag.
constexpr int dragThreshold = 3;

bool validArea(const QRect& rect) {
    return rect.right() >= rect.left() && rect.bottom() >= rect.top();
}

// The anchor (0, 0.5 or 1) that keeps a dropped panel closest to its place on one axis:
// past either end of the selection it sticks to that end, otherwise to the nearer of the
// start and the middle, or the end when that is nearer still.
double dropAnchor(int panelStart, int panelLength, int selectionStart, int selectionLength) {
    if (panelStart >= selectionStart + selectionLength)
        return 1.0;
    if (selectionStart >= panelStart + panelLength)
        return 0.0;
    // Compares like with like: start to start, middle to middle, end to end. For a panel at 100,
    // 200 long, and a selection at 90, 300 long, the distances are 10, 40 and 90, so the start
    // wins.
    const auto distance = [&](double anchor) {
        return std::abs((panelStart + panelLength * anchor) -
                        (selectionStart + selectionLength * anchor));
    };
    double anchor = distance(0.0) < distance(0.5) ? 0.0 : 0.5;
    if (distance(anchor) > distance(1.0))
        anchor = 1.0;
    return anchor;
}

} // namespace

QRect Toolbar::panelGeometry() const {
    return QRect(margin, margin, width() - 2 * margin, height() - 2 * margin);
}

QRect Toolbar::panelGlobalGeometry() const {
    return panelGeometry().translated(mapToGlobal(QPoint(0, 0)));
}

QRect Toolbar::mainPanelGeometry() const {
    QRect panel = panelGeometry();
    const int properties = propertiesHeight();
    if (propertiesAbove)
        panel.setTop(panel.top() + properties);
    else
        panel.setBottom(panel.bottom() - properties);
    return panel;
}

QRect Toolbar::mainPanelGlobalGeometry() const {
    return mainPanelGeometry().translated(mapToGlobal(QPoint(0, 0)));
}

QRectF Toolbar::gripGeometry() const {
    const double panelWidth = width() - 2 * margin;
    const double panelHeight = height() - 2 * margin;
    const double y = propertiesAbove ? margin + panelHeight - 5 : margin + 3;
    return QRectF(margin + panelWidth * 0.5 - 13, y, 26, 3);
}

QRectF Toolbar::gripHitGeometry() const {
    const QRectF grip = gripGeometry();
    return QRectF(grip.x() - 4, grip.y() - 3, 34, 9);
}

// isHidden tells whether the row itself was hidden, so its height also counts while the toolbar is
// not on screen; isVisible would give 0 then.
int Toolbar::propertiesHeight() const {
    return propertiesRow && !propertiesRow->isHidden() ? propertiesRow->height() : 0;
}

void Toolbar::positionNear(const QRect& newSelection, const QRect& newBounds) {
    selection = newSelection;
    bounds = newBounds;
    adjustSize();
    // resolvePosition reads width() and height(), so the size is settled first. During a drag only
    // the rectangles are stored and the panel stays under the pointer.
    if (!dragging)
        resolvePosition();
    if (isVisible())
        firstMoveHintTimer->start(0);
}

void Toolbar::resolvePosition() {
    if (context == 0 || !validArea(selection) || !validArea(bounds))
        return;
    if (layout())
        layout()->activate();
    const int panelWidth = width() - 2 * margin;
    const int properties = propertiesHeight();
    const int mainHeight = height() - 2 * margin - properties;

    // x and y are the main panel's top left corner, kept 8 pixels inside bounds. With bounds from
    // 0 to 1919 and a panel 400 wide, x runs from 8 to 1512, where the last pixel is 1911. A panel
    // too wide to fit gets maxX = minX and lines up at the left.
    const int minX = bounds.left() + 8;
    const int maxX = std::max(bounds.right() - panelWidth - 7, minX);
    const int minY = bounds.top() + 8;
    const int maxY = std::max(bounds.bottom() - mainHeight - 7, minY);
    const auto clampX = [&](int x) { return std::min(std::max(x, minX), maxX); };
    const auto clampY = [&](int y) { return std::min(std::max(y, minY), maxY); };

    Dock& dock = currentDock();
    int x = 0;
    int y = 0;
    bool above = propertiesAbove;
    const bool summonRule = dock.summoned;
    // The order matters: a summon overrides a drag, which overrides the position held during a
    // geometry edit; placement by the selection comes last.
    if (dock.summoned) {
        x = clampX(dock.summonPosition.x());
        y = clampY(dock.summonPosition.y());
    } else if (dock.dragged) {
        x = clampX(selection.left() + qRound(selection.width() * dock.anchorX) +
                   qRound(dock.offsetX));
        y = clampY(selection.top() + qRound(selection.height() * dock.anchorY) +
                   qRound(dock.offsetY));
    } else if (geometryActive && !geometryReposition) {
        // Shifts the position from the start of the edit by as much as the selection's top left
        // corner moved, so pulling the right or bottom edge leaves the panel still.
        x = clampX(geometryPosition.x() + selection.left() - geometrySelection.left());
        y = clampY(geometryPosition.y() + selection.top() - geometrySelection.top());
    } else {
        // Below the selection with 10 free rows if that fits, else above with the same gap; a
        // selection ending at 500 puts the panel at 511. The properties row prefers the side away
        // from the selection.
        if (selection.bottom() + 10 < maxY) {
            y = selection.bottom() + 11;
            above = false;
        } else {
            y = selection.top() - mainHeight - 10;
            above = true;
        }
        y = clampY(y);
        x = clampX(selection.right() + 1 - panelWidth);
    }

    // maxY already allows for the main height, so only the row's height is added. The row keeps
    // its side while it fits there; if neither side has room, it takes the larger one and the main
    // panel gives way.
    const bool roomAbove = y - properties >= minY;
    const bool roomBelow = y + properties <= maxY;
    if (above && roomAbove) {
        above = true;
    } else if (above && roomBelow) {
        above = false;
    } else if (!above && roomBelow) {
        above = false;
    } else if (!above && roomAbove) {
        above = true;
    } else if (y - minY > maxY - y) {
        above = true;
        y = std::min(minY + properties, maxY);
    } else {
        above = false;
        y = std::max(maxY - properties, minY);
    }

    if (above != propertiesAbove) {
        setPropertiesAbove(above);
    }
    // A summon is temporary, so its position must not become the base that beginGeometry stores.
    if (!summonRule)
        lastPosition = QPoint(x, y);
    move(x - margin, y - margin - (above ? properties : 0));
}

void Toolbar::summonAt(QPoint cursor) {
    if (context == 0 || dragging || geometryActive || !isEnabled())
        return;
    if (firstMoveHintVisible || firstMoveHintTimer->isActive())
        cancelHint(false, false);
    if (layout())
        layout()->activate();
    const int panelWidth = width() - 2 * margin;
    const int mainHeight = height() - 2 * margin - propertiesHeight();
    // Tries 14 pixels right of and below the cursor, then flips near the edge of bounds: with the
    // cursor at 1900, the right edge at 1919 and a panel 400 wide, x becomes 1486.
    int x = cursor.x() + 14;
    if (cursor.x() + 14 + panelWidth >= bounds.right() - 6)
        x = cursor.x() - panelWidth - 14;
    int y = cursor.y() + 14;
    if (cursor.y() + 14 + mainHeight >= bounds.bottom() - 6)
        y = cursor.y() - mainHeight - 14;
    if (x <= bounds.left() + 7)
        x = cursor.x() - panelWidth / 2;

    Dock& dock = currentDock();
    dock.summoned = true;
    dock.summonPosition = QPoint(x, y);
    dock.summonCursor = cursor;
    summonTimer->stop();
    resolvePosition();
    show();
    raise();
}

void Toolbar::consumeSummon() {
    summonTimer->stop();
    if (context == 0)
        return;
    Dock& dock = currentDock();
    if (dock.summoned) {
        dock.summoned = false;
        resolvePosition();
    }
}

void Toolbar::beginGeometry(bool reposition) {
    if (context == 0 || geometryActive)
        return;
    cancelHint(false, false);
    summonTimer->stop();
    Dock& dock = currentDock();
    // Ends a summon before the copies are taken: the saved dock must not be summoned, and
    // lastPosition is refreshed only by a resolvePosition without a summon.
    if (dock.summoned) {
        dock.summoned = false;
        resolvePosition();
    }
    geometryDock = currentDock();
    geometryPanel = panelGlobalGeometry();
    geometrySelection = selection;
    geometryPosition = lastPosition;
    geometryActive = true;
    geometryReposition = reposition;
    summonTimer->stop();
    resolvePosition();
}

void Toolbar::endGeometry(bool revert) {
    if (!geometryActive)
        return;
    if (revert)
        currentDock() = geometryDock;
    geometryActive = false;
    geometryPanel = QRect();
    resolvePosition();
    refreshBackdrop(true);
}

void Toolbar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint local = event->position().toPoint();
    if (!canDragAt(local)) {
        QWidget::mousePressEvent(event);
        return;
    }
    cancelHint(false, false);
    dragging = true;
    dragStartGlobal = event->globalPosition().toPoint();
    dragStartPos = pos();
    dragDock = currentDock();
    dragOffset = dragStartGlobal - dragStartPos;
    summonTimer->stop();
    setFocus(Qt::MouseFocusReason);
    grabMouse();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void Toolbar::mouseMoveEvent(QMouseEvent* event) {
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        const QPoint global = event->globalPosition().toPoint();
        const QPoint travel = global - dragStartGlobal;
        // Measured in a straight line from the press: 2 across and 2 down is about 2.83 and moves
        // nothing, 3 across does.
        if (std::hypot(double(travel.x()), double(travel.y())) >= dragThreshold) {
            currentDock().summoned = false;
            move(global - dragOffset);
        }
        event->accept();
    } else {
        QWidget::mouseMoveEvent(event);
    }
    update();
}

void Toolbar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging) {
        // endDrag must come first, because updateDragCursor does nothing while dragging is set.
        endDrag(false);
        updateDragCursor(event->position().toPoint());
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void Toolbar::endDrag(bool cancel) {
    if (!dragging)
        return;
    dragging = false;
    releaseMouse();
    setCursor(Qt::ArrowCursor);
    Dock& dock = currentDock();
    if (cancel) {
        dock = dragDock;
        move(dragStartPos);
        return;
    }
    const QPoint moved = pos() - dragStartPos;
    if (std::hypot(double(moved.x()), double(moved.y())) < dragThreshold)
        return;
    dock.dragged = true;
    dock.summoned = false;
    // Read where the panel was dropped, before resolvePosition can clamp it. With a selection at
    // 100, 200 wide, anchor 1 and a panel at 320, the offset is 20, so a selection later widened
    // to 260 puts the panel at 380.
    const QRect main = mainPanelGlobalGeometry();
    dock.anchorX = dropAnchor(main.left(), main.width(), selection.left(), selection.width());
    dock.offsetX = main.left() - selection.left() - selection.width() * dock.anchorX;
    dock.anchorY = dropAnchor(main.top(), main.height(), selection.top(), selection.height());
    dock.offsetY = main.top() - selection.top() - selection.height() * dock.anchorY;
    resolvePosition();
}

bool Toolbar::canDragAt(QPoint local) const {
    if (context == 0 || geometryActive || !isEnabled() || !panelGeometry().contains(local))
        return false;
    // Climbs from the innermost child, so a part inside a control counts as that control; labels
    // and empty space can be dragged.
    for (QWidget* widget = childAt(local); widget && widget != this;
         widget = widget->parentWidget()) {
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
            qobject_cast<QAbstractSlider*>(widget) || qobject_cast<QLineEdit*>(widget))
            return false;
    }
    return true;
}

void Toolbar::updateDragCursor(QPoint local) {
    if (dragging)
        return;
    const Qt::CursorShape shape = canDragAt(local) ? Qt::OpenHandCursor : Qt::ArrowCursor;
    if (cursor().shape() != shape)
        setCursor(shape);
}

} // namespace sorvani::ui
