#pragma once

// The hub of the running program: owns every long-lived object and is the only object that
// knows the others. Everything here runs on the GUI thread.

#include "application/import_read.h"
#include "application/update_service.h"
#include "document/output.h"
#include "platform/windows_installer_handoff.h"
#include "platform/tray_appearance.h"
#include "platform/windows_clipboard_image.h"
#include "platform/windows_integration.h"
#include "platform/windows_platform.h"
#include "platform/windows_platform_hotkeys.h"
#include "ui/popup_menu.h"
#include "ui/toolbar.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QAction;
class QMimeData;
class QScreen;
class QTimer;

namespace sorvani::platform {
class LoginStartup;
} // namespace sorvani::platform

namespace sorvani::ui {
class Editor;
class ErrorDialog;
struct Session;
} // namespace sorvani::ui

namespace sorvani::application {

class AboutWindow;
class SettingsWindow;
struct SettingsDraft;
class UpdateWindow;
class ProductStats;
class ToastWindow;
struct ControllerProbe;

class Controller : public QObject {
    Q_OBJECT
public:
    /// One queued error, shown in the error dialog while it is the oldest.
    struct FeedbackRecord {
        quint64 request = 0;
        QString text;
        QPointer<ui::Editor> owner;
        bool hasOwner = false;
        std::function<void()> action;
        QRect area;
        QString detail;
        qint64 reservedBytes = 0;
    };

    static constexpr qint64 requestBytes = 16384;
    static constexpr int requestLimit = 32;

    /// An empty registrar selects the system's hotkeys. Shows nothing and registers nothing.
    Controller(bool isolatedTestMode, std::unique_ptr<platform::HotkeyRegistrar> registrar);
    ~Controller() override;

    /// Brings the controller into service: hotkeys, tray icon, the login item on the first
    /// start, the automatic update schedule.
    void start(bool showMenu);
    /// For the start of a new version while its installer finishes: shortcuts handed over but
    /// kept off, tray icon shown.
    void prepareUpdateStartup();
    /// The only way out of the event loop; refuses while work is in progress.
    void quit();

    // Commands of the command line and the tray menu.
    /// True when a batch was started.
    bool importFiles(const QStringList& paths);
    void retryUpdate();
    void capture(const QString& trigger);
    void showSettings();
    void showMenu();
    void pinFromSource(const QString& trigger);
    void openFiles();
    void recover();
    void togglePins();
    void showUpdates();
    /// The update window for the current state, now or, while the user is busy, a second
    /// later; generation 0 asks anew, any other repeats a postponed request.
    void showUpdateResult(quint64 generation);
    /// Starts installing the update that is ready ("更新并重启").
    void installUpdate();
    /// Whether the user is in the middle of something an update must not interrupt.
    bool automaticUpdateBlocked() const;
    void recordUpdateStage(const UpdateState& state);
    void showAbout();

    /// The program the login item starts.
    QString stableLauncher() const;
    void scheduleUpdateCheck();
    void syncUpdateIndicators();

    // Feedback funnel.
    void feedback(const QString& text, bool error, bool persistent, ui::Editor* owner = nullptr,
                  std::function<void()> action = {}, const QRect& area = QRect(),
                  const QString& detail = QString(), quint64 request = 0);
    /// 0 when refused; the refusal toast has then been shown.
    quint64 beginFeedbackRequest();
    void finishFeedbackRequest(quint64 request);
    void showNextError();
    void dismissOwnerFeedback(ui::Editor* editor);
    /// Borrows the statistics object; the entry function owns it.
    void setProductStats(ProductStats* stats);
    void recordOperation(const QString& operation, const QString& trigger, const QString& outcome,
                         qint64 milliseconds, const QString& reason);

    // Resource budget.
    /// The budget for a machine with that much physical memory.
    static qint64 budgetFor(quint64 physicalMemory);
    qint64 resourceBytes() const;
    bool reserveAvailable(qint64 bytes) const;
    bool admit(qint64 width, qint64 height, QString* error = nullptr) const;
    /// The admission of a document edit about to be built; holds the bytes while it runs.
    bool admitEdit(quint64 bytes);
    /// Whether the document's share may grow from `before` to `after` bytes.
    bool accountEdit(quint64 before, quint64 after) const;

    // Guards and screens.
    void refreshGuards();
    void watchScreen(QScreen* screen);
    void queuePinScreenRecovery();

    // The replaceable readers and writer of the clipboard and the screen.
    std::function<quint64()> clipboardSequenceReader_;
    std::function<const QMimeData*()> clipboardMimeReader_;
    std::function<platform::ClipboardFileList(qint64)> clipboardFileListReader_;
    std::function<std::unique_ptr<platform::ClipboardImageSource>(qint64)> clipboardImageReader_;
    std::function<bool(const QString&)> clipboardTextWriter_;
    std::function<platform::CapturedScreen(QScreen*)> screenCaptureReader_;
    /// The running executable, handed to the updater and to the login item.
    std::function<QString()> applicationPath_;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend struct ControllerProbe;

    void addMenuRows();
    // Settings: the window, its save and the rows that show the shortcuts.
    bool entryAvailable();
    void updateMenu();
    void syncShortcutWarnings();
    platform::LoginStartup loginStartupAdapter(bool* development) const;
    bool saveSettings(const SettingsDraft& draft, bool initialLaunchAtLogin, QString* error);
    bool commitDraft(const SettingsDraft& draft, bool initialLaunchAtLogin, QString* error);
    void refreshMenu();
    void releaseMenuSnapshot(quint64 request);
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void hotkeyActivated(int action);
    void enableLoginItemOnFirstStart();
    void announceStoreUpdate();
    void deleteFeedbackWindows();
    void closeError(quint64 request);
    void retryError(const FeedbackRecord& record);
    void removeOwnerRecords(ui::Editor* editor);
    void screenRemoved(QScreen* screen);
    void runPinScreenRecovery();
    void recoverPinScreens();
    void endInvalidCapture();
    bool modalWidgetActive() const;
    int updateStage() const;
    // Update orchestration.
    void connectUpdates();
    void updateStateChanged(const UpdateState& state);
    void automaticUpdateCheck();
    bool editorsBusy() const;
    bool installBlocked() const;
    void confirmUpdateInstall();
    void pollHandoff(QTimer* poll, const platform::InstallerHandoff* polled);
    void finishUpdatePreparation(const QString& error);

    ProductStats* stats_ = nullptr; // borrowed from the entry function
    int lastUpdateStage_ = 0;
    ui::Toolbar toolbar_;
    QSystemTrayIcon trayIcon_;
    platform::TrayAppearance trayAppearance_;
    ui::PopupMenu menu_;
    QSettings settings_;
    platform::GlobalHotkeys hotkeys_;
    QThreadPool pool_;
    std::shared_ptr<std::atomic<int>> outputCancel_;
    std::function<void()> outputWriteHook_;
    QPointer<ui::Editor> activeEditor_;
    QPointer<ui::Editor> captureEditor_;
    QPointer<ui::Editor> outputEditor_;
    std::vector<QPointer<ui::Editor>> editors_;
    std::shared_ptr<ui::Session> recovery_;
    QPointer<ToastWindow> toast_;
    QPointer<ui::ErrorDialog> errorDialog_;
    QPointer<ui::ErrorDialog> replacedDialog_; // hidden, deleted once its successor is up
    QPointer<SettingsWindow> settingsWindow_;
    QPointer<AboutWindow> aboutWindow_;
    QPointer<UpdateWindow> updateWindow_;
    UpdateService updateService_;
    QTimer* updateTimer_ = nullptr;
    QAction* updateAction_ = nullptr;
    bool updateBadgeShown_ = false;
    bool updateIndicatorsSynced_ = false;
    bool installing_ = false;
    bool automaticCheck_ = false;
    bool handoffReady_ = false;
    std::unique_ptr<platform::InstallerHandoff> handoff_;
    QDateTime automaticCheckTime_;
    quint64 updateGeneration_ = 1;
    std::deque<FeedbackRecord> errors_;
    std::map<quint64, qint64> requests_;
    quint64 currentRequest_ = 0;
    quint64 nextRequest_ = 1;
    // Capture preparation, owned by the capture road.
    QPointer<QScreen> preparedScreen_;
    quint64 preparationRequest_ = 0;
    std::optional<platform::SelectionSnapshot> heldSnapshot_;
    QRect feedbackArea_;
    bool outputRunning_ = false;
    const bool isolatedTestMode_;
    bool updateStartup_ = false;
    bool quitting_ = false;
    bool promptOpen_ = false;
    bool pinsFrozen_ = false;
    bool captureInvalid_ = false;
    bool invalidCaptureEndPending_ = false;
    bool pinScreenRecoveryNeeded_ = false;
    bool pinScreenRecoveryQueued_ = false;
    int pinScreenPasses_ = 0; // recovery passes that constrained the pins
    quintptr pinSourceWindow_ = 0;
    qint64 budget_ = 1073741824;
    qint64 outputBytes_ = 0;
    qint64 readBytes_ = 0;
    qint64 editBytes_ = 0;
    // Capture editors that may close without a further recovery check. Guarded, so a new
    // editor at a freed address cannot pass for one of them.
    std::vector<QPointer<ui::Editor>> closeAllowed_;
    // ---- Sessions, editors, the capture road and closing ----
public:
    static constexpr int pinLimit = 10;

    /// Packs one image into a new session with a fresh document covering all of it; the
    /// screen fields name the screen holding `on` (global coordinates), by default the
    /// cursor's.
    std::shared_ptr<ui::Session> makeSession(QImage image, double devicePixelRatio, Origin origin,
                                             std::optional<QPoint> on = std::nullopt);
    /// A new editor for the session with every hook installed, registered but not shown. A
    /// pinned image is refused (null) while `pinLimit` pins exist.
    ui::Editor* createEditor(std::shared_ptr<ui::Session> session, bool capture);
    /// Pinned images that exist and are not closing.
    int pinCount() const;
    /// Whether one more pinned image may open; otherwise the refusal text.
    bool pinAvailable(QString* error = nullptr) const;
    /// Points the shared toolbar at the editor when it may own it.
    void changed(ui::Editor* editor);
    EditResult applyEdit(ui::Editor* editor, const EditRequest& request);
    bool prepareForActivation(ui::Editor* editor);
    bool prepareForEditing(ui::Editor* editor);
    /// Freezes the pins and remembers the desktop the capture of `screen` disturbs.
    void beginCapturePreparation(QScreen* screen, quint64 request);
    void releaseCapturePreparation(bool restoreFocus);
    /// Whether the screen being captured is still there as it was.
    bool captureSourceValid() const;
    /// Keeps a closing (or output) capture for "continue the last capture"; true when it may
    /// close. `request` is the open request whose bytes the kept capture takes over, or 0.
    bool retainRecovery(ui::Editor* editor, quint64 request);
    // Editor actions and the colour copy, installed on every editor.
    void action(ui::Editor* editor, ui::Action action, const QString& trigger);
    void copyColor(ui::Editor* editor, const QString& colour);

    /// The discard question over a capture that cannot be kept; true to discard.
    std::function<bool(QWidget*, const QString&)> discardQuestion_;
    /// Whether a visible pin shows a frame a capture may read.
    std::function<bool(ui::Editor*)> pinFrameReady_;

private:
    void capturePoll(QTimer* timer, const QPointer<QScreen>& screen,
                     const std::vector<QRect>& windows, quint64 request,
                     const QElapsedTimer& elapsed, const QString& trigger);
    void markCaptureInvalid();
    void failCapture(const QString& text, const QString& trigger, quint64 request);
    bool canCloseEditor(ui::Editor* editor);
    void editorClosed(ui::Editor* editor);
    bool refuseRecovery(ui::Editor* editor, quint64 request, const QString& reason);
    void repaintSessionEditors(ui::Editor* changedEditor);

    std::vector<QPointer<ui::Editor>> frozenPins_;
    std::vector<QPointer<QWidget>> preparedWindows_; // visible pins at the start, front to back
    QPointer<ui::Editor> previousActiveEditor_;
    QPointer<QWidget> previousActiveWindow_;
    QPointer<QWidget> previousFocusWidget_;
    QPointer<QWidget> capturePrompt_; // a dialog open over the capture editor
    QRect preparedGeometry_;
    double preparedScale_ = 1.0;
    bool invalidCaptureWaitsForText_ = false;
    bool endingInvalidCapture_ = false;
    bool discardQuestionOpen_ = false;

    // ---- Output: copy, save, the editors' actions and the colour copy ----------------------
public:
    /// Copies (save false) or saves the editor's selection with its marks; returns before the
    /// output ends.
    void output(ui::Editor* editor, bool save, const QString& trigger);
    /// Ends an output or colour copy, on every path.
    void unlock();
    /// Sets the clipboard image and answers whether the program then owns the clipboard and
    /// holds exactly that image; the window carries the server round trip of the retry.
    static bool writeClipboardImage(const QImage& image, QWidget* carrier);
    std::function<bool(const QImage&, QWidget*)> clipboardImageWriter_ = &writeClipboardImage;

private:
    struct OutputRun;
    /// Takes the output lock for the editor; false (lock released again) when the editor or
    /// the toolbar could not finish its input.
    bool lockOutput(ui::Editor* editor);
    void abandonOutput(quint64 request, const QRect& area);
    /// Runs the save dialog and gives the path and format to write; false when nothing is to
    /// be written (the outcome is reported and the lock released already).
    bool chooseSavePath(OutputRun& run, QString* format, QString* path);
    void finishOutput(const std::shared_ptr<OutputRun>& run);
    void failOutput(const OutputRun& run, const QString& text);

    QFutureWatcher<OutputResult> outputWatcher_;
    // Pinning from the selection, the clipboard and files; the import queue.
public:
    void pinFromSnapshot(const platform::SelectionSnapshot& snapshot, quint64 request,
                         const QString& trigger);
    void startImport(const QStringList& paths, std::optional<quint64> clipboardSequence,
                     quint64 request, const QString& trigger);

private:
    void importNext();
    void queueImportNext();
    bool importSourceCurrent();
    void finishImportRead(const QString& path);
    void endImport();
    void pinClipboardImage(quint64 request, const QString& trigger, quint64 sequence);
    void pinError(const QString& text, quint64 request, const QString& detail = QString());
    /// A pin of the image in the area: centred, or for the n-th pin of a batch cascaded and kept
    /// inside the area.
    ui::Editor* showPin(const QImage& image, Origin origin, const QRect& area,
                        std::optional<int> cascade);
    /// The same pin placed but not shown yet: a batch builds its windows and shows it in turns
    /// of their own.
    ui::Editor* createPin(const QImage& image, Origin origin, const QRect& area,
                          std::optional<int> cascade);
    void showImportedPin(const QPointer<ui::Editor>& pin);

    QStringList importQueue_;
    std::set<QByteArray> importIdentities_;
    QStringList importDetails_;
    std::optional<quint64> importSequence_;
    quint64 importRequest_ = 0;
    QString importTrigger_;
    QElapsedTimer importTimer_;
    int importPinned_ = 0;
    int importSkipped_ = 0;
    int importFailed_ = 0;
    int importUnprocessed_ = 0;
    QRect importArea_;
    QFutureWatcher<ImportResult> importWatcher_;
};

} // namespace sorvani::application
