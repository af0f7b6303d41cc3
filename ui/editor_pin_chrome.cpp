// The pinned image's chrome windows: decoration, action bar and resize handles; the hover and
// selection state that decides what they show, and how they are kept above the pin.

#include "ui/editor.h"
#include "ui/design.h"
#include "ui/editor_pin_chrome.h"
#include "ui/editor_pin_layout.h"
#include "ui/pin_timing.h"
#include "ui/surface.h"
#include "ui/tabular_digits.h"

#include "platform/windows_pin_display.h"
#include "platform/windows_platform.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointingDevice>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

constexpr Qt::CursorShape resizeCursors[8] = {
    Qt::SizeFDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor, Qt::SizeHorCursor,
    Qt::SizeFDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor, Qt::SizeHorCursor,
};

constexpr char newPinProperty[] = "sorvaniPinShownSequence";

const char* const roundButtonStyle =
    "QToolButton{border:1px solid #E6E6E6;border-radius:16px;background:#FBFBFA;color:#242824;"
    "padding:0;}QToolButton:hover,QToolButton:pressed{background:#ECEEEA;}"
    "QToolButton:disabled{color:#767B75;}";

// Excluded once per window, whether or not it worked: a failure only logs.
void excludeSurface(QWidget* window) {
    if (window->property("sorvaniCaptureExcluded").toBool())
        return;
    platform::excludeFromCapture(window);
    window->setProperty("sorvaniCaptureExcluded", true);
}

void setAccessibleText(QWidget* widget, const QString& text) {
    widget->setAccessibleName(text);
    widget->setToolTip(text);
}

QList<PinScreen> currentScreens() {
    QList<PinScreen> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.append({screen->geometry(), screen->availableGeometry()});
    return screens;
}

} // namespace

void markPinNewlyShown(QWidget* pin) {
    static qlonglong shown = 0;
    pin->setProperty(newPinProperty, ++shown);
}

std::vector<QWidget*> newPinsInFront(const std::vector<QWidget*>& frontToBack) {
    std::vector<QWidget*> fresh;
    std::vector<QWidget*> settled;
    for (QWidget* pin : frontToBack)
        (pin->property(newPinProperty).toLongLong() > 0 ? fresh : settled).push_back(pin);
    std::stable_sort(fresh.begin(), fresh.end(), [](QWidget* a, QWidget* b) {
        return a->property(newPinProperty).toLongLong() > b->property(newPinProperty).toLongLong();
    });
    std::vector<QWidget*> order = fresh;
    order.insert(order.end(), settled.begin(), settled.end());
    if (order == frontToBack) {
        for (QWidget* pin : fresh)
            pin->setProperty(newPinProperty, QVariant());
    }
    return order;
}

bool chromeComposited() {
    // Only X11 can lack a compositing manager; every other platform composes.
    return QGuiApplication::platformName() != QLatin1String("xcb") ||
           platform::compositingActive();
}

std::optional<QPoint> enteredAt(const QEvent* event) {
    if (const auto* enter = dynamic_cast<const QEnterEvent*>(event))
        return enter->globalPosition().toPoint();
    return std::nullopt;
}

QRegion pinBarRegion(int width) {
    QPainterPath groups;
    groups.addRoundedRect(QRectF(0, 0, width - 102, 32), 16, 16);
    groups.addRoundedRect(QRectF(width - 97, 0, 60, 32), 16, 16);
    groups.addEllipse(QRectF(width - 32, 0, 32, 32));
    return QRegion(groups.toFillPolygon().toPolygon());
}

PinOperationButton::PinOperationButton(int circleX, QWidget* parent)
    : QToolButton(parent), circleX(circleX) {}

PinOperationButton::~PinOperationButton() = default;

// ---- Creating the chrome -----------------------------------------------------------------------

void Editor::createChrome() {
    if (capture || decoration)
        return;
    decoration = new Surface(this, true, false);
    decoration->setObjectName(QStringLiteral("sorvani-pin-decoration"));
    decoration->paint = [this](QPainter& painter) { paintDecoration(painter); };
    // Without a compositor the decoration shows two flat colours inside its shape. The server
    // fills them, so no full-size buffer is kept per pin nor flushed at every expose; a
    // compositor appearing, or a server that cannot fill, hands the window back to Qt.
    if (!chromeComposited()) {
        Surface* surface = decoration;
        surface->nativePainting = true;
        surface->nativePaint = [this, surface] {
            if (fillOpaqueDecoration())
                return;
            // Left in place: this runs inside it, and nothing calls it once Qt paints.
            surface->nativePainting = false;
            surface->setAttribute(Qt::WA_PaintOnScreen, false);
            surface->update();
        };
        surface->setAttribute(Qt::WA_PaintOnScreen);
        // The first fill needs the window's depth; asked before the map, the answer is in by
        // the first expose, which then waits on nobody (the manager may be holding the server).
        surface->created = [surface] {
            if (surface->nativePainting)
                platform::prepareWindowFills(surface);
        };
    }

    actions = new Surface(this, false, true);
    actions->setObjectName(QStringLiteral("sorvani-pin-actions"));
    // A window the manager maps after the pass that stacked it lands where the manager puts
    // it, and that pass may have held without it: stack once more.
    const auto restackOnceMapped = [this](bool mapped) {
        if ((chromeStackPending || mapped) && isVisible())
            scheduleChrome();
    };
    decoration->exposed = restackOnceMapped;
    actions->exposed = restackOnceMapped;
    Surface* bar = actions;
    actions->paint = [bar](QPainter& painter) { paintPinActionsBacking(painter, bar->width()); };
    actions->focusHandler = [this](bool next) {
        QToolButton* target = pinButtons[next ? 2 : 1];
        if (QApplication::focusWidget() != target)
            return false;
        activateWindow();
        setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    };

    auto* label = new QToolButton(actions);
    label->setObjectName(QStringLiteral("sorvani-pin-scale"));
    label->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QFont labelFont(QStringLiteral("Microsoft YaHei UI"));
    labelFont.setPixelSize(12);
    labelFont.setWeight(QFont::DemiBold);
    labelFont.setHintingPreference(QFont::PreferFullHinting);
    label->setFont(tabularFont(labelFont));
    label->setFixedHeight(32);
    label->setFocusPolicy(Qt::NoFocus);
    setAccessibleText(label, QStringLiteral("恢复 100%"));
    label->setStyleSheet(QLatin1String(roundButtonStyle));

    auto* edit = new PinOperationButton(17, actions);
    auto* hide = new PinOperationButton(13, actions);
    for (PinOperationButton* button : {edit, hide}) {
        button->setFixedSize(30, 32);
        button->setFocusPolicy(Qt::TabFocus);
        button->setAttribute(Qt::WA_Hover);
        button->setIconSize(QSize(16, 16));
        button->setAutoRaise(true);
    }
    edit->setIcon(icon(QStringLiteral("pin-edit"), QColor("#242824"), false));
    setAccessibleText(edit, QStringLiteral("编辑"));
    edit->setProperty("pinEditing", false);
    hide->setIcon(icon(QStringLiteral("pin-hide"), QColor("#242824"), false));
    setAccessibleText(hide, QStringLiteral("隐藏贴图"));

    auto* close = new QToolButton(actions);
    close->setFixedSize(32, 32);
    close->setFocusPolicy(Qt::NoFocus);
    close->setIconSize(QSize(16, 16));
    close->setIcon(icon(QStringLiteral("pin-close"), QColor("#242824"), false));
    setAccessibleText(close, QStringLiteral("关闭并丢弃"));
    close->setStyleSheet(QLatin1String(roundButtonStyle));

    pinButtons = {label, edit, hide, close};
    for (int index = 0; index < 4; ++index)
        connect(pinButtons[index], &QToolButton::clicked, this,
                [this, index] { pinButtonClicked(index); });

    for (int index = 0; index < 8; ++index) {
        auto* handle = new Surface(this, false, false);
        const QColor fill = index % 2 == 0 ? QColor(255, 255, 0, 3) : QColor(0, 0, 0, 1);
        Surface* window = handle;
        handle->paint = [window, fill](QPainter& painter) {
            painter.fillRect(window->rect(), fill);
        };
        handle->setProperty("sorvaniResizeHandle", index);
        handle->setCursor(resizeCursors[index]);
        handle->exposed = restackOnceMapped;
        resizeHandles[static_cast<std::size_t>(index)] = handle;
    }
}

// ---- Bringing the chrome in line with the pin --------------------------------------------------

namespace {

// The pins waiting for a full chrome pass, served one a turn so several pins' passes never
// add up to one long stall.
std::vector<QPointer<Editor>> chromeQueue;
bool chromeQueuePosted = false;

void postChromeQueue(void (*serve)()) {
    if (chromeQueuePosted || chromeQueue.empty())
        return;
    chromeQueuePosted = true;
    // Posted: Qt delivers events posted while posted events are sent only in the next turn.
    QMetaObject::invokeMethod(qApp, serve, Qt::QueuedConnection);
}

} // namespace

void Editor::serveChromeQueue() {
    chromeQueuePosted = false;
    while (!chromeQueue.empty()) {
        const QPointer<Editor> next = chromeQueue.front();
        chromeQueue.erase(chromeQueue.begin());
        if (!next || !next->chromeScheduled)
            continue;
        const bool previousRaising = next->raisingDisplay;
        next->raisingDisplay = previousRaising || next->chromeScheduledRaising;
        next->updateChrome(false);
        if (next)
            next->raisingDisplay = previousRaising;
        break;
    }
    postChromeQueue(&Editor::serveChromeQueue);
}

bool Editor::pinBarWanted() const {
    return editing || isActiveWindow() || (actions && actions->isActiveWindow()) || pinHovered ||
           gesture == GestureKind::PinResize || wheelScaling;
}

void Editor::scheduleChrome(bool raising) {
    if (capture)
        return;
    chromeScheduledRaising = chromeScheduledRaising || raising;
    if (chromeScheduled)
        return;
    chromeScheduled = true;
    chromeQueue.emplace_back(this);
    postChromeQueue(&Editor::serveChromeQueue);
}

void Editor::updateChrome(bool interactive) {
    if (capture)
        return;
    if (!interactive) {
        chromeScheduled = false;
        chromeScheduledRaising = false;
    }
    CachedPinTiming whole(this, "sorvaniPinDisplayEditorChromeNs",
                          "sorvaniPinDisplayEditorChromeCalls");
    if (!isVisible() || frozen || closing) {
        const bool keepFrame = isVisible() && frozen && !closing;
        if (decoration) {
            if (keepFrame)
                decoration->repaint();
            else
                decoration->hide();
        }
        if (actions)
            actions->hide();
        for (const QPointer<Surface>& handle : resizeHandles) {
            if (handle)
                handle->hide();
        }
        if (pinDisplay) {
            pinDisplay->syncGeometry();
            if (keepFrame)
                pinDisplay->request(true);
            else
                pinDisplay->suspend();
        }
        return;
    }
    createChrome();
    const QRect pin = geometry();
    const bool composited = chromeComposited();
    const bool barVisible = pinBarWanted();

    QToolButton* label = pinButtons[0];
    const QString scaleText = QString::number(std::lround(displayScale() * 100.0)) + u'%';
    if (label->text() != scaleText) {
        label->setText(scaleText);
        label->setAccessibleDescription(QStringLiteral("当前比例 ") + scaleText);
    }
    const int labelWidth =
        std::max(42, static_cast<int>(std::ceil(tabularAdvance(label->font(), scaleText))) + 22);
    bool barResized = false;
    if (actions->size() != QSize(labelWidth + 102, 32)) {
        label->setFixedWidth(labelWidth);
        label->move(0, 0);
        pinButtons[1]->move(labelWidth + 5, 0);
        pinButtons[2]->move(labelWidth + 35, 0);
        pinButtons[3]->move(labelWidth + 70, 0);
        actions->setFixedSize(labelWidth + 102, 32);
        barResized = true;
    }
    // Without a compositor the nearly transparent handle fills would show as dark squares; the
    // halves of the handles inside the pin still resize it through the editor itself.
    const bool handlesVisible = !editing && !busy && textInput.isNull() && composited;
    const double ratio = devicePixelRatioF();

    bool quick = interactive && chromeGeometry.isValid() && chromeDevicePixelRatio == ratio &&
                 decoration->isVisible() && actions->isVisible() == barVisible;
    for (const QPointer<Surface>& handle : resizeHandles)
        quick = quick && handle && handle->isVisible() == handlesVisible;

    // The pins whose order the pass gives back; it is read when the request is planned.
    std::vector<QWidget*> pins;
    if (!quick && !chromeShowing) {
        CachedPinTiming timing(this, "sorvaniPinDisplayEditorChromeSnapshotNs",
                               "sorvaniPinDisplayEditorChromeSnapshotCalls");
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->property("sorvaniPinContentWindow").toBool() && widget->isVisible() &&
                !widget->isMinimized())
                pins.push_back(widget);
        }
    }

    const QRect bar = placePinBar(pin, actions->size(), pinBarArea(pin.center(), currentScreens()));
    QRect decorationRect = pin.adjusted(-64, -64, 64, 64);
    if (barVisible)
        decorationRect = decorationRect.united(bar.adjusted(-64, -64, 64, 64));
    // Qt gives a resized window a new, untouched buffer, and faulting in one of a large pin's
    // size costs more than a frame. So while a zoom is painted by Qt the decoration only grows,
    // with room to spare, and repaints just where the frame was and is; the zoom's end fits it.
    // A full pass during the zoom (an expose's, an activation's) keeps the room as well.
    const bool roomy = !nativePainting && decoration->isVisible() &&
                       (wheelScaling || gesture == GestureKind::PinResize);
    const QRect placed =
        roomy ? roomyDecoration(decoration->geometry(), decorationRect) : decorationRect;
    const bool kept = roomy && placed == decoration->geometry();
    const QRect barWas = actions->isVisible() ? actions->geometry() : QRect();
    const bool decorationChanged =
        barResized || decoration->size() != placed.size() || !chromeGeometry.isValid() ||
        chromeGeometry.topLeft() - decoration->pos() != pin.topLeft() - placed.topLeft() ||
        actions->pos() - decoration->pos() != bar.topLeft() - placed.topLeft();
    {
        CachedPinTiming timing(this, "sorvaniPinDisplayEditorChromeGeometryNs",
                               "sorvaniPinDisplayEditorChromeGeometryCalls");
        actions->move(bar.topLeft());
        decoration->setGeometry(placed);
    }
    updateOpaqueShapes(composited);

    if (!quick) {
        actions->setVisible(barVisible);
        if (barVisible)
            excludeSurface(actions);
        decoration->show();
        auto* edit = static_cast<PinOperationButton*>(pinButtons[1].data());
        if (edit->property("pinEditing").toBool() != editing) {
            edit->setIcon(icon(QLatin1String(editing ? "pin-done" : "pin-edit"),
                               QColor(editing ? "#49571E" : "#242824"), false));
            setAccessibleText(edit, editing ? QStringLiteral("完成编辑") : QStringLiteral("编辑"));
            edit->active = editing;
            edit->setProperty("pinEditing", editing);
            edit->repaint();
        }
        for (const QPointer<QToolButton>& button : pinButtons) {
            if (button->isEnabled() == busy)
                button->setEnabled(!busy);
        }
        if (decorationChanged)
            decoration->update();
        CachedPinTiming timing(this, "sorvaniPinDisplayEditorChromeHandlesNs",
                               "sorvaniPinDisplayEditorChromeHandlesCalls");
        placeResizeHandles(pin);
        for (const QPointer<Surface>& handle : resizeHandles) {
            handle->setVisible(handlesVisible);
            if (handlesVisible)
                excludeSurface(handle);
        }
    } else {
        if (decorationChanged && kept)
            decoration->update(pinFrameRepaint(chromeGeometry, barWas, pin,
                                               barVisible ? bar : QRect())
                                   .translated(-placed.topLeft()));
        else if (decorationChanged)
            decoration->update();
        // While the pointer steers the pin (a wheel zoom, a drag, a resize) the handles keep
        // their places: the one being dragged stays under the pointer, the others are all but
        // invisible, and every window moved or resized costs round trips to a server that is
        // busy composing the pin. The pass at the gesture's end places them.
        const bool steering =
            geometryActive && (wheelScaling || gesture == GestureKind::PinMove ||
                               gesture == GestureKind::PinResize);
        if (!steering) {
            CachedPinTiming timing(this, "sorvaniPinDisplayEditorChromeHandlesNs",
                                   "sorvaniPinDisplayEditorChromeHandlesCalls");
            placeResizeHandles(pin);
        }
    }
    chromeGeometry = pin;
    chromeDevicePixelRatio = ratio;

    ensurePinDisplay();
    const bool displayActive = pinDisplay && pinDisplay->active();
    if (displayActive) {
        pinDisplay->syncGeometry();
        pinDisplay->request(!pinDisplay->cached());
    }
    if (!quick && !chromeShowing) {
        CachedPinTiming timing(this, "sorvaniPinDisplayEditorChromeOrderNs",
                               "sorvaniPinDisplayEditorChromeOrderCalls");
        // Showing and moving windows may have changed the pins' order: give it back. This runs
        // on pointer entry and activation, so it waits neither for the window manager nor on a
        // reading of the order.
        if (!pins.empty())
            platform::requestWindowsArranged(pins, newPinsInFront);
        QString stackError; // set only where the platform cannot stack at all
        const QPointer<Editor> self = this;
        chromeStackPending =
            !platform::requestControlsAboveOwner(
                this, chromeBottomToTop(nullptr),
                [self](bool held) {
                    if (!self)
                        return;
                    self->chromeStackPending = !held;
                    // Asked again at the chrome's next expose, and a few times meanwhile: a
                    // busy manager may carry the order out only after the request's time.
                    if (held) {
                        self->chromeStackRetries = 0;
                    } else if (self->chromeStackRetries < 5) {
                        ++self->chromeStackRetries;
                        QTimer::singleShot(250, self, [self] {
                            if (self && self->chromeStackPending && self->isVisible())
                                self->scheduleChrome();
                        });
                    }
                },
                &stackError) &&
            stackError.isEmpty();
        if (pinDisplay && pinDisplay->active())
            pinDisplay->restack();
        if (onChromeRestacked)
            onChromeRestacked(this);
    }
}

// Without a compositor only the opaque frame ring, the brackets and the bar's buttons are
// shown; the rest of those windows would be black.
void Editor::updateOpaqueShapes(bool composited) {
    if (composited) {
        if (!decoration->mask().isEmpty())
            decoration->clearMask();
        if (!actions->mask().isEmpty())
            actions->clearMask();
        return;
    }
    const QRegion frame =
        opaquePinFrameRegion(QRect(pos() - decoration->pos(), size()), pinCornerMask());
    if (decoration->mask() != frame)
        decoration->setMask(frame);
    const QRegion barShape = pinBarRegion(actions->width());
    if (actions->mask() != barShape)
        actions->setMask(barShape);
}

void Editor::placeResizeHandles(const QRect& pin) {
    for (int index = 0; index < 8; ++index) {
        const QRect place = pinHandleRect(pin, index);
        Surface* handle = resizeHandles[static_cast<std::size_t>(index)];
        if (handle->geometry() != place)
            handle->setGeometry(place);
    }
}

void Editor::restackChrome() { updateChrome(false); }

bool Editor::stackToolbar(QWidget* toolbar) {
    bool stacked = platform::stackControlsAboveOwner(this, chromeBottomToTop(toolbar));
    if (pinDisplay && pinDisplay->active())
        stacked = pinDisplay->restack() && stacked;
    return stacked;
}

std::vector<QWidget*> Editor::chromeBottomToTop(QWidget* extra) const {
    std::vector<QWidget*> windows;
    const auto add = [&windows](QWidget* window) {
        if (window && window->isVisible())
            windows.push_back(window);
    };
    if (!capture) {
        add(decoration);
        for (const QPointer<Surface>& handle : resizeHandles)
            add(handle);
        add(actions);
    }
    add(extra);
    add(textFrame);
    return windows;
}

// ---- The action buttons ------------------------------------------------------------------------

void Editor::pinButtonClicked(int index) {
    if (busy || frozen || gesture != GestureKind::None)
        return;
    if (index == 3) {
        close();
        return;
    }
    if (prepareForActivation && !prepareForActivation(this))
        return;
    switch (index) {
    case 0:
        resetDisplayScale();
        break;
    case 1:
        setEditing(!editing);
        if (editing) {
            raise();
            activateWindow();
            setFocus(Qt::OtherFocusReason);
        }
        break;
    default:
        hidePin(QStringLiteral("toolbar"));
        break;
    }
}

void Editor::hidePin(const QString& trigger) {
    if (!commitText())
        return;
    hide();
    if (onOperation)
        onOperation(QStringLiteral("hide"), trigger, QStringLiteral("success"));
}

bool Editor::focusNextPrevChild(bool next) {
    if (!capture && !busy && !frozen && gesture == GestureKind::None && textInput.isNull() &&
        hasFocus() && actions && actions->isVisible()) {
        actions->activateWindow();
        pinButtons[next ? 1 : 2]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

// ---- Resize handles ----------------------------------------------------------------------------

int Editor::pinHandleAt(QPointF p) const {
    if (editing)
        return -1;
    return pinHandleAtPoint(p, size());
}

bool Editor::pinEventFilter(QObject* watched, QEvent* e) {
    if (capture || !watched->isWidgetType())
        return false;
    const QEvent::Type type = e->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseMove && type != QEvent::Enter && type != QEvent::Leave &&
        type != QEvent::UngrabMouse)
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    const bool handle =
        widget->parentWidget() == this && widget->property("sorvaniResizeHandle").isValid();
    if (!handle) {
        if (type == QEvent::MouseButtonPress && pinSelected &&
            static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
            widget->window() != this && widget->window() != actions.data()) {
            updatePinHover(false);
            clearPinSelection();
        }
        if (actions && widget->window() == actions.data() && !frozen) {
            if (type == QEvent::Enter)
                syncPinHover(enteredAt(e));
            else if (type == QEvent::Leave)
                updatePinHoverAfterLeave();
        }
        return false;
    }
    if (!frozen) {
        if (type == QEvent::Enter)
            syncPinHover(enteredAt(e));
        else if (type == QEvent::Leave)
            updatePinHoverAfterLeave();
    }
    if (type == QEvent::UngrabMouse) {
        cancelGesture();
        return false;
    }
    if (type == QEvent::Enter || type == QEvent::Leave)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(e);
    if (type == QEvent::MouseButtonPress) {
        if (prepareForActivation && !prepareForActivation(this))
            return true;
        if (mouse->button() == Qt::LeftButton)
            widget->grabMouse();
    }
    // The handle's presses reach the editor in its own coordinates, so one hit test serves both.
    const QPointF global = mouse->globalPosition();
    QMouseEvent forwarded(type, global - QPointF(pos()), global, mouse->button(), mouse->buttons(),
                          mouse->modifiers(), QPointingDevice::primaryPointingDevice());
    QPointer<QWidget> guard(widget);
    QCoreApplication::sendEvent(this, &forwarded);
    if (type == QEvent::MouseButtonRelease && guard && QWidget::mouseGrabber() == guard)
        guard->releaseMouse();
    return true;
}

void Editor::releasePinHandleGrab() {
    QWidget* grabber = QWidget::mouseGrabber();
    if (grabber && grabber->parentWidget() == this &&
        grabber->property("sorvaniResizeHandle").isValid())
        grabber->releaseMouse();
}

// ---- Hover and selection -----------------------------------------------------------------------

bool Editor::pinUnderCursor(std::optional<QPoint> at) const {
    const QPoint cursor = at ? *at : QCursor::pos();
    if (geometry().adjusted(-12, -12, 12, 12).contains(cursor))
        return true;
    return actions && actions->isVisible() && actions->geometry().contains(cursor);
}

void Editor::updatePinHover(bool hovered) {
    if (pinHovered == hovered)
        return;
    pinHovered = hovered;
    if (!editing && !isActiveWindow())
        updateChrome(false);
    else
        updatePinDecoration();
}

void Editor::syncPinHover(std::optional<QPoint> at) {
    if (capture || !isVisible() || frozen)
        return;
    const bool hovered = pinUnderCursor(at);
    if (hovered == pinHovered)
        return;
    pinHovered = hovered;
    if (editing || isActiveWindow())
        updatePinDecoration();
    else
        scheduleChrome();
}

void Editor::updatePinHoverAfterLeave() {
    QTimer::singleShot(0, this, [this] { syncPinHover(); });
}

void Editor::updatePinDecoration() {
    if (pinDisplay && pinDisplay->active()) {
        pinDisplay->request(false);
        return;
    }
    if (!decoration)
        return;
    // The brackets may have come or gone: the opaque shape follows them.
    if (actions)
        updateOpaqueShapes(chromeComposited());
    decoration->update();
}

void Editor::clearPinSelection() {
    if (!pinSelected)
        return;
    pinSelected = false;
    updatePinDecoration();
}

unsigned Editor::pinCornerMask() const {
    if (frozen || editing || busy)
        return 0;
    if (gesture == GestureKind::PinResize)
        return gestureHandle >= 0 && gestureHandle % 2 == 0 ? 1u << (gestureHandle / 2) : 0u;
    if (gesture == GestureKind::PinMove || pinHovered || pinSelected)
        return 15;
    return 0;
}

} // namespace sorvani::ui
