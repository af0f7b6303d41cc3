/*
 * Connects the toolbar, tray icon, menu, shortcuts, screens and update service to one object and
 * carries the program from start to exit. The constructor only wires things up; start(), on its
 * own or after prepareUpdateStartup(), registers the shortcuts and shows the tray icon, and quit()
 * leaves the event loop once nothing stands in the way. Tray clicks and the pin shortcut first
 * store the foreground window and its selection in pinSourceWindow_ and heldSnapshot_, so that a
 * later command still knows what was selected before the menu came up. Pins are the entries of
 * editors_ that are neither captures nor closing; the entries are guarded pointers and can be
 * null.
 */
#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/product_stats.h"
#include "application/runtime_identity.h"
#include "application/session_confirmations.h"
#include "application/settings_store.h"
#include "application/utility_windows.h"
#include "platform/login_startup.h"
#include "ui/design.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMap>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVariant>

namespace sorvani::application {

namespace {

constexpr int defaultPinKey = 0x08000051;     // Alt+Q
constexpr int defaultCaptureKey = 0x01000030; // F1

// A command glyph filling 80 % of the row icon on its longer side, whatever margin its SVG has.
QIcon menuCommandIcon(const QString& name) {
    const QIcon glyph = ui::icon(name, QColor(QStringLiteral("#202020")), false);
    const QImage image = glyph.pixmap(QSize(80, 80), 1.0, QIcon::Normal, QIcon::Off)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Smallest rectangle holding every pixel that is not fully transparent. The 32-bit format
    // chosen above is what makes reading a scan line as QRgb valid.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 0)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    // A glyph without a visible pixel gives an empty icon, since there is nothing to scale up.
    if (bounds.isEmpty())
        return QIcon();
    QIcon result;
    // One pixmap per size lets QIcon pick a close match for the display scale instead of
    // stretching a single image.
    for (const int side : {20, 25, 30, 35, 40, 60, 80}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        // With bounds of 40 x 20 and side 20 the glyph is fitted to 16 x 8 and drawn at (2, 6), so
        // the longer side takes 80 % and both axes stay centred.
        const QSizeF fitted =
            QSizeF(bounds.size()).scaled(0.8 * side, 0.8 * side, Qt::KeepAspectRatio);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF((side - fitted.width()) / 2.0, (side - fitted.height()) / 2.0,
                                 fitted.width(), fitted.height()),
                          image, QRectF(bounds));
        painter.end();
        result.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return result;
}

// Succeeds only when the program owns the clipboard afterwards and the text reads back unchanged,
// so a write that another program overtook counts as failed.
bool writeClipboardText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(text);
    return clipboard->ownsClipboard() && clipboard->text() == text;
}

} // namespace

// Takes over the registrar and fills the replaceable readers and writers with the platform's own;
// the default MIME reader gives null. Shortcuts are not registered and the tray icon is not shown
// here, because start() and prepareUpdateStartup() do that in different ways.
Controller::Controller(bool isolatedTestMode, std::unique_ptr<platform::HotkeyRegistrar> registrar)
    : clipboardSequenceReader_(&platform::clipboardSequence)
    , clipboardMimeReader_([]() -> const QMimeData* { return nullptr; })
    , clipboardFileListReader_(&platform::clipboardFileList)
    , clipboardImageReader_(&platform::clipboardImageSource)
    , screenCaptureReader_([](QScreen* screen) { return platform::captureScreen(screen, QRect()); })
    , settings_(compiledRuntimeIdentity().settingsFilePath(), QSettings::IniFormat)
    , hotkeys_(std::move(registrar))
    , updateService_(productionUpdateConfiguration())
    , isolatedTestMode_(isolatedTestMode) {
    budget_ = budgetFor(platform::physicalMemoryBytes());
    clipboardTextWriter_ = &writeClipboardText;
    discardQuestion_ = &confirmDiscardCapture;
    pinFrameReady_ = [](ui::Editor* pin) { return pin->captureFrameReady(); };
    // A single thread makes the pool's jobs run one after another, and the thread ends after 30
    // seconds without work.
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(30000);
    // Makes a sync fail rather than write the settings file in place, where an interruption could
    // leave it half written.
    settings_.setAtomicSyncRequired(true);
    // Any stored value other than "light", including a missing or damaged one, becomes "dark".
    toolbar_.setAppearance(
        settings_.value(QStringLiteral("toolbarAppearance"), QStringLiteral("dark")).toString() ==
                QLatin1String("light")
            ? QStringLiteral("light")
            : QStringLiteral("dark"));
    menu_.setProperty("isolatedTestMode", isolatedTestMode);
    toolbar_.setBackdropProvider(&platform::captureBackdrop);
    addMenuRows();
    connect(&menu_, &ui::PopupMenu::aboutToShow, this, &Controller::refreshMenu);
    // The snapshot is dropped one event loop turn after the menu hides, so a row's handler running
    // in this turn can still read it. The request number is taken now; if a new snapshot has
    // replaced this one by then, the numbers differ and the new one stays.
    connect(&menu_, &ui::PopupMenu::aboutToHide, this, [this] {
        const quint64 request = heldSnapshot_ ? heldSnapshot_->request : 0;
        QTimer::singleShot(0, this, [this, request] { releaseMenuSnapshot(request); });
    });
    connect(&trayIcon_, &QSystemTrayIcon::activated, this, &Controller::trayActivated);
    QTimer::singleShot(0, this, [] { ui::ErrorDialog::prepareFirstUse(); });

    // The checks run from left to right, and flushPendingInputs() comes last so that pending
    // toolbar input is flushed only when the tool could really change. If the flush fails, the
    // current tool stays.
    toolbar_.onToolChosen = [this](Tool tool) {
        if (!activeEditor_ || activeEditor_->busy || activeEditor_->isComposing() ||
            activeEditor_->isGesturing() || promptOpen_ || modalWidgetActive() ||
            !toolbar_.flushPendingInputs())
            return;
        activeEditor_->setTool(tool);
    };
    // Commit and preview take the same path and differ only in the second argument of setStyle().
    // Without an active editor both answer false.
    toolbar_.requestStyleCommit = [this](const Style& style) {
        return activeEditor_ && activeEditor_->setStyle(style, false);
    };
    toolbar_.requestStylePreview = [this](const Style& style) {
        return activeEditor_ && activeEditor_->setStyle(style, true);
    };
    toolbar_.requestNextNumber = [this](int number) {
        return activeEditor_ && activeEditor_->setNextNumber(number);
    };
    toolbar_.onAction = [this](ui::Action value) {
        if (activeEditor_)
            action(activeEditor_, value, QStringLiteral("toolbar"));
    };
    hotkeys_.onActivated = [this](int action) { hotkeyActivated(action); };
    hotkeys_.onStateChanged = [this] { refreshGuards(); };

    updateTimer_ = new QTimer(this);
    connectUpdates();

    connect(qApp, &QGuiApplication::screenAdded, this, &Controller::watchScreen);
    connect(qApp, &QGuiApplication::screenAdded, this, &Controller::queuePinScreenRecovery);
    connect(qApp, &QGuiApplication::screenRemoved, this, &Controller::screenRemoved);
    connect(qApp, &QGuiApplication::primaryScreenChanged, this,
            &Controller::queuePinScreenRecovery);
    // screenAdded reports only screens that appear later, so those already present are watched
    // here.
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    // A filter on the application object sees the events of all objects on the GUI thread; the
    // destructor takes it off first.
    qApp->installEventFilter(this);
}

// The order matters: callbacks are cut before the objects they reach go away, and pool work ends
// before the editors are deleted.
Controller::~Controller() {
    qApp->removeEventFilter(this);
    // Cleared before the shortcuts are switched off, so a state change during teardown cannot call
    // refreshGuards().
    hotkeys_.onStateChanged = nullptr;
    hotkeys_.setEnabled(false);
    // The cancel flag is set before waiting, giving a running output the chance to stop early;
    // waitForDone() then blocks until the pool is idle.
    if (outputCancel_)
        outputCancel_->exchange(1);
    pool_.waitForDone();
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor)
            continue;
        // Without its callback, a deleted editor cannot report back to the controller while
        // editors_ is being walked.
        editor->onClosed = nullptr;
        delete editor.data();
    }
    delete settingsWindow_.data();
    delete aboutWindow_.data();
    delete updateWindow_.data();
    updateService_.onStateChanged = nullptr;
    updateService_.cancel();
    deleteFeedbackWindows();
}

void Controller::addMenuRows() {
    auto* heading = new QAction(QIcon(QStringLiteral(":/icons/app-icon-256.png")),
                                QStringLiteral("Sorvani"), &menu_);
    heading->setProperty("menuHeading", true);
    heading->setEnabled(false);
    menu_.addAction(heading);

    // Builds one row, adds it at the end of the menu and returns it, so the order of the calls is
    // the order of the rows. The object names given here and below are what refreshMenu() searches
    // for.
    const auto row = [this](const QString& text, const QString& iconName, const char* objectName,
                            auto handler) {
        auto* action = new QAction(menuCommandIcon(iconName), text, &menu_);
        if (objectName)
            action->setObjectName(QLatin1String(objectName));
        connect(action, &QAction::triggered, this, handler);
        menu_.addAction(action);
        return action;
    };
    row(QStringLiteral("截图"), QStringLiteral("logo"), "capture-action", [this] {
        capture(QStringLiteral("menu"));
    })->setProperty("menuDetail", QStringLiteral("选取当前屏幕中的区域"));
    row(QStringLiteral("置顶图片"), QStringLiteral("pin"), "pin-action", [this] {
        pinFromSource(QStringLiteral("menu"));
    })->setProperty("menuDetail", QStringLiteral("先在桌面或文件夹选中图片，或复制图片"));
    row(QStringLiteral("打开图片并置顶…"), QStringLiteral("folder"), nullptr,
        [this] { openFiles(); });
    row(QStringLiteral("继续上次截图"), QStringLiteral("reopen"), nullptr, [this] {
        recover();
    })->setObjectName(QStringLiteral("recover-action"));
    row(QStringLiteral("隐藏置顶图片"), QStringLiteral("hide"), nullptr, [this] {
        togglePins();
    })->setObjectName(QStringLiteral("pins-action"));
    menu_.addSeparator();
    row(QStringLiteral("设置…"), QStringLiteral("settings"), "settings-action",
        [this] { showSettings(); });
    updateAction_ = row(QStringLiteral("检查更新…"), QStringLiteral("reopen"), nullptr,
                        [this] { showUpdates(); });
    row(QStringLiteral("关于 Sorvani"), QStringLiteral("info"), nullptr, [this] { showAbout(); });
    // Runs after updateAction_ is set, because it also writes that row's text. This first call
    // gives the tray icon its image before anything shows it.
    syncUpdateIndicators();
    row(QStringLiteral("退出 Sorvani"), QStringLiteral("quit"), "quit-action", [this] { quit(); });
    auto* note = new QAction(QStringLiteral("置顶图片和最近截图仅在本次运行保留"), &menu_);
    note->setProperty("menuNote", true);
    note->setEnabled(false);
    menu_.addAction(note);
}

// Can run twice for one opening, from showMenu() and from the menu's aboutToShow signal. The
// second run keeps the snapshot already held, so the selection is not read again.
void Controller::refreshMenu() {
    if (!heldSnapshot_)
        heldSnapshot_ = platform::snapshotSelection(pinSourceWindow_);
    const auto rowNamed = [this](const char* name) {
        return menu_.findChild<QAction*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
    };
    if (QAction* recoverRow = rowNamed("recover-action"))
        recoverRow->setVisible(recovery_ != nullptr);
    updateMenu();
    bool anyPin = false;
    bool anyVisible = false;
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor || editor->capture || editor->closing)
            continue;
        anyPin = true;
        anyVisible = anyVisible || editor->isVisible();
    }
    // One visible pin is enough for the "hide" text: with one shown and one hidden the row offers
    // to hide, which is what togglePins() then does. Without pins the row is disabled.
    if (QAction* pinsRow = rowNamed("pins-action")) {
        pinsRow->setEnabled(anyPin);
        pinsRow->setText(anyVisible ? QStringLiteral("隐藏置顶图片")
                                    : QStringLiteral("显示置顶图片"));
    }
}

void Controller::releaseMenuSnapshot(quint64 request) {
    if (heldSnapshot_ && heldSnapshot_->request == request) {
        heldSnapshot_.reset();
        pinSourceWindow_ = 0;
    }
}

int Controller::updateStage() const {
    return updateService_.state.stage;
}

// Redraws the tray icon and the update row only when the badge changes. updateIndicatorsSynced_
// forces the first pass, where the badge is normally false and equals the initial
// updateBadgeShown_.
void Controller::syncUpdateIndicators() {
    // The badge goes away as soon as installing starts, even while the stage is still 6.
    const bool badge = updateStage() == 6 && !installing_;
    if (updateIndicatorsSynced_ && badge == updateBadgeShown_)
        return;
    updateBadgeShown_ = badge;
    updateIndicatorsSynced_ = true;
    if (updateAction_) {
        updateAction_->setProperty("updateBadge", badge);
        updateAction_->setText(badge ? QStringLiteral("更新已准备好…")
                                     : QStringLiteral("检查更新…"));
    }
    const QImage source(QStringLiteral(":/icons/app-icon-256.png"));
    QImage composed = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        const qreal w = composed.width();
        const qreal h = composed.height();
        QPainter painter(&composed);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // SourceAtop paints only where the icon already has pixels and keeps their alpha, so the
        // enlarged picture cannot spill over the icon's outline.
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        // Draws the middle 62 % of the picture over 86.8 % of the icon, an enlargement of 1.4
        // times that keeps the motif readable at tray sizes.
        painter.drawImage(QRectF(0.066 * w, 0.066 * h, 0.868 * w, 0.868 * h), source,
                          QRectF(0.19 * w, 0.19 * h, 0.62 * w, 0.62 * h));
    }
    QIcon icon;
    for (const int side : {16, 20, 24, 28, 32, 40, 48, 64}) {
        QPixmap pixmap = QPixmap::fromImage(
            composed.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        if (badge) {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            // The outline never gets thinner than one pixel: at side 16 the factor gives 0.72 and
            // 1 is used, at side 32 it gives 1.44.
            painter.setPen(QPen(Qt::white, std::max(0.045 * side, 1.0), Qt::SolidLine));
            painter.setBrush(QColor(QStringLiteral("#C42B1C")));
            // Top right corner, 0.8 pixels from both edges. At side 16 the dot is 4.32 wide and
            // starts at x = 10.88.
            painter.drawEllipse(QRectF(side - 0.27 * side - 0.8, 0.8, 0.27 * side, 0.27 * side));
        }
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    trayIcon_.setIcon(icon);
    trayIcon_.setToolTip(badge ? QStringLiteral("Sorvani · 更新已准备好")
                               : compiledRuntimeIdentity().applicationName());
}

void Controller::trayActivated(QSystemTrayIcon::ActivationReason reason) {
    // prepareUpdateStartup() already shows the icon, but clicks do nothing until start() clears
    // the flag.
    if (updateStartup_)
        return;
    if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::Trigger) {
        // The window and its selection are read before the menu opens, because the menu can take
        // the foreground. Feedback is then placed on the area where the snapshot was taken.
        pinSourceWindow_ = platform::foregroundWindow();
        heldSnapshot_ = platform::snapshotSelection(pinSourceWindow_);
        feedbackArea_ = availableAt(heldSnapshot_->origin);
        showMenu();
    } else if (reason == QSystemTrayIcon::DoubleClick) {
        capture(QStringLiteral("system"));
    }
}

void Controller::hotkeyActivated(int action) {
    // A shortcut pressed while an input widget of this program has the focus is left alone, so it
    // does not interrupt typing.
    if (platform::isOwnForeground() && inputWidget(QApplication::focusWidget()))
        return;
    if (action == 1) {
        capture(QStringLiteral("shortcut"));
        return;
    }
    // Every action other than 1 pins. The snapshot is replaced even if one is held, since the
    // shortcut refers to what is selected now.
    pinSourceWindow_ = platform::foregroundWindow();
    heldSnapshot_ = platform::snapshotSelection(pinSourceWindow_);
    pinFromSource(QStringLiteral("shortcut"));
}

void Controller::start(bool showMenu) {
    // After prepareUpdateStartup() the shortcuts are already registered and only switched off, so
    // they are not registered a second time. The flag is read before it is cleared.
    const bool hotkeysRegistered = updateStartup_;
    updateStartup_ = false;
    // In isolated test mode shortcuts, tray icon, login item and update checks are all left out;
    // only the menu can still be shown.
    if (!isolatedTestMode_) {
        if (!hotkeysRegistered) {
            QString error;
            hotkeys_.registerShortcuts(
                settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt(),
                settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt(), &error);
        }
        refreshGuards();
        trayIcon_.show();
        enableLoginItemOnFirstStart();
        scheduleUpdateCheck();
        if (updateService_.storeEnabled())
            announceStoreUpdate();
    }
    if (showMenu)
        QTimer::singleShot(250, this, [this] { this->showMenu(); });
}

// Reads the earlier build number from the command line. With build 42 running,
// "--store-update-from=41" announces the update, while 42, 43, 0 or text that is not a number is
// passed over and the search goes on.
void Controller::announceStoreUpdate() {
    const RuntimeIdentity identity = compiledRuntimeIdentity();
    const QString option = QStringLiteral("--store-update-from=");
    for (const QString& argument : QCoreApplication::arguments()) {
        if (!argument.startsWith(option))
            continue;
        bool ok = false;
        const int from = argument.mid(option.size()).toInt(&ok);
        if (ok && from > 0 && from < identity.buildNumber) {
            const QString text =
                QStringLiteral("更新成功，已更新到 ") + identity.version() + QStringLiteral("。");
            // Queued, so the message appears once the event loop runs; returning here keeps it to
            // one message.
            QTimer::singleShot(0, this, [this, text] { feedback(text, false, false); });
            return;
        }
    }
}

void Controller::enableLoginItemOnFirstStart() {
    const QString launcher = stableLauncher();
    // A stored launchAtLogin value, even false, is a decision already made, so this step never
    // overrides it.
    if (launcher.isEmpty() || settings_.contains(QStringLiteral("launchAtLogin")))
        return;
    platform::LoginStartup login(launcher, compiledRuntimeIdentity().environmentName(),
                                 microsoftStoreDistribution());
    // Anything but a plain "off" (on already, left to the desktop, a foreign entry, an error)
    // writes nothing, so the next start looks again.
    if (login.inspect().state != 0)
        return;
    QString error;
    // The login entry is prepared first, then the setting is written, then the entry is committed.
    // A failure at either later step undoes the one before it, so the setting and the entry do not
    // end up disagreeing.
    if (login.prepare(true, &error)) {
        SettingsWriteReceipt receipt;
        const QMap<QString, QVariant> values{{QStringLiteral("launchAtLogin"), true}};
        if (!commitSettingsValues(settings_.fileName(), values, &receipt, &error)) {
            // Only a failed undo leaves a message: the rollback clears the text first.
            login.rollback(&error);
        } else {
            if (!login.commit(&error))
                rollbackSettingsValues(receipt);
            // The values were written to the file by name and not through settings_, so the sync
            // makes this object read them, or their rollback, back in.
            settings_.sync();
        }
    }
    if (!error.isEmpty())
        feedback(QStringLiteral("登录启动未能开启：") + error, true, true);
}

void Controller::prepareUpdateStartup() {
    updateStartup_ = true;
    // Switched off before registering, so that no shortcut fires until start() has run and
    // refreshes the guards.
    hotkeys_.setEnabled(false);
    QString error;
    hotkeys_.registerShortcuts(
        settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt(),
        settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt(), &error);
    trayIcon_.show();
}

// Refusals come first and change no state, so a refused call can simply be repeated later. While
// an install is being prepared the call returns without a message; once the handoff is ready, an
// open capture, prompt or dialog, or a running output, is reported instead.
void Controller::quit() {
    if (installing_ && !handoffReady_)
        return;
    const QString outputText = QStringLiteral("请先等待输出完成，或取消当前输出。");
    if (handoffReady_) {
        if (captureEditor_ || pinsFrozen_ || promptOpen_ || modalWidgetActive()) {
            feedback(QStringLiteral("请先结束当前截图或系统面板，再安装更新。"), true, true);
            return;
        }
        if (outputRunning_) {
            feedback(outputText, true, true);
            return;
        }
        QString error;
        // The handoff is committed last, after every check that could still refuse. If it fails,
        // the program stays open and shows the error or a general text.
        if (!handoff_ || !handoff_->commit(&error)) {
            feedback(error.isEmpty() ? QStringLiteral("安装交接已取消，当前版本仍可继续使用。")
                                     : error,
                     true, true);
            return;
        }
    } else if (outputRunning_) {
        feedback(outputText, true, true);
        return;
    }
    // Unsaved settings are reviewed here once the settings window exists.
    quitting_ = true;
    hotkeys_.setEnabled(false);
    // exit() works only on a running event loop; before one has started, the call just sets
    // quitting_ and turns the shortcuts off.
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

void Controller::showMenu() {
    if (!heldSnapshot_)
        heldSnapshot_ = platform::snapshotSelection(pinSourceWindow_);
    refreshMenu();
    menu_.popupPanel(QCursor::pos());
}

// Brings all pins to one state: if any is visible all are hidden, otherwise all are shown. A mixed
// set of one shown and one hidden therefore ends up hidden.
void Controller::togglePins() {
    if (!entryAvailable())
        return;
    toolbar_.hide();
    std::vector<ui::Editor*> pins;
    bool anyVisible = false;
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (!editor || editor->capture || editor->closing)
            continue;
        pins.push_back(editor.data());
        anyVisible = anyVisible || editor->isVisible();
    }
    bool changedAny = false;
    for (ui::Editor* pin : pins) {
        // Compared before setVisible() alters the answer: a pin whose visibility equals anyVisible
        // is about to change. With no pins nothing is recorded.
        changedAny = changedAny || pin->isVisible() == anyVisible;
        pin->setVisible(!anyVisible);
    }
    if (changedAny)
        recordOperation(anyVisible ? QStringLiteral("hide") : QStringLiteral("restore"),
                        QStringLiteral("menu"), QStringLiteral("success"), -1, QString());
    // The toolbar was hidden above, so after showing the pins the first one still in editing
    // becomes active again and changed() offers it the toolbar.
    if (!anyVisible) {
        for (ui::Editor* pin : pins) {
            if (pin->editing) {
                activeEditor_ = pin;
                changed(pin);
                break;
            }
        }
    }
    refreshGuards();
}

void Controller::showAbout() {
    if (promptOpen_ || pinsFrozen_ || modalWidgetActive() || captureEditor_)
        return;
    // The guarded pointer turns null when the window is deleted, so the next call builds a new
    // one; a living window is shown and raised instead.
    if (!aboutWindow_) {
        aboutWindow_ = new AboutWindow(nullptr);
        aboutWindow_->show();
    } else {
        aboutWindow_->show();
        aboutWindow_->raise();
    }
    aboutWindow_->activateWindow();
}

// Shortcuts can fail to register before the statistics object is attached, so failures of either
// action are looked up and reported here. Passing null detaches it, and recordOperation() then
// does nothing.
void Controller::setProductStats(ProductStats* stats) {
    stats_ = stats;
    if (stats_ && (hotkeys_.actionRegistrationFailed(1) || hotkeys_.actionRegistrationFailed(2)))
        stats_->fault(QStringLiteral("startup"), QStringLiteral("shortcut_conflict"));
}

void Controller::recordOperation(const QString& operation, const QString& trigger,
                                 const QString& outcome, qint64 milliseconds,
                                 const QString& reason) {
    if (stats_)
        stats_->operation(operation, trigger, outcome, milliseconds, reason);
}

bool Controller::modalWidgetActive() const {
    return QApplication::activeModalWidget() != nullptr;
}

} // namespace sorvani::application
