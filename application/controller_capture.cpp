// The capture road: from the trigger to the capture editor over the frozen screen, with the
// preparation that freezes the pins and the release that puts the desktop back.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/utility_windows.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace sorvani::application {

namespace {

// Freezes the pins, waits until the visible ones have a frame ready, reads the chosen screen and
// opens a capture editor on the image. capture() checks the budget and starts a timer, and
// capturePoll() does the rest on its ticks. preparationRequest_ ties the two together: a tick
// whose number no longer matches stops silently. beginCapturePreparation() saves window order,
// focus and active editor, and releaseCapturePreparation() must follow to put them back. A display
// change only sets captureInvalid_ at first; endInvalidCapture() then closes, cancels or releases,
// depending on how far the capture has come.
constexpr int firstPollMs = 80;
constexpr int framePollMs = 8;
// Measured from the start of capture(), but tested only on a tick that finds a pin not ready.
constexpr qint64 frameGiveUpMs = 1500;

// The offscreen platform has no desktop foreground to ask about, so it counts as ours.
bool ownForeground() {
    return QGuiApplication::platformName() == QLatin1String("offscreen") ||
           platform::isOwnForeground();
}

// Leaves out captures and hidden or closing editors. The result runs from front to back.
std::vector<QWidget*> visiblePins(const std::vector<QPointer<ui::Editor>>& editors) {
    std::vector<QWidget*> pins;
    for (const QPointer<ui::Editor>& editor : editors) {
        if (editor && !editor->capture && !editor->closing && editor->isVisible())
            pins.push_back(editor.data());
    }
    return platform::windowsFrontToBack(pins);
}

bool sameRatio(double a, double b) {
    return std::isfinite(a) && std::isfinite(b) && std::abs(a - b) < 0.001;
}

} // namespace

// Returns as soon as the timer runs. A refusal up to the admit() check comes before the freeze, so
// there is nothing to release on those paths.
void Controller::capture(const QString& trigger) {
    if (installing_ || !entryAvailable())
        return;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Stands when there is no screen at all; admit() overwrites it when the size or the budget is
    // the reason.
    QString error = QStringLiteral("没有可用显示器。");
    // Admission counts physical pixels: 1920 × 1080 at a ratio of 1.5 is checked as 2880 × 1620.
    if (!screen || !admit(std::llround(screen->geometry().width() * screen->devicePixelRatio()),
                          std::llround(screen->geometry().height() * screen->devicePixelRatio()),
                          &error)) {
        recordOperation(QStringLiteral("capture"), trigger, QStringLiteral("failure"), -1,
                        QStringLiteral("resource_limit"));
        feedback(error, true, true, nullptr, {}, QRect(), QString(), request);
        return;
    }
    // Messages with neither an owner nor an area of their own now appear on the captured screen.
    feedbackArea_ = screen->availableGeometry();
    heldSnapshot_.reset();
    pinSourceWindow_ = 0;
    const std::vector<QRect> windows = platform::windowCandidatesForScreen(screen);
    beginCapturePreparation(screen, request);
    refreshGuards();
    // Our own windows are hidden before the first tick so they stay out of the picture. The error
    // dialog is kept, and editorClosed() shows it again.
    menu_.hide();
    toolbar_.hide();
    if (toast_)
        toast_->hide();
    if (errorDialog_)
        errorDialog_->hide();
    auto* timer = new QTimer(this);
    QElapsedTimer elapsed;
    elapsed.start();
    timer->setInterval(firstPollMs);
    const QPointer<QScreen> guardedScreen(screen);
    // Everything is captured by value, since capture() has returned when the first tick comes. The
    // copied clock keeps its start time, and the screen pointer goes null if the screen is
    // removed.
    connect(timer, &QTimer::timeout, this, [=, this] {
        capturePoll(timer, guardedScreen, windows, request, elapsed, trigger);
    });
    timer->start();
}

// Runs one tick. It either returns with the timer still going, because a pin is not ready, or
// stops the timer and finishes the capture one way or another.
void Controller::capturePoll(QTimer* timer, const QPointer<QScreen>& screen,
                             const std::vector<QRect>& windows, quint64 request,
                             const QElapsedTimer& elapsed, const QString& trigger) {
    // deleteLater() is needed because this code runs inside the timer's own signal.
    const auto stop = [timer] {
        timer->stop();
        timer->deleteLater();
    };
    // The preparation was released or belongs to another request, so this tick has nothing to
    // report or restore.
    if (preparationRequest_ != request) {
        stop();
        return;
    }
    if (captureInvalid_ || !captureSourceValid()) {
        stop();
        markCaptureInvalid();
        return;
    }
    // The first visible pin without a ready frame ends the tick. Unready at 80 ms, it is looked at
    // again about every 8 ms, until a tick at 1500 ms or later fails the capture.
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor || editor->capture || !editor->isVisible() || pinFrameReady_(editor.data()))
            continue;
        if (elapsed.elapsed() >= frameGiveUpMs) {
            stop();
            failCapture(QStringLiteral("置顶图片正在刷新，请稍后重新截图。"), trigger, request);
        } else {
            timer->setInterval(framePollMs);
        }
        return;
    }
    stop();
    const platform::CapturedScreen captured = screenCaptureReader_(screen.data());
    // Both checks are repeated after the read, so a release or display change during it does not
    // end in an editor over the wrong screen.
    if (preparationRequest_ != request)
        return;
    if (captureInvalid_ || !captureSourceValid()) {
        markCaptureInvalid();
        return;
    }
    // The image must match the geometry and scale noted at the freeze. A null image skips this
    // test so that its own error text is reported below.
    if (!captured.image.isNull() &&
        (captured.geometry != preparedGeometry_ ||
         !sameRatio(captured.devicePixelRatio, preparedScale_))) {
        markCaptureInvalid();
        return;
    }
    if (captured.image.isNull()) {
        failCapture(captured.error, trigger, request);
        return;
    }
    QString error;
    // Checked again with the real image size, since the first check used geometry times ratio and
    // the memory in use may have changed meanwhile.
    if (!admit(captured.image.width(), captured.image.height(), &error)) {
        failCapture(error, trigger, request);
        return;
    }
    std::shared_ptr<ui::Session> session =
        makeSession(captured.image, captured.devicePixelRatio, Origin::ScreenCapture);
    if (screen)
        session->screenName = screen->name();
    // Name, geometry and ratio are what recover() later compares to find the same screen again.
    session->screenGeometry = captured.geometry;
    session->screenDevicePixelRatio = captured.devicePixelRatio;
    session->windows.clear();
    for (const QRect& window : windows)
        session->windows.push_back(
            Rect{double(window.x()), double(window.y()), double(window.width()),
                 double(window.height())});
    // The capture starts with an empty selection, the state in which copyColor() is allowed.
    session->document = std::make_shared<Document>(Rect{0, 0, 0, 0}, Origin::ScreenCapture);
    ui::Editor* editor = createEditor(session, true);
    // editorClosed() reads this trigger to record a cancelled or failed capture if no other result
    // was noted.
    editor->setProperty("sorvaniStatsCaptureEntry", trigger);
    editor->setProperty("sorvaniStatsCaptureMs", qint64(elapsed.elapsed()));
    captureEditor_ = editor;
    activeEditor_ = editor;
    editor->setGeometry(captured.geometry);
    editor->show();
    // Showing sends the pending move while the editor is still hidden, and its change report
    // gives up the editor the toolbar follows.
    activeEditor_ = editor;
    editor->raise();
    editor->activateWindow();
    editor->setFocus(Qt::OtherFocusReason);
    refreshGuards();
    // Ends only the error reservation. preparationRequest_ and the freeze stay in force while the
    // capture editor is open.
    finishFeedbackRequest(request);
}

// Marks the capture and queues the recovery instead of ending anything here, so it can be called
// from the middle of a poll.
void Controller::markCaptureInvalid() {
    captureInvalid_ = true;
    invalidCaptureEndPending_ = true;
    queuePinScreenRecovery();
}

// The desktop is released before the message is queued. The request comes in as a parameter
// because the release sets preparationRequest_ to 0.
void Controller::failCapture(const QString& text, const QString& trigger, quint64 request) {
    recordOperation(QStringLiteral("capture"), trigger, QStringLiteral("failure"), -1,
                    QStringLiteral("capture_failed"));
    releaseCapturePreparation(true);
    refreshGuards();
    feedback(text, true, true, nullptr, {}, QRect(), QString(), request);
}

// With no preparation there is nothing to contradict, so the answer is true. Otherwise the screen
// must still be listed with the same geometry and scale; one moved from x 0 to x 1920 fails even
// at the same size.
bool Controller::captureSourceValid() const {
    if (preparationRequest_ == 0)
        return true;
    if (!preparedScreen_ || !QGuiApplication::screens().contains(preparedScreen_.data()))
        return false;
    if (!preparedGeometry_.isValid() || preparedScreen_->geometry() != preparedGeometry_)
        return false;
    if (!std::isfinite(preparedScale_) || preparedScale_ <= 0.0)
        return false;
    return sameRatio(preparedScreen_->devicePixelRatio(), preparedScale_);
}

// Three cases: an editor without a running output is closed, one with an output has that output
// cancelled first, and a capture with no editor yet is released and reported here.
void Controller::endInvalidCapture() {
    if (!captureInvalid_ || endingInvalidCapture_)
        return;
    endingInvalidCapture_ = true;
    // Resets the flag on every return below. While it is set, a nested call made by the close or
    // the dialog returns at once.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{endingInvalidCapture_};
    if (captureEditor_ && captureEditor_ != outputEditor_) {
        // The close is already asking whether to discard; a second close would stack a
        // second question. Its answer decides.
        if (discardQuestionOpen_)
            return;
        // Closing now would lose the text being composed, so the capture stays and the flag notes
        // that it waits.
        if (captureEditor_->isComposing()) {
            invalidCaptureWaitsForText_ = true;
            feedback(QStringLiteral("显示器配置已改变，请先完成当前文字输入；内容仍保留。"), false,
                     false);
            return;
        }
        captureEditor_->close();
        return;
    }
    if (captureEditor_) {
        // Changes the flag only from 0 to 1, so any other state it has already reached is left
        // alone.
        if (outputCancel_) {
            int running = 0;
            outputCancel_->compare_exchange_strong(running, 1);
        }
        // Only a dialog belonging to this capture editor is rejected; other prompts stay open.
        if (capturePrompt_ && capturePrompt_->parentWidget() == captureEditor_.data()) {
            if (auto* dialog = qobject_cast<QDialog*>(capturePrompt_.data()))
                dialog->reject();
        }
        return;
    }
    // Read before the release, which sets it to 0; the error below still needs the number.
    const quint64 request = preparationRequest_;
    releaseCapturePreparation(true);
    feedback(QStringLiteral("显示器配置已改变，当前截图已退出，请重新开始截图。"), true, true,
             nullptr, {}, QRect(), QString(), request);
}

// Does nothing while a freeze is in force, so the saved order and focus of the first call are not
// overwritten.
void Controller::beginCapturePreparation(QScreen* screen, quint64 request) {
    if (pinsFrozen_)
        return;
    preparedScreen_ = screen;
    preparationRequest_ = request;
    preparedGeometry_ = screen ? screen->geometry() : QRect();
    preparedScale_ = screen ? screen->devicePixelRatio() : 1.0;
    pinsFrozen_ = true;
    captureInvalid_ = false;
    invalidCaptureEndPending_ = false;
    invalidCaptureWaitsForText_ = false;
    previousActiveEditor_ = activeEditor_;
    frozenPins_.clear();
    preparedWindows_.clear();
    previousActiveWindow_ = nullptr;
    previousFocusWidget_ = nullptr;
    QWidget* window = QApplication::activeWindow();
    // The window is remembered only if our application is in front. Otherwise the release has no
    // earlier window of ours to return to.
    if (window && window->isVisible() && ownForeground()) {
        previousActiveWindow_ = window;
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus->window() == window)
            previousFocusWidget_ = focus;
    }
    // Holds only visible pins, in stacking order. The frozen list below also takes hidden ones,
    // since they must not be changed during the capture either.
    for (QWidget* pin : visiblePins(editors_))
        preparedWindows_.emplace_back(pin);
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor || editor->capture || editor->closing)
            continue;
        frozenPins_.push_back(editor);
        editor->setCaptureFreeze(true);
    }
}

// Ends the freeze and restores stacking, active editor and focus. The saved state moves into
// locals and the members are cleared first, so code called while restoring sees no preparation and
// a nested release returns at once.
void Controller::releaseCapturePreparation(bool restoreFocus) {
    if (!pinsFrozen_)
        return;
    const std::vector<QPointer<ui::Editor>> frozen = std::exchange(frozenPins_, {});
    const std::vector<QPointer<QWidget>> savedOrder = std::exchange(preparedWindows_, {});
    const QPointer<ui::Editor> previousEditor = previousActiveEditor_;
    const QPointer<QWidget> previousWindow = previousActiveWindow_;
    const QPointer<QWidget> previousFocus = previousFocusWidget_;
    const QPointer<QWidget> entryWindow = QApplication::activeWindow();
    const QPointer<QWidget> entryFocus = QApplication::focusWidget();
    // Focus goes back only if the caller asks, we are in front, and no window other than the
    // remembered one has become active.
    restoreFocus = restoreFocus && ownForeground() &&
                   (!entryWindow || entryWindow.data() == previousWindow.data());

    preparedScreen_ = nullptr;
    pinsFrozen_ = false;
    preparationRequest_ = 0;
    captureInvalid_ = false;
    invalidCaptureEndPending_ = false;
    invalidCaptureWaitsForText_ = false;
    preparedGeometry_ = QRect();
    capturePrompt_ = nullptr;
    previousActiveEditor_ = nullptr;
    previousActiveWindow_ = nullptr;
    previousFocusWidget_ = nullptr;

    const std::vector<QWidget*> present = visiblePins(editors_);
    const auto wasFrozen = [&frozen](QWidget* widget) {
        return std::any_of(frozen.begin(), frozen.end(), [widget](const QPointer<ui::Editor>& e) {
            return e.data() == widget;
        });
    };
    std::vector<QWidget*> order;
    const auto listed = [&order](QWidget* widget) {
        return std::find(order.begin(), order.end(), widget) != order.end();
    };
    // Pins made during the capture come first, then the saved order, then the rest. With A and B
    // saved and C new, the result is C, A, B.
    for (QWidget* widget : present) {
        if (!wasFrozen(widget))
            order.push_back(widget);
    }
    const bool newPin = !order.empty();
    // Skips pins that were destroyed, hidden or are closing since the order was saved.
    for (const QPointer<QWidget>& widget : savedOrder) {
        auto* editor = qobject_cast<ui::Editor*>(widget.data());
        if (widget && widget->isVisible() && !(editor && editor->closing) && !listed(widget))
            order.push_back(widget);
    }
    // Catches frozen pins that were hidden at the start and have become visible since.
    for (QWidget* widget : present) {
        if (!listed(widget))
            order.push_back(widget);
    }
    for (const QPointer<ui::Editor>& editor : frozen) {
        if (editor)
            editor->setCaptureFreeze(false);
    }
    recoverPinScreens();
    // A new pin keeps the active role; only without one does the editor from before the capture
    // get it back.
    if (!newPin && previousEditor && previousEditor->isVisible() && !previousEditor->closing) {
        activeEditor_ = previousEditor;
        changed(previousEditor);
    }
    if (!platform::restackWindowsFrontToBack(order))
        qWarning("Could not restore capture window order.");
    // Done after the restacking, which may have put a pin above the toolbar.
    if (activeEditor_ && !activeEditor_->capture && activeEditor_->isVisible() &&
        toolbar_.isVisible() && !activeEditor_->stackToolbar(&toolbar_))
        qWarning("Could not restore the toolbar above its content.");
    for (QWidget* pin : present) {
        if (auto* editor = qobject_cast<ui::Editor*>(pin))
            editor->restackChrome();
    }
    // With a new pin, or when focus may not be restored, the window active on entry is the target,
    // not the one from before the capture.
    const QPointer<QWidget> targetWindow = restoreFocus && !newPin ? previousWindow : entryWindow;
    const QPointer<QWidget> targetFocus = restoreFocus && !newPin ? previousFocus : entryFocus;
    QWidget* nowActive = QApplication::activeWindow();
    // Restoring may have activated another window. Focus is then left there, as it is with a modal
    // window open or another application in front.
    if (targetWindow && targetWindow->isVisible() && !targetWindow->isMinimized() &&
        (!nowActive || nowActive == entryWindow.data()) && !modalWidgetActive() &&
        ownForeground()) {
        targetWindow->activateWindow();
        if (targetFocus && targetFocus->isVisible() && targetFocus->isEnabled() &&
            targetFocus->window() == targetWindow.data())
            targetFocus->setFocus(Qt::OtherFocusReason);
    }
    refreshGuards();
}

} // namespace sorvani::application
