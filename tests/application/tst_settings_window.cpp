// The settings window: its folder list and chooser, the draft it hands out, saving through the
// hook, the login and update rows, and when it resizes. HOME and the XDG folders point at a
// private tree.

#include "application/utility_windows.h"
#include "application/utility_windows_fields.h"
#include "platform/startup_settings.h"
#include "testkit/offscreen_screens.h"
#include "ui/options_menu.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace sorvani;
using application::SettingsDraft;
using application::SettingsWindow;
using application::detail::SettingsComboBox;
using application::detail::ShortcutRecorder;
using application::detail::Toggle;

namespace {

// Reads HOME on each call. main() points HOME at the private tree before any test runs, so paths
// built from this never reach the real home folder.
QString home() {
    return QDir::homePath();
}

// With no user-dirs file in the private config folder, Qt falls back to the Pictures folder under
// HOME, which main() creates.
QString pictures() {
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

QStringList itemTexts(QComboBox* box) {
    QStringList texts;
    for (int index = 0; index < box->count(); ++index)
        texts << box->itemText(index);
    return texts;
}

// Finds a descendant by object name and type, and gives null when nothing matches. Most callers
// use the result unchecked, so a renamed control crashes the test; the store build test relies on
// the null to prove that a toggle is absent.
template <typename T>
T* child(QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
}

// Matches the full visible caption, so a changed button text yields null here and breaks the
// callers that click the result directly.
QPushButton* button(QWidget* window, const QString& text) {
    for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

/// Answers the next modal folder chooser from a timer, once it shows.
class ChooserAnswer : public QObject {
public:
    // Must exist before the action that opens the dialog: a modal dialog holds the caller in its
    // own event loop, and only a timer that is already running can act inside it.
    explicit ChooserAnswer(std::function<void(QFileDialog*)> answer) : answer(std::move(answer)) {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped before the answer runs, so that one instance answers one dialog even if the
            // answer lets further events through.
            timer.stop();
            caption = dialog->windowTitle();
            // Read before the answer, which may move the dialog to another directory.
            startDirectory = dialog->directory().absolutePath();
            // The qualifier is needed: the plain name would mean the constructor's parameter,
            // which this lambda does not capture and which has been moved from.
            this->answer(dialog);
        });
        timer.start();
    }

    QString caption;
    QString startDirectory;

private:
    std::function<void(QFileDialog*)> answer;
    QTimer timer;
};

/// Catches the URLs the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Qt calls the handler by its name, so open() has to stay a slot with this signature. The
    // destructor unregisters it, or later file URLs would be sent to a destroyed object.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

/// Counts the resizes of a widget.
class ResizeCounter : public QObject {
public:
    int resizes = 0;

protected:
    // Returns false so that the watched widget still handles its own resize; counting must not
    // change the layout under test.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            ++resizes;
        return false;
    }
};

} // namespace

// Each test builds its own window from a SettingsDraft, drives the real controls and compares
// draft() and modified() with what it expects. The window deletes itself on close, so tests that
// keep it on the stack switch WA_DeleteOnClose off, while tests about closing allocate it and
// watch it through a QPointer.
class SettingsWindowTest : public QObject {
    Q_OBJECT
private slots:
    // The four standard folders come first and the chooser last. A folder outside the four gets
    // one extra item just before the chooser, labelled with its last path component, so
    // /work/reports under home shows as "reports".
    void folderList_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("shown");
        const QStringList standard{QStringLiteral("下载"), QStringLiteral("桌面"), QStringLiteral("文档"),
                                   QStringLiteral("图片")};
        const QString chooser = QStringLiteral("选择文件夹…");
        QTest::newRow("standard folder") << pictures() << standard + QStringList{chooser}
                                         << QStringLiteral("图片") << pictures();
        const QString foreign = home() + QStringLiteral("/work/reports");
        QTest::newRow("foreign folder") << foreign << standard + QStringList{QStringLiteral("reports"), chooser}
                                        << QStringLiteral("reports") << foreign;
        // The root path has no last component, so the path itself serves as the label.
        QTest::newRow("root") << QStringLiteral("/") << standard + QStringList{QStringLiteral("/"), chooser}
                              << QStringLiteral("/") << QStringLiteral("/");
        // No blank item that would act as the chooser: the box rests on the chooser itself.
        QTest::newRow("no folder") << QString() << standard + QStringList{chooser} << chooser << chooser;
        // Paths are compared case-sensitively: the upper-cased Pictures path is not the standard
        // folder and gets its own item, "PICTURES".
        QTest::newRow("other case is another folder")
            << pictures().toUpper() << standard + QStringList{QFileInfo(pictures().toUpper()).fileName(), chooser}
            << QFileInfo(pictures().toUpper()).fileName() << pictures().toUpper();
    }
    void folderList() {
        QFETCH(QString, folder);
        QFETCH(QStringList, texts);
        QFETCH(QString, current);
        QFETCH(QString, shown);
        SettingsDraft draft;
        draft.folder = folder;
        SettingsWindow window(draft, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* box = child<SettingsComboBox>(&window, "folder-box");
        QCOMPARE(itemTexts(box), texts);
        QCOMPARE(box->currentText(), current);
        // The item text is the short label, while shownText() gives the full path. With no folder
        // set, both are the chooser's caption.
        QCOMPARE(box->shownText(), shown);
        QCOMPARE(box->toolTip(), folder);
        QCOMPARE(box->accessibleDescription(), folder);
        // Each standard item carries its path as item data; the label alone would not tell where
        // the folder is.
        QCOMPARE(box->itemData(0).toString(), home() + QStringLiteral("/Downloads"));
        QCOMPARE(window.draft().folder, folder);
        // Filling the box must not count as an edit, not even with an empty folder, where the box
        // rests on the chooser item.
        QVERIFY(!window.modified());
    }

    // The count includes the chooser: four standard folders and the chooser make 5, and a folder
    // not yet listed makes 6. Picking a listed folder selects its item instead of adding a second
    // one.
    void chooser_data() {
        QTest::addColumn<QString>("answer"); // empty: cancelled
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("count");
        QTest::newRow("cancelled") << QString() << QStringLiteral("图片") << 5;
        QTest::newRow("a listed folder") << home() + QStringLiteral("/Downloads") << QStringLiteral("下载") << 5;
        QTest::newRow("a new folder") << home() + QStringLiteral("/work/reports") << QStringLiteral("reports") << 6;
    }
    void chooser() {
        QFETCH(QString, answer);
        QFETCH(QString, current);
        QFETCH(int, count);
        SettingsDraft draft;
        draft.folder = pictures();
        SettingsWindow window(draft, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        auto* box = child<SettingsComboBox>(&window, "folder-box");
        // Created before the menu action is triggered, because trigger() returns only after the
        // dialog has closed. The comparisons below rely on that.
        ChooserAnswer chooserAnswer([answer](QFileDialog* dialog) {
            if (answer.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(answer);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        box->showPopup();
        // The chooser is the last entry of the menu, as it is in the box.
        box->optionsMenu()->actions().last()->trigger();
        QCOMPARE(chooserAnswer.caption, QStringLiteral("默认保存位置"));
        QCOMPARE(chooserAnswer.startDirectory, pictures());
        QCOMPARE(box->currentText(), current);
        QCOMPARE(box->count(), count);
        QCOMPARE(box->itemText(count - 1), QStringLiteral("选择文件夹…"));
        // Cancelling must put the box back on the earlier folder and leave the draft unmodified,
        // rather than leave the chooser item selected.
        const QString folder = answer.isEmpty() ? pictures() : answer;
        QCOMPARE(window.draft().folder, folder);
        QCOMPARE(box->toolTip(), folder);
        QCOMPARE(window.modified(), !answer.isEmpty());
    }

    void draftFollowsEachControl_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("store");
        QTest::newRow("capture shortcut") << "capture-shortcut" << false;
        QTest::newRow("pin shortcut") << "pin-shortcut" << false;
        QTest::newRow("appearance") << "appearance-box" << false;
        QTest::newRow("format") << "format-box" << false;
        QTest::newRow("folder") << "folder-box" << false;
        QTest::newRow("launch at login") << "login-toggle" << false;
        QTest::newRow("automatic updates") << "update-toggle" << false;
        QTest::newRow("store: launch at login") << "login-toggle" << true;
    }
    // Changes one control, expects exactly one field of the draft to follow, then takes the change
    // back. The type of the widget found decides how it is driven; its name decides which field is
    // expected to change.
    void draftFollowsEachControl() {
        QFETCH(QString, control);
        QFETCH(bool, store);
        SettingsDraft baseline;
        baseline.folder = pictures();
        // A toggle that is unavailable would be disabled, and click() does nothing on a disabled
        // button.
        baseline.loginStartupAvailable = true;
        // Starts off, so that the single click below has to turn it on.
        baseline.autoUpdate = false;
        SettingsWindow window(baseline, nullptr, store);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        QCOMPARE(window.draft(), baseline);
        QVERIFY(!window.modified());
        SettingsDraft expected = baseline;
        std::function<void()> undo;
        QWidget* widget = window.findChild<QWidget*>(control);
        QVERIFY(widget);
        if (auto* recorder = qobject_cast<ShortcutRecorder*>(widget)) {
            const QKeySequence before = recorder->keySequence();
            // The draft keeps a shortcut as one integer, key and modifiers combined, so the
            // expected value is built with toCombined().
            recorder->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_K));
            (control == QLatin1String("capture-shortcut") ? expected.captureKey : expected.pinKey) =
                QKeyCombination(Qt::CTRL | Qt::Key_K).toCombined();
            undo = [recorder, before] { recorder->setKeySequence(before); };
        } else if (auto* box = qobject_cast<SettingsComboBox*>(widget)) {
            const int before = box->currentIndex();
            // Any index other than the current one will do. The folder box starts on Pictures,
            // index 3, and goes to 0, Downloads; the appearance and format boxes start at 0 and go
            // to 1, "light" and "jpg".
            box->setCurrentIndex(before == 0 ? 1 : 0);
            if (control == QLatin1String("appearance-box"))
                expected.toolbarAppearance = QStringLiteral("light");
            else if (control == QLatin1String("format-box"))
                expected.format = QStringLiteral("jpg");
            else
                expected.folder = home() + QStringLiteral("/Downloads");
            undo = [box, before] { box->setCurrentIndex(before); };
        } else {
            auto* toggle = qobject_cast<Toggle*>(widget);
            QVERIFY(toggle);
            toggle->click();
            (control == QLatin1String("login-toggle") ? expected.launchAtLogin : expected.autoUpdate) = true;
            undo = [toggle] { toggle->click(); };
        }
        QCOMPARE(window.draft(), expected);
        QVERIFY(window.modified());
        // modified() has to compare with the baseline: a flag that is merely set on the first edit
        // would stay true after the value is put back.
        undo();
        QVERIFY(!window.modified());
    }

    void storeBuildKeepsTheBaselinesAutoUpdate_data() {
        QTest::addColumn<bool>("autoUpdate");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    // The store build has no update toggle to read from, so draft() must carry the baseline's
    // value through. Otherwise saving any other setting would silently change this one.
    void storeBuildKeepsTheBaselinesAutoUpdate() {
        QFETCH(bool, autoUpdate);
        SettingsDraft baseline;
        baseline.autoUpdate = autoUpdate;
        SettingsWindow window(baseline, nullptr, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        QVERIFY(!child<Toggle>(&window, "update-toggle"));
        auto* managed = child<QLabel>(&window, "store-update-managed");
        QVERIFY(managed);
        QCOMPARE(managed->text(), QStringLiteral("由 Microsoft Store 管理"));
        QVERIFY(!managed->wordWrap());
        QCOMPARE(window.draft().autoUpdate, autoUpdate);
        QVERIFY(!window.modified());
    }

    void rowTexts() {
        SettingsDraft draft;
        SettingsWindow direct(draft, nullptr, false);
        direct.setAttribute(Qt::WA_DeleteOnClose, false);
        QStringList texts;
        for (QLabel* text : direct.findChildren<QLabel*>())
            texts << text->text();
        // Checks that each text occurs somewhere among the labels, hidden ones included. Extra
        // labels and a different order do not fail the test.
        for (const char* wanted :
             {"Sorvani", "面向日常办公的轻量屏幕助手", "外观", "快捷键", "保存", "通用", "工具栏外观",
              "用于截图与置顶图片的编辑工具栏", "截图快捷键", "点击右侧，然后按下新的快捷键",
              "图片置顶快捷键", "优先置顶桌面或文件夹中选中的图片，否则使用剪贴板图片", "默认格式",
              "默认位置", "用于新截图和置顶图片的首次保存", "登录时自动启动 Sorvani",
              "登录 Windows 后自动启动，驻留系统托盘。", "自动检查更新", "更新源可用后，每24小时检查一次",
              "默认快捷键 F1 ／ Alt+Q（部分键盘需配合 Fn）"})
            QVERIFY2(texts.contains(QString::fromUtf8(wanted)), wanted);
        QCOMPARE(direct.windowTitle(), QStringLiteral("Sorvani 设置"));
        QCOMPARE(child<Toggle>(&direct, "update-toggle")->toolTip(),
                 QStringLiteral("当前版本尚未配置更新源；开关偏好会保存，更新源可用后生效。"));
        // The window has not been shown, so it has no frame yet and its own width is the full 540.
        QCOMPARE(direct.width(), 540);

        // With an update source the row describes automatic downloads and the toggle loses its
        // explanatory tooltip. The login note must appear both as a label and as the toggle's
        // tooltip.
        draft.updatesEnabled = true;
        draft.loginStartupNote = QStringLiteral("由桌面的启动设置决定。");
        SettingsWindow configured(draft, nullptr, false);
        configured.setAttribute(Qt::WA_DeleteOnClose, false);
        texts.clear();
        for (QLabel* text : configured.findChildren<QLabel*>())
            texts << text->text();
        QVERIFY(texts.contains(QStringLiteral("应用运行时自动检查并下载更新")));
        QVERIFY(texts.contains(QStringLiteral("由桌面的启动设置决定。")));
        QVERIFY(child<Toggle>(&configured, "update-toggle")->toolTip().isEmpty());
        QCOMPARE(child<Toggle>(&configured, "login-toggle")->toolTip(), draft.loginStartupNote);
    }

    // Only a hook that returns true closes the window. A refusal or a missing hook keeps it open
    // with the edits intact, and an error label shows only if the hook supplied a text.
    void save_data() {
        QTest::addColumn<int>("hook"); // 0 none, 1 accepts, 2 refuses with a text, 3 refuses silently
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("shownError");
        QTest::newRow("accepted") << 1 << true << QString();
        QTest::newRow("refused with a text") << 2 << false << QStringLiteral("两个快捷键不能相同。");
        QTest::newRow("refused without a text") << 3 << false << QString();
        QTest::newRow("no hook") << 0 << false << QString();
    }
    void save() {
        QFETCH(int, hook);
        QFETCH(bool, closed);
        QFETCH(QString, shownError);
        SettingsDraft baseline;
        baseline.folder = pictures();
        // Allocated on the heap because an accepted save deletes it; the QPointer then turns null,
        // which is how the test sees that it closed.
        QPointer<SettingsWindow> window = new SettingsWindow(baseline, nullptr, false);
        window->show();
        // Index 1 is "jpg". The edit makes the window modified, and the same value is looked for
        // in what the hook receives and in the draft after a refusal.
        child<SettingsComboBox>(window, "format-box")->setCurrentIndex(1);
        int calls = 0;
        SettingsDraft handed;
        if (hook != 0) {
            window->onSave = [&, hook](const SettingsDraft& draft, QString* error) {
                ++calls;
                handed = draft;
                if (hook == 2)
                    *error = QStringLiteral("两个快捷键不能相同。");
                return hook == 1;
            };
        }
        button(window, QStringLiteral("保存设置"))->click();
        QCOMPARE(calls, hook == 0 ? 0 : 1);
        if (hook != 0)
            QCOMPARE(handed.format, QStringLiteral("jpg"));
        // Closing only posts the deletion, and no event loop runs here to carry it out, so it is
        // delivered by hand before the pointer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(window.isNull(), closed);
        if (window) {
            auto* error = child<QLabel>(window, "settings-error");
            QCOMPARE(error->text(), shownError);
            QCOMPARE(error->isVisible(), !shownError.isEmpty());
            QVERIFY(window->modified());
            QCOMPARE(window->draft().format, QStringLiteral("jpg"));
            if (!shownError.isEmpty()) {
                // In sight, not below the fold.
                QCoreApplication::processEvents();
                auto* scroll = child<QScrollArea>(window, "settings-scroll");
                // The label's rectangle in viewport coordinates. It must lie wholly inside the
                // visible part, so the window has to scroll to a new error by itself.
                const QRect inViewport(error->mapTo(scroll->viewport(), QPoint(0, 0)), error->size());
                QVERIFY(scroll->viewport()->rect().contains(inViewport));
            }
            delete window;
        }
    }

    // After an accepted save the saved values become the baseline: the draft still says "light",
    // yet modified() is false.
    void acceptedSaveMovesTheBaseline() {
        SettingsWindow window(SettingsDraft{}, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.onSave = [](const SettingsDraft&, QString*) { return true; };
        child<SettingsComboBox>(&window, "appearance-box")->setCurrentIndex(1);
        QVERIFY(window.modified());
        QString error = QStringLiteral("untouched");
        QVERIFY(window.saveChanges(&error));
        QVERIFY(!window.modified());
        QCOMPARE(window.draft().toolbarAppearance, QStringLiteral("light"));
        // With no hook, saving fails and leaves the caller's error string as it was, so a caller
        // cannot count on a text after every failure.
        window.onSave = nullptr;
        QVERIFY(!window.saveChanges(&error));
        QCOMPARE(error, QStringLiteral("untouched"));
    }

    void restoreThenCancelCallsNoHook() {
        SettingsDraft baseline;
        // Both shortcuts start away from the defaults, so that restoring them is a visible change.
        baseline.captureKey = QKeyCombination(Qt::CTRL | Qt::Key_1).toCombined();
        baseline.pinKey = QKeyCombination(Qt::CTRL | Qt::Key_2).toCombined();
        QPointer<SettingsWindow> window = new SettingsWindow(baseline, nullptr, false);
        int calls = 0;
        window->onSave = [&calls](const SettingsDraft&, QString*) { ++calls; return true; };
        window->show();
        button(window, QStringLiteral("恢复默认"))->click();
        // The Qt codes for the default shortcuts: 0x01000030 is F1, and 0x08000051 is the Alt
        // modifier 0x08000000 plus Q, 0x51.
        QCOMPARE(window->draft().captureKey, 0x01000030);
        QCOMPARE(window->draft().pinKey, 0x08000051);
        // Cancel closes at once although the draft differs from the baseline, and the restored
        // defaults are dropped without reaching the hook.
        button(window, QStringLiteral("取消"))->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.isNull());
        QCOMPARE(calls, 0);
    }

    void escapeClosesTheWindow() {
        QPointer<SettingsWindow> window = new SettingsWindow(SettingsDraft{}, nullptr, false);
        window->show();
        QTest::keyClick(window, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.isNull());
    }

    // The toggle is enabled only when login startup is available and not managed elsewhere. The
    // button to the system settings depends on the second condition alone, so it appears in the
    // unavailable case too.
    void loginRow_data() {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("managedElsewhere");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("available") << true << false << true;
        QTest::newRow("unavailable") << false << false << false;
        QTest::newRow("managed elsewhere") << true << true << false;
        QTest::newRow("unavailable, managed elsewhere") << false << true << false;
    }
    void loginRow() {
        QFETCH(bool, available);
        QFETCH(bool, managedElsewhere);
        QFETCH(bool, enabled);
        SettingsDraft draft;
        draft.launchAtLogin = true;
        draft.loginStartupAvailable = available;
        draft.loginStartupManagedElsewhere = managedElsewhere;
        SettingsWindow window(draft, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        auto* toggle = child<Toggle>(&window, "login-toggle");
        QCOMPARE(toggle->isEnabled(), enabled);
        // A disabled toggle still shows the draft's value rather than falling back to off.
        QVERIFY(toggle->isChecked());
        QCOMPARE(toggle->focusPolicy(), Qt::StrongFocus);
        auto* systemSettings = child<QPushButton>(&window, "startup-settings");
        QCOMPARE(systemSettings != nullptr, managedElsewhere);
        if (!systemSettings)
            return;
        QCOMPARE(systemSettings->text(), QStringLiteral("查看系统设置"));
        QCOMPARE(systemSettings->accessibleName(), QStringLiteral("查看 Windows 启动应用"));
        QCOMPARE(systemSettings->size(), QSize(118, 28));
        // The toggle stands right-aligned above the button.
        QVERIFY(toggle->geometry().bottom() < systemSettings->geometry().top());
        QCOMPARE(toggle->geometry().right(), systemSettings->geometry().right());
        // Removes the config folder first, so the autostart folder found after the click must have
        // been created by it. The catcher has to be in place before the click, or the URL would go
        // to the real desktop.
        QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).removeRecursively();
        UrlCatcher catcher;
        systemSettings->click();
        const QString autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart");
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(autostart)});
        QVERIFY(QFileInfo(autostart).isDir());
    }

    void startupSettingsUrl_data() {
        QTest::addColumn<QString>("configHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("configured") << "/tmp/elsewhere/config" << "/tmp/elsewhere/config/autostart";
        QTest::newRow("unset") << "" << "@HOME@/.config/autostart";
        QTest::newRow("relative is ignored") << "config" << "@HOME@/.config/autostart";
    }
    // The placeholders in the rows are filled in here: /tmp/elsewhere becomes a fresh temporary
    // folder in both input and expectation, and @HOME@ becomes the private home. An empty or
    // relative XDG_CONFIG_HOME must lead to .config under home.
    void startupSettingsUrl() {
        QFETCH(QString, configHome);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        QTemporaryDir elsewhere;
        if (configHome.startsWith(QLatin1String("/tmp/elsewhere")))
            configHome.replace(QStringLiteral("/tmp/elsewhere"), elsewhere.path());
        expected.replace(QStringLiteral("/tmp/elsewhere"), elsewhere.path());
        expected.replace(QStringLiteral("@HOME@"), home());
        qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
        const QUrl url = platform::startupSettingsUrl();
        // Restored before the first comparison, because a failing QCOMPARE returns from the
        // function at once and would leave the changed variable to later tests.
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(url, QUrl::fromLocalFile(expected));
        // The call does more than build a URL: the folder has to exist afterwards.
        QVERIFY(QFileInfo(expected).isDir());
    }

    void registrationFailures() {
        SettingsWindow window(SettingsDraft{}, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* captureError = child<QLabel>(&window, "capture-shortcut-error");
        auto* pinError = child<QLabel>(&window, "pin-shortcut-error");
        QCOMPARE(captureError->text(), QStringLiteral("快捷键被占用"));
        // isHidden() rather than isVisible(): until the window is shown no child counts as
        // visible, whatever its own state.
        QVERIFY(captureError->isHidden() && pinError->isHidden());
        ResizeCounter counter;
        window.installEventFilter(&counter);

        // Hidden: the labels change, the window keeps its size.
        window.setShortcutRegistrationFailures(false, true);
        QVERIFY(captureError->isHidden() && !pinError->isHidden());
        QCOMPARE(counter.resizes, 0);

        window.show();
        // The width is fitted to the frame some time after the show, so the test waits for it
        // before it measures heights.
        QTRY_COMPARE(window.frameGeometry().width(), 540);
        QCoreApplication::processEvents();
        // The first show fitted the window with the pin's label.
        const int withPin = window.height();
        // Forgets the resizes of the first show, so that only those caused by the next calls are
        // counted.
        counter.resizes = 0;
        window.setShortcutRegistrationFailures(true, true);
        QVERIFY(!captureError->isHidden() && !pinError->isHidden());
        QVERIFY(window.height() > withPin);
        const int resizes = counter.resizes;
        QVERIFY(resizes > 0);
        window.setShortcutRegistrationFailures(true, true);
        // Repeating the same state must not resize the window again.
        QCOMPARE(counter.resizes, resizes);
        window.setShortcutRegistrationFailures(false, true);
        // Hiding one label gives back exactly the height it took; hiding the other as well goes
        // below the height of the first show.
        QCOMPARE(window.height(), withPin);
        window.setShortcutRegistrationFailures(false, false);
        QVERIFY(window.height() < withPin);
        window.removeEventFilter(&counter);
    }

    void fitsItsContentAndKeepsItsCentre() {
        SettingsWindow window(SettingsDraft{}, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        QTRY_COMPARE(window.frameGeometry().width(), 540);
        QCoreApplication::processEvents();
        // The whole body fits: nothing scrolls on a tall screen.
        auto* scroll = child<QScrollArea>(&window, "settings-scroll");
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QVERIFY(window.height() < 850);
        // The height limit is the screen height set in main(), 1000, less 72, which gives 928.
        QCOMPARE(window.maximumHeight(), 1000 - 72);
        const QPoint centre = window.geometry().center();
        window.setShortcutRegistrationFailures(true, false);
        // The window grows around its centre. One pixel of drift is allowed because an odd growth
        // cannot be halved: 21 more pixels split into 10 and 11.
        QVERIFY(std::abs(window.geometry().center().y() - centre.y()) <= 1);
        QCOMPARE(window.geometry().center().x(), centre.x());
    }

    void presentShowsAndActivates() {
        SettingsWindow window(SettingsDraft{}, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.present();
        QVERIFY(window.isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        // A second call on a window already showing must leave it visible, not toggle it.
        window.present();
        QVERIFY(window.isVisible());
        // The frame counts: frame and client together are 540 wide.
        QTRY_COMPARE(window.frameGeometry().width(), 540);
        // The client area gives up what the frame takes: a frame adding 4 pixels in width would
        // leave 536.
        QCOMPARE(window.width(), 540 - (window.frameGeometry().width() - window.geometry().width()));
    }
};

// The screens and the environment must be set before QApplication is built, since the platform
// plugin reads its screen configuration at that point. The temporary folders are declared first so
// that they outlive the application and the test object.
int main(int argc, char** argv) {
    QTemporaryDir screens;
    QTemporaryDir tree;
    if (!tree.isValid() || !sorvani::testing::useOffscreenScreens(screens, {{QRect(0, 0, 1600, 1000)}}))
        return 1;
    const QString homeFolder = tree.filePath(QStringLiteral("home"));
    // These folders must really exist: the chooser test navigates to Downloads and work/reports
    // and accepts them as directories.
    for (const char* folder : {"Downloads", "Desktop", "Documents", "Pictures", "work/reports"})
        QDir().mkpath(homeFolder + QLatin1Char('/') + QLatin1String(folder));
    qputenv("HOME", homeFolder.toUtf8());
    qputenv("XDG_CONFIG_HOME", tree.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", tree.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CACHE_HOME", tree.filePath(QStringLiteral("cache")).toUtf8());
    // Drops an inherited value, so that the session running the tests cannot add its own
    // configuration folders.
    qunsetenv("XDG_CONFIG_DIRS");
    QApplication application(argc, argv);
    SettingsWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_window.moc"
