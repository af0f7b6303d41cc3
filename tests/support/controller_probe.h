/*
 * Opens the private members of one Controller to tests. Accessors that return a reference let a
 * test write the live member directly, without the controller's own methods running; those that
 * return a plain value only report it. A few members call private methods of the controller
 * instead, and some helpers combine several fields into one answer, such as the toast's text or
 * whether a batch is running.
 */
#pragma once

// Reads and sets the controller's private state for the tests. The probe is a handle on one
// controller: a const probe still reaches, and may change, the controller it was made over.

#include "application/controller.h"
#include "application/utility_windows.h"
#include "ui/editor.h"

#include <QAction>
#include <QLabel>
#include <QStringList>

namespace sorvani::application {

// Reaching private members compiles only while Controller names this struct, in this namespace, as
// a friend. The probe holds a bare reference, so it must not outlive its controller.
struct ControllerProbe {
    Controller& c;

    // Settings, shortcuts and the tray.
    QSettings& settings() const { return c.settings_; }
    platform::GlobalHotkeys& hotkeys() const { return c.hotkeys_; }
    ui::PopupMenu& menu() const { return c.menu_; }
    QSystemTrayIcon& trayIcon() const { return c.trayIcon_; }
    std::optional<platform::SelectionSnapshot>& heldSnapshot() const { return c.heldSnapshot_; }
    QPointer<SettingsWindow>& settingsWindow() const { return c.settingsWindow_; }
    QPointer<AboutWindow>& aboutWindow() const { return c.aboutWindow_; }
    bool& promptOpen() const { return c.promptOpen_; }
    bool save(const SettingsDraft& draft, bool initialLaunchAtLogin, QString* error) const {
        return c.saveSettings(draft, initialLaunchAtLogin, error);
    }
    void updateMenu() const { c.updateMenu(); }
    // Found by object name among the menu's children, so the result is null if the action is
    // renamed or not yet created.
    QAction* quitRow() const {
        return c.menu_.findChild<QAction*>(QStringLiteral("quit-action"));
    }

    // Memory budget and the byte counts held against it.
    qint64& budget() const { return c.budget_; }
    // Writable, so a test can put the budget or a byte count right at a limit without allocating
    // that much memory.
    qint64& outputBytes() const { return c.outputBytes_; }
    qint64& readBytes() const { return c.readBytes_; }
    std::map<quint64, qint64>& requests() const { return c.requests_; }

    // Capture, editors and pins.
    bool& pinsFrozen() const { return c.pinsFrozen_; }
    bool& captureInvalid() const { return c.captureInvalid_; }
    bool invalidCaptureEndPending() const { return c.invalidCaptureEndPending_; }
    QRect& preparedGeometry() const { return c.preparedGeometry_; }
    QPointer<ui::Editor>& captureEditor() const { return c.captureEditor_; }
    QPointer<ui::Editor>& activeEditor() const { return c.activeEditor_; }
    std::vector<QPointer<ui::Editor>>& editors() const { return c.editors_; }
    std::shared_ptr<ui::Session>& recovery() const { return c.recovery_; }
    ui::Toolbar& toolbar() const { return c.toolbar_; }
    int pinScreenPasses() const { return c.pinScreenPasses_; }
    bool pinScreenRecoveryQueued() const { return c.pinScreenRecoveryQueued_; }

    // Output and import.
    bool& outputRunning() const { return c.outputRunning_; }
    ui::Editor* outputEditor() const { return c.outputEditor_.data(); }
    std::function<void()>& writeHook() const { return c.outputWriteHook_; }
    QThreadPool& pool() const { return c.pool_; }
    // True for an import as well as an output: with importRequest_ at 0 and outputRunning_ true
    // the answer is still true.
    bool batchRunning() const { return c.importRequest_ != 0 || c.outputRunning_; }
    void pressCancel() const {
        int running = 0;
        // Moves the shared flag from 0 to 1 only. If it already holds another value, say 2, the
        // exchange fails and leaves the 2 in place, so a late press cannot overwrite a decision
        // already made. With no flag present the press does nothing.
        if (c.outputCancel_)
            c.outputCancel_->compare_exchange_strong(running, 1);
    }

    // Feedback: the error queue, its dialog and the toast.
    std::deque<Controller::FeedbackRecord>& errors() const { return c.errors_; }
    QPointer<ui::ErrorDialog>& errorDialog() const { return c.errorDialog_; }
    QPointer<ToastWindow>& toast() const { return c.toast_; }
    QRect& feedbackArea() const { return c.feedbackArea_; }
    void closeError(quint64 request) const { c.closeError(request); }
    QStringList queuedTexts() const {
        QStringList texts;
        // Copies the texts from front to back and leaves the queue as it was.
        for (const Controller::FeedbackRecord& record : c.errors_)
            texts.append(record.text);
        return texts;
    }
    // The toast's non-empty labels, joined by '|'.
    QString toastText() const {
        QStringList texts;
        // The pointer turns null when the toast is deleted, so a toast that has gone gives an
        // empty string. Two labels "Saved" and "Undo" would give "Saved|Undo".
        if (c.toast_) {
            for (const QLabel* label : c.toast_->findChildren<QLabel*>()) {
                if (!label->text().isEmpty())
                    texts.append(label->text());
            }
        }
        return texts.join(QLatin1Char('|'));
    }

    // The updater and quitting.
    UpdateService& service() const { return c.updateService_; }
    // The same object as service().state, so a change through either accessor is seen through the
    // other.
    UpdateState& updateState() const { return c.updateService_.state; }
    QTimer* updateTimer() const { return c.updateTimer_; }
    QPointer<UpdateWindow>& window() const { return c.updateWindow_; }
    quint64& generation() const { return c.updateGeneration_; }
    bool& installing() const { return c.installing_; }
    bool& quitting() const { return c.quitting_; }
    bool& handoffReady() const { return c.handoffReady_; }
    // Tells only whether a handoff exists; the object itself stays out of the tests' reach.
    bool handoff() const { return c.handoff_ != nullptr; }
    bool& updateStartup() const { return c.updateStartup_; }
    bool automaticCheck() const { return c.automaticCheck_; }
    QDateTime automaticCheckTime() const { return c.automaticCheckTime_; }
    int lastUpdateStage() const { return c.lastUpdateStage_; }
    // Writing a flag through its reference triggers nothing in the controller, so a test that
    // wants the guards brought up to date has to call this itself.
    void refreshGuards() const { c.refreshGuards(); }
};

} // namespace sorvani::application
