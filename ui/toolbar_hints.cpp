/*
 * Shows one small hint window for two purposes: the tooltip of the control under the pointer or
 * focus, and a one-time tip about moving the toolbar. trackHint picks a control and starts a
 * delay, showHint checks the state again and places the window, and cancelHint takes it down. Both
 * purposes share the window, so firstMoveHintVisible records which of them it is showing, and the
 * tooltip code must not hide the tip by accident.
 */
#include "ui/toolbar.h"

#include "ui/discovery_hint.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace sorvani::ui {

namespace {

// The hint of a control waits until the pointer or the keyboard focus rests on it.
constexpr int hintDelayMs = 700;

const QString firstMoveHintText = QStringLiteral("右键可将工具栏移到鼠标旁");

// When the range is empty the low end wins: clampInto(50, 8, 3) gives 8. A hint too large for its
// screen thus keeps its left or top edge visible.
int clampInto(int value, int low, int high) {
    return std::min(std::max(value, low), std::max(high, low));
}

} // namespace

void Toolbar::HintDeleter::operator()(DiscoveryHint* window) const {
    delete window;
}

bool Toolbar::hintVisible() const {
    return hint && hint->isVisible();
}

QSize Toolbar::prepareHint(const QString& text) {
    if (!hint)
        hint.reset(new DiscoveryHint);
    return hint->prepare(text);
}

void Toolbar::displayHint(QPoint global) {
    if (hint)
        hint->showAt(global);
}

void Toolbar::forgetHintTarget() {
    // Without this, the destruction of an earlier target would cancel the hint of the current one.
    disconnect(hintConnection);
    hintConnection = {};
    hintTarget = nullptr;
    hintByKeyboard = false;
    hintShown = false;
}

void Toolbar::trackHint(QWidget* control, bool byKeyboard) {
    // Repeated calls for the same control must not restart the delay. After a cancel that kept the
    // target, they also do not bring the hint back.
    if (control == hintTarget.data() && byKeyboard == hintByKeyboard)
        return;
    hintTimer->stop();
    if (hint && !firstMoveHintVisible)
        hint->hide();
    forgetHintTarget();
    if (!control || !isVisible() || !isEnabled() || dragging || geometryActive ||
        !control->isEnabled() || !control->isVisibleTo(this))
        return;
    hintTarget = control;
    hintByKeyboard = byKeyboard;
    hintConnection =
        connect(control, &QObject::destroyed, this, [this] { cancelHint(true, false); });
    hintTimer->start(hintDelayMs);
}

void Toolbar::showHint() {
    QWidget* target = hintTarget.data();
    // The state may have changed during the delay, so the conditions of trackHint are tested
    // again.
    if (!target || hintShown || !isVisible() || !isEnabled() || dragging || geometryActive ||
        !target->isEnabled() || !target->isVisibleTo(this))
        return;
    if (hintByKeyboard) {
        if (!target->hasFocus())
            return;
    } else {
        const QRect area(target->mapTo(this, QPoint(0, 0)), target->size());
        if (!area.adjusted(-1, -1, 1, 1).contains(mapFromGlobal(QCursor::pos())))
            return;
    }
    const QSize size = prepareHint(target->toolTip());
    const QRect panel = panelGlobalGeometry();
    const QScreen* screen = QGuiApplication::screenAt(panel.center());
    const QRect area = screen ? screen->availableGeometry() : bounds;

    const int centre = target->mapToGlobal(QPoint(target->width() / 2, 0)).x();
    const int x =
        clampInto(centre - size.width() / 2, area.left() + 8, area.right() - size.width() - 7);
    // QRect::bottom() is the last row inside the panel, so + 9 leaves 8 free rows: a bottom of 100
    // puts the hint at 109. The other side leaves 8 rows as well.
    const int below = panel.bottom() + 9;
    const int above = panel.top() - size.height() - 8;
    int y = propertiesAbove ? above : below;
    if (y + size.height() >= area.bottom() - 6)
        y = above;
    // If neither side has room the hint ends up below, and the clamp then pulls it into the
    // screen, even over the panel.
    if (y <= area.top() + 7)
        y = below;
    y = clampInto(y, area.top() + 8, area.bottom() - size.height() - 7);

    firstMoveHintVisible = false;
    hint->showAt(QPoint(x, y));
    hintShown = true;
}

// Stops a waiting or visible hint. With keepFirstMoveHint, a tip that is showing or still waiting
// on its timer is left alone; otherwise a waiting tip is marked done for the dock and will not
// appear later.
void Toolbar::cancelHint(bool forget, bool keepFirstMoveHint) {
    hintTimer->stop();
    if (!(keepFirstMoveHint && firstMoveHintVisible)) {
        if (!keepFirstMoveHint && firstMoveHintTimer->isActive()) {
            firstMoveHintTimer->stop();
            if (context != 0)
                currentDock().firstMoveHintDone = true;
        }
        if (hint)
            hint->hide();
        firstMoveHintVisible = false;
    }
    // Blocks showHint for the current target until it is forgotten, which resets the flag.
    hintShown = true;
    if (forget)
        forgetHintTarget();
}

void Toolbar::showFirstMoveHint() {
    if (context == 0 || !isVisible() || !isEnabled() || !selection.isValid() || !bounds.isValid())
        return;
    Dock& dock = currentDock();
    // A tip that is already visible passes, so a further call can move it along with the panel.
    if (dock.firstMoveHintDone && !firstMoveHintVisible)
        return;
    // Marked before the tool test, so with a tool selected the tip is used up without being shown.
    dock.firstMoveHintDone = true;
    if (tool != Tool::None)
        return;
    const QSize size = prepareHint(firstMoveHintText);
    // A screen narrower than the inset still leaves a one-pixel area, which no hint fits.
    const QRect area(bounds.left() + 8, bounds.top() + 8, std::max(1, bounds.width() - 16),
                     std::max(1, bounds.height() - 16));
    if (area.width() >= size.width() && area.height() >= size.height()) {
        const QRect main = mainPanelGlobalGeometry();
        const int x = std::min(std::max(area.left(), main.left()), area.right() - size.width() + 1);
        // Leaves 7 free rows under the main panel, or the same above it if the tip would pass the
        // bottom of the area.
        int y = main.bottom() + 8;
        if (y + size.height() - 1 > area.bottom())
            y = main.top() - size.height() - 7;
        if (area.contains(QRect(QPoint(x, y), size))) {
            if (firstMoveHintVisible) {
                hint->move(x, y);
            } else {
                firstMoveHintVisible = true;
                displayHint(QPoint(x, y));
            }
            return;
        }
    }
    if (firstMoveHintVisible)
        cancelHint(false, false);
}

} // namespace sorvani::ui
