// The settings and the menu rows that show the shortcuts: the settings window built from the
// settings file, its save checked and committed as one transaction.

#include "application/controller.h"

#include "application/error_text.h"
#include "application/runtime_identity.h"
#include "application/settings_store.h"
#include "application/settings_transaction.h"
#include "application/utility_windows.h"
#include "platform/login_startup.h"
#include "ui/editor.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QTimer>

namespace sorvani::application {

namespace {

// Both defaults use Qt's combined key form, with modifier bits above the key code: 0x08000000 is
// Alt and 0x51 is Q. QKeySequence in updateMenu reads the same form.
constexpr int defaultPinKey = 0x08000051;     // Alt+Q
constexpr int defaultCaptureKey = 0x01000030; // F1

} // namespace

// Asks whether a new action may start, and finishes half-typed input on the way, so a true result
// can have side effects. Refusals that change nothing come first, then the toolbar's pending
// inputs, then the editors.
bool Controller::entryAvailable() {
    if (outputRunning_ || promptOpen_ || modalWidgetActive() || captureEditor_ || pinsFrozen_) {
        feedback(QStringLiteral("请先完成当前操作。"), false, false);
        return false;
    }
    if (!toolbar_.flushPendingInputs())
        return false;
    // This pass only looks. Committing in the same loop could store the first editor's text and
    // then refuse because the second is in a drag.
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor && (editor->isGesturing() || editor->isComposing())) {
            feedback(QStringLiteral("请先完成当前输入或拖动。"), false, false);
            return false;
        }
    }
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor && !editor->commitText())
            return false;
    }
    return true;
}

void Controller::updateMenu() {
    // The row names the chord that is registered, which need not be the stored one: a hand
    // edit of the file or a change that failed leaves the old registration in force.
    const auto rowText = [this](const QString& text, int action) {
        // Zero means that no chord is registered, so the row shows its bare label.
        const int shortcut = hotkeys_.registeredShortcut(action);
        if (shortcut == 0)
            return text;
        return text + QLatin1Char('\t') +
               QKeySequence(shortcut).toString(QKeySequence::NativeText);
    };
    // Labels are built from the fixed text rather than from the row's current one, so repeated
    // calls do not append a second chord.
    for (QAction* row : menu_.actions()) {
        if (row->objectName() == QLatin1String("capture-action"))
            row->setText(rowText(QStringLiteral("截图"), 1));
        else if (row->objectName() == QLatin1String("pin-action"))
            row->setText(rowText(QStringLiteral("置顶图片"), 2));
    }
}

platform::LoginStartup Controller::loginStartupAdapter(bool* development) const {
    const RuntimeIdentity identity = compiledRuntimeIdentity();
    // A development build in isolated test mode falls through to the ordinary adapter, and the
    // caller then sees false in development.
    const bool developmentAdapter =
        identity.environment == RuntimeIdentity::Development && !isolatedTestMode_;
    if (development)
        *development = developmentAdapter;
    if (developmentAdapter)
        return platform::LoginStartup::forDevelopmentApplication(identity.environmentName());
    return platform::LoginStartup(stableLauncher(), identity.environmentName(),
                                  microsoftStoreDistribution());
}

void Controller::showSettings() {
    if (!entryAvailable())
        return;
    if (settingsWindow_) {
        settingsWindow_->present();
        return;
    }
    const RuntimeIdentity identity = compiledRuntimeIdentity();
    SettingsDraft draft;
    draft.captureKey = platform::normalizedShortcut(
        settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt());
    draft.pinKey = platform::normalizedShortcut(
        settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt());
    draft.format = settings_.value(QStringLiteral("format"), QStringLiteral("png")).toString();
    draft.folder =
        settings_.value(QStringLiteral("folder"), identity.defaultOutputDirectory()).toString();
    draft.toolbarAppearance =
        settings_.value(QStringLiteral("toolbarAppearance")).toString() == QLatin1String("light")
            ? QStringLiteral("light")
            : QStringLiteral("dark");

    bool development = false;
    const platform::LoginStartup startup = loginStartupAdapter(&development);
    const platform::StartupStatus status = startup.inspect();
    // The choice is offered only when the login item was read as off (0) or on (1). State 3, for
    // example, makes it unavailable, and commitDraft then leaves the login item alone.
    draft.loginStartupAvailable = !isolatedTestMode_ &&
                                  (development || !stableLauncher().isEmpty()) &&
                                  (status.state == 0 || status.state == 1);
    // The source closest to the real login item wins: the system's own decision, then the
    // inspected state, then the stored value. State 3 without a system decision therefore shows
    // the stored value, or off when none is stored.
    if (status.systemDecided)
        draft.launchAtLogin = status.systemEnabled;
    else if (status.state == 0 || status.state == 1)
        draft.launchAtLogin = status.state == 1;
    else
        draft.launchAtLogin = settings_.value(QStringLiteral("launchAtLogin"), false).toBool();
    switch (status.state) {
    case 2:
        draft.loginStartupManagedElsewhere = true;
        draft.loginStartupNote =
            QStringLiteral("此登录项由 Windows 管理，请在系统设置中查看实际状态。");
        break;
    case 3:
        draft.loginStartupManagedElsewhere = true;
        draft.loginStartupNote =
            QStringLiteral("登录项指向其他安装，已保留原项，请先在系统设置中处理。");
        break;
    case 4:
        draft.loginStartupManagedElsewhere = true;
        draft.loginStartupNote =
            QStringLiteral("暂时无法读取登录项，请在系统设置中查看实际状态。");
        break;
    default:
        if (development)
            draft.loginStartupNote = QStringLiteral("登录 Windows 后启动 Sorvani Dev，驻留系统托盘。");
        else if (status.state == 5)
            draft.loginStartupNote = QStringLiteral("自动测试不修改系统登录启动项。");
        break;
    }
    draft.autoUpdate = automaticUpdatePreference(settings_, identity);
    draft.updatesEnabled = !isolatedTestMode_ && updateService_.updatesEnabled();

    auto* window = new SettingsWindow(draft, nullptr);
    // The member must be set first, because syncShortcutWarnings does nothing while it is null.
    settingsWindow_ = window;
    refreshGuards();
    syncShortcutWarnings();
    // Captured by value at opening, so commitDraft can tell whether the user changed the box.
    const bool initialLaunchAtLogin = draft.launchAtLogin;
    window->onSave = [this, initialLaunchAtLogin](const SettingsDraft& edited, QString* error) {
        return saveSettings(edited, initialLaunchAtLogin, error);
    };
    // The signal arrives while the window is still being destroyed. The zero timer lets the guards
    // be computed after that, and with this as context it is dropped if the controller goes first.
    connect(window, &QObject::destroyed, this,
            [this] { QTimer::singleShot(0, this, [this] { refreshGuards(); }); });
    window->present();
}

bool Controller::saveSettings(const SettingsDraft& draft, bool initialLaunchAtLogin,
                              QString* error) {
    refreshGuards();
    const bool saved = commitDraft(draft, initialLaunchAtLogin, error);
    refreshGuards();
    return saved;
}

// Checks the whole draft before the transaction, and touches the running program only after it
// succeeds. A refusal hands its reason out through error.
bool Controller::commitDraft(const SettingsDraft& draft, bool initialLaunchAtLogin,
                             QString* error) {
    const QString path = settings_.fileName();
    const SettingsSchemaCheck check = checkSettingsSchema(path);
    if (!check.ok)
        return fail(error, QStringLiteral("当前设置版本较新、格式损坏或无法读取，未修改原文件。") +
                      check.error);
    QString text;
    const int captureKey = platform::normalizedShortcut(draft.captureKey, &text);
    if (captureKey == 0)
        return fail(error, text);
    const int pinKey = platform::normalizedShortcut(draft.pinKey, &text);
    if (pinKey == 0)
        return fail(error, text);
    // Compared after normalization, so it is the resulting chords that must differ, not the raw
    // numbers in the draft.
    if (captureKey == pinKey)
        return fail(error, QStringLiteral("两个快捷键不能相同。"));
    if (draft.folder.isEmpty())
        return fail(error, QStringLiteral("请选择保存位置。"));
    if (!QFileInfo(draft.folder).isDir()) {
        // Only the build's own default folder is made again; any other missing folder may be
        // a drive that is gone, and the user chooses anew.
        const bool recreated =
            draft.folder == compiledRuntimeIdentity().defaultOutputDirectory() &&
            QDir().mkpath(draft.folder) && QFileInfo(draft.folder).isDir();
        if (!recreated)
            return fail(error, QStringLiteral("保存位置已不可用，请重新选择文件夹。"));
    }

    SettingsTransaction transaction;
    transaction.path = path;
    transaction.previousCaptureKey =
        settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt();
    transaction.previousPinKey = settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt();
    platform::LoginStartup startup = loginStartupAdapter(nullptr);
    // Compared with the state shown at opening, not with the stored key, since the box may have
    // come from the system.
    transaction.loginStartupChanged =
        draft.loginStartupAvailable && draft.launchAtLogin != initialLaunchAtLogin;
    transaction.values = {{QStringLiteral("captureKey"), captureKey},
                          {QStringLiteral("pinKey"), pinKey},
                          {QStringLiteral("format"), draft.format},
                          {QStringLiteral("folder"), draft.folder},
                          {QStringLiteral("toolbarAppearance"), draft.toolbarAppearance},
                          {QStringLiteral("autoUpdate"), draft.autoUpdate}};
    // Left out when unchanged, so saving another option does not write a system-derived state into
    // the file.
    if (transaction.loginStartupChanged)
        transaction.values.insert(QStringLiteral("launchAtLogin"), draft.launchAtLogin);
    // The old numbers are raw and the new ones normalized. Changing F1 to F2 while Alt+Q stays
    // sets the flag, as one difference is enough.
    transaction.hotkeysChanged =
        !isolatedTestMode_ &&
        (transaction.previousCaptureKey != captureKey || transaction.previousPinKey != pinKey);
    if (!commitSettingsTransaction(transaction, hotkeys_, startup, error))
        return false;

    // The transaction receives the path, not settings_. Syncing makes QSettings take in the file's
    // new values, which scheduleUpdateCheck reads below.
    settings_.sync();
    // Turning automatic updates off also stops an automatic check under way. The flag is cleared
    // before the cancel, so a state change caused by it is not taken in updateStateChanged for a
    // finished check and stores no check time.
    if (!draft.autoUpdate && automaticCheck_) {
        automaticCheck_ = false;
        updateService_.cancel();
        if (updateWindow_)
            updateWindow_->close();
    }
    toolbar_.setAppearance(draft.toolbarAppearance);
    updateMenu();
    // Runs for both choices: it stops the old timer first and starts none when updates are off.
    scheduleUpdateCheck();
    return true;
}

// Action 1 is the capture chord and 2 the pin chord, as in updateMenu.
void Controller::syncShortcutWarnings() {
    if (settingsWindow_)
        settingsWindow_->setShortcutRegistrationFailures(hotkeys_.actionRegistrationFailed(1),
                                                         hotkeys_.actionRegistrationFailed(2));
}

} // namespace sorvani::application
