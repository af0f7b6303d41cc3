// The editor window as a whole: construction, the window-level events, closing, the owner's
// queries and the one path by which a document changes.

#include "ui/editor.h"
#include "ui/editor_handles.h"
#include "ui/editor_pin_chrome.h"
#include "ui/surface.h"

#include "platform/windows_pin_display.h"
#include "platform/windows_platform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <limits>

namespace sorvani::ui {


std::array<Style, 10> Session::defaultPresets() {
    std::array<Style, 10> presets;
    for (int index = 0; index < 10; ++index)
        presets[static_cast<std::size_t>(index)] = defaultStyle(static_cast<Tool>(index));
    return presets;
}

Editor::Editor(std::shared_ptr<Session> shown, bool captureRole, QThreadPool* pool, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      session(std::move(shown)),
      capture(captureRole),
      editing(captureRole),
      previewPool(pool) {
    if (!session || !session->document)
        throw std::invalid_argument("An editor needs a session with a document.");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setMinimumSize(capture ? QSize(48, 32) : QSize(1, 1));
    setProperty("sorvaniPinContentWindow", !capture);
    if (!capture) {
        setAttribute(Qt::WA_TranslucentBackground);
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state != Qt::ApplicationActive && pinSelected) {
                        pinSelected = false;
                        updatePinDecoration();
                    }
                });
    }
    style = preset(tool);
    setCursor(capture ? Qt::CrossCursor : Qt::ArrowCursor);
    wheelTimer = new QTimer(this);
    wheelTimer->setSingleShot(true);
    wheelTimer->setInterval(140);
    connect(wheelTimer, &QTimer::timeout, this, [this] { finishWheelScaling(); });
    connect(&previewWatcher, &QFutureWatcher<QImage>::finished, this,
            [this] { previewFinished(); });
    connect(&scaleWatcher, &QFutureWatcher<QImage>::finished, this,
            [this] { scaledImageReady(); });
    if (capture)
        placeOnScreen();
}

Editor::~Editor() {
    pinDisplay.reset();
    wheelTimer->disconnect(this);
    previewWatcher.disconnect(this);
    scaleWatcher.disconnect(this);
    // Retired text frames still report their destruction to the editor.
    for (QObject* child : children())
        child->disconnect(this);
    QObject::disconnect(textConnection);
    if (!capture)
        qApp->removeEventFilter(this);
}

// A capture covers the screen it froze, above panels and docks, at the screen's own size.
void Editor::placeOnScreen() {
    const QRect area = session->screenGeometry;
    if (area.isEmpty())
        return;
    QScreen* target = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == session->screenName && screen->geometry() == area) {
            target = screen;
            break;
        }
        if (!target && screen->geometry() == area)
            target = screen;
    }
    if (target)
        setScreen(target);
    setGeometry(area);
    setWindowState(windowState() | Qt::WindowFullScreen);
}

// ---- Queries -----------------------------------------------------------------------------------

const Content& Editor::currentContent() const { return session->document->current; }

bool Editor::hasSelection() const {
    const Rect& selection = currentContent().selection;
    return selection.width >= 1.0 && selection.height >= 1.0;
}

bool Editor::numberSelected() const {
    const Annotation* mark = selectedMark();
    return mark && mark->type == Tool::NumberedMarker;
}

int Editor::displayNumber() const {
    const Annotation* mark = selectedMark();
    if (mark && mark->type == Tool::NumberedMarker)
        return mark->number;
    return currentContent().nextNumber;
}

bool Editor::isGesturing() const { return gesture != GestureKind::None; }

QRect Editor::globalSelection() const {
    if (!capture)
        return QRect(mapToGlobal(QPoint(0, 0)), size());
    const Rect& selection = liveContent ? liveContent->selection : currentContent().selection;
    const QRect local = widgetRect(selection).toAlignedRect();
    return QRect(mapToGlobal(local.topLeft()), local.size());
}

double Editor::displayScale() const {
    if (capture) {
        const int sourceWidth = session->source.width();
        return sourceWidth > 0 ? session->devicePixelRatio * width() / sourceWidth : 0.0;
    }
    const double selectionWidth = currentContent().selection.width;
    return selectionWidth > 0.0 ? width() / selectionWidth : 0.0;
}

Style Editor::preset(Tool chosen) const {
    int slot = static_cast<int>(chosen);
    if (chosen == Tool::Ellipse || chosen == Tool::Line)
        slot = static_cast<int>(Tool::Rectangle);
    if (slot < 0 || slot > 9)
        slot = 0;
    return session->presets[static_cast<std::size_t>(slot)];
}

void Editor::storePreset(Tool chosen, const Style& value) {
    int slot = static_cast<int>(chosen);
    if (chosen == Tool::Ellipse || chosen == Tool::Line)
        slot = static_cast<int>(Tool::Rectangle);
    if (slot >= 0 && slot <= 9)
        session->presets[static_cast<std::size_t>(slot)] = value;
}

void Editor::notify() {
    if (onChanged)
        onChanged(this);
}

// ---- Edit requests -----------------------------------------------------------------------------

EditResult Editor::edit(const EditRequest& request) {
    EditResult result;
    if (applyEdit) {
        result = applyEdit(request);
    } else {
        const auto admit = [this](std::size_t bytes) {
            return admitBytes(reserveAvailable, bytes);
        };
        // The history keeps about three times what the content grows by.
        const auto account = [this](std::size_t oldBytes, std::size_t newBytes) {
            const std::uint64_t growth =
                newBytes > oldBytes ? multiplyResourceBytes(newBytes - oldBytes, 3) : 0;
            return admitBytes(reserveAvailable, growth);
        };
        result = applyDocumentEdit(*session->document, request, admit, account);
    }
    if (result == EditResult::Refused && onMessage)
        onMessage(editResourcesShort());
    return result;
}

// ---- Window events -----------------------------------------------------------------------------

bool Editor::event(QEvent* e) {
    const QEvent::Type type = e->type();
    if (type == QEvent::DeferredDelete)
        return QWidget::event(e);
    std::optional<QElapsedTimer> updateTimer;
    if (type == QEvent::UpdateRequest && property("sorvaniReviewRenderTiming").toBool()) {
        updateTimer.emplace();
        updateTimer->start();
    }
    if (wheelScaling) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::FocusOut:
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::WindowDeactivate:
        case QEvent::ContextMenu:
            finishWheelScaling();
            break;
        default:
            break;
        }
    }
    if (type == QEvent::WindowDeactivate || type == QEvent::UngrabMouse)
        cancelGesture();

    const bool ownRestack =
        raisingDisplay || property("sorvaniPinDisplayStackMutation").toBool();
    const bool previousRaising = raisingDisplay;
    bool raised = false;
    if (pinDisplay && pinDisplay->active() && pinDisplay->cached() && !ownRestack &&
        (type == QEvent::WindowActivate || type == QEvent::ZOrderChange)) {
        raisingDisplay = true;
        pinDisplay->raiseWithOwner();
        raised = true;
    }
    const bool result = QWidget::event(e);
    if (!capture && type == QEvent::Enter)
        syncPinHover(enteredAt(e));
    if (!ownRestack &&
        (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate || raised)) {
        // The bar that activation brings shows with it; the stacking waits for the turn's
        // other events.
        if (!capture && type == QEvent::WindowActivate && actions && isVisible() &&
            actions->isVisible() != pinBarWanted()) {
            chromeShowing = true;
            updateChrome(false);
            chromeShowing = false;
        }
        scheduleChrome(raised);
    }
    raisingDisplay = previousRaising;
    if (updateTimer) {
        const long long spent = property("sorvaniReviewUpdateNs").toLongLong();
        setProperty("sorvaniReviewUpdateNs", spent + updateTimer->nsecsElapsed());
    }
    return result;
}

bool Editor::eventFilter(QObject* watched, QEvent* e) {
    return pinEventFilter(watched, e) || QWidget::eventFilter(watched, e);
}

void Editor::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!capture && !e->spontaneous())
        markPinNewlyShown(this);
    lastPointer = mapFromGlobal(QCursor::pos());
    pointerInside = rect().contains(lastPointer.toPoint());
    if (capture && !hasSelection() && pointerInside)
        updatePreselection();
    updatePointer(lastPointer);
    // The chrome is mapped with the pin, so the pin's own show is the last to take the focus on
    // platforms that focus every shown window; the stacking's round trips wait for the turn
    // after.
    chromeShowing = !capture;
    updateChrome(false);
    chromeShowing = false;
    scheduleChrome();
    showTextFrame(true);
    if (capture) {
        // Some window managers do not focus new windows; the keys must work at once.
        raise();
        activateWindow();
        setFocus(Qt::ActiveWindowFocusReason);
    }
}

bool Editor::prepareWindows() {
    if (capture)
        return false;
    if (!internalWinId()) {
        prepareScaledImage();
        createChrome();
        winId();
        return true;
    }
    std::vector<QWidget*> windows{decoration, actions};
    // Without a compositor the handles are never shown; they are made if one comes.
    if (chromeComposited())
        windows.insert(windows.end(), resizeHandles.begin(), resizeHandles.end());
    for (QWidget* window : windows) {
        if (window && !window->internalWinId()) {
            window->winId();
            return true;
        }
    }
    // The scaling runs beside the window building; a slow pool only delays the show a little.
    return scalingBytes != 0 && !scaleDeadline.hasExpired();
}

// A pin's pixels do not show the focus: the base class's repaint of the whole image on every
// focus change would only wait on the display server.
void Editor::focusInEvent(QFocusEvent* e) {
    if (capture)
        QWidget::focusInEvent(e);
}

void Editor::focusOutEvent(QFocusEvent* e) {
    cancelGesture();
    if (capture)
        QWidget::focusOutEvent(e);
}

void Editor::leaveEvent(QEvent* e) {
    // A pin shows the pointer only through a hovered mark; its whole image is not repainted.
    const bool shown = capture || hoverId || hoverHandle != -1;
    pointerInside = false;
    hoverId.reset();
    hoverHandle = -1;
    if (!capture)
        updatePinHoverAfterLeave();
    if (shown)
        update();
    QWidget::leaveEvent(e);
}

void Editor::closeEvent(QCloseEvent* e) {
    if (closeApproved) {
        closeApproved = false;
        if (onClosed)
            onClosed(this);
        e->accept();
        return;
    }
    if (capture && isVisible()) {
        bool owned = false;
        // Where the desktop names no foreground window, Qt's activation is all there is.
        if (platform::foregroundWindow() == 0 || platform::isOwnForeground()) {
            for (QWidget* w = QApplication::activeWindow(); w && !owned; w = w->parentWidget())
                owned = w == this;
            for (QWidget* w = QApplication::focusWidget(); w && !owned; w = w->parentWidget())
                owned = w == this;
        }
        setProperty("sorvaniOwnedForegroundAtClose", owned);
    }
    if (busy || frozen) {
        e->ignore();
        return;
    }
    if (capture) {
        // Everything that can still fail runs before the owner is asked, so an owner that
        // agreed never keeps a capture that then stays open.
        if (!commitText() || !finishStylePreview()) {
            e->ignore();
            return;
        }
        if (canClose && !canClose(this)) {
            e->ignore();
            return;
        }
    } else {
        if (canClose && !canClose(this)) {
            e->ignore();
            return;
        }
        stylePreview = false;
        liveContent.reset();
        reloadStyleFromSelection();
        cancelText(false);
        cancelGesture();
    }
    if (!previewRunning) {
        hide();
        if (onClosed)
            onClosed(this);
        e->accept();
        return;
    }
    closing = true;
    previewPending = false;
    hide();
    notify();
    e->ignore();
}

} // namespace sorvani::ui
