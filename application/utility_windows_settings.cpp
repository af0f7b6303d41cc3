/*
 * Builds the settings window from a SettingsDraft and turns the state of its controls back into
 * one. The constructor fills the controls from the initial draft, which is also kept as the
 * baseline; draft() copies that baseline and overwrites the fields that have a control, and
 * modified() compares the two. saveChanges() hands the edited draft to the onSave callback and
 * moves the baseline only when the callback accepts it. The groups sit in a scroll area above a
 * fixed footer, and fitContentHeight() must run again whenever something changes the height the
 * groups need, such as an error label appearing.
 */
#include "application/utility_windows.h"

#include "application/utility_windows_fields.h"
#include "application/utility_windows_private.h"
#include "platform/startup_settings.h"
#include "ui/dialog_kit.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace sorvani::application {

namespace {

// Both values are Qt combined keys, modifier bits ORed with a key code: Alt is 0x08000000 and Q is
// 0x51, giving 0x08000051, while F1 carries no modifier bits.
constexpr int kDefaultCaptureKey = 0x01000030; // F1
constexpr int kDefaultPinKey = 0x08000051;     // Alt+Q

/// A folder's item text: its last path component, or the whole folder for a root.
QString folderItemText(const QString& folder) {
    // fileName() is what follows the last slash, so "D:/Shots" gives "Shots", while "D:/" gives
    // nothing and is shown whole.
    const QString name = QFileInfo(folder).fileName();
    return name.isEmpty() ? folder : name;
}

// The reverse of what makeRecorder() does with its key. An empty recorder yields 0, and a key of 0
// gives an empty recorder again, so "no shortcut" survives a round trip through the draft.
int firstCombination(const QKeySequence& sequence) {
    return sequence.isEmpty() ? 0 : sequence[0].toCombined();
}

detail::Toggle* makeToggle(QWidget* parent, const QString& name, bool checked) {
    auto* toggle = new detail::Toggle(parent);
    // Must come before setChecked(), which has no effect on a button that is not checkable.
    toggle->setCheckable(true);
    toggle->setChecked(checked);
    toggle->setFixedSize(54, 24);
    toggle->setFocusPolicy(Qt::StrongFocus);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setAccessibleName(name);
    return toggle;
}

detail::ShortcutRecorder* makeRecorder(QWidget* parent, int key, const QString& name) {
    auto* recorder = new detail::ShortcutRecorder(QKeySequence(QKeyCombination::fromCombined(key)),
                                                  parent);
    recorder->setFixedSize(118, 28);
    recorder->setAccessibleName(name);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // The setter exists only from Qt 6.5 on. With older versions the limit to one combination
    // rests on the recorder itself, and firstCombination() reads only the first one in any case.
    recorder->setMaximumSequenceLength(1);
#endif
    recorder->setClearButtonEnabled(false);
    return recorder;
}

} // namespace

// Every control is filled before its change signals are connected or the window is shown, so
// opening the window saves nothing. With storeDistribution set, a plain text takes the place of
// the update switch and no switch is created, which is why draft() tests updateToggle before
// reading it.
SettingsWindow::SettingsWindow(const SettingsDraft& initial, QWidget* parent,
                               bool storeDistribution)
    : QWidget(parent), baseline(initial) {
    setObjectName(QStringLiteral("settings-window"));
    setWindowTitle(QStringLiteral("Sorvani 设置"));
    // Closing destroys the window, so a pointer to it must not be used after close(). Unsaved
    // edits go with it, which is all that Cancel and Escape need to discard them.
    setAttribute(Qt::WA_DeleteOnClose);
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground);
    // Keeps this a window of its own even when a parent is given; without the flag it would be
    // embedded in the parent.
    setWindowFlag(Qt::Window);
    setFixedWidth(540);
    setStyleSheet(utilityStyle +
                  QStringLiteral("QWidget#settings-window QPushButton:focus{border:1px solid "
                                 "#CDD3C5;}"
                                 "QWidget#settings-window QPushButton#primary:focus{border-color:"
                                 "#A6B33F;}"
                                 "QWidget#settings-window QPushButton#shortcut-reset:focus{"
                                 "border:0;}"));

    auto* rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    scrollArea = new QScrollArea(this);
    scrollArea->setObjectName(QStringLiteral("settings-scroll"));
    // Lets the body follow the width of the viewport, which fitContentHeight() relies on when it
    // asks for the body's height at that width.
    scrollArea->setWidgetResizable(true);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scrollArea);
    body->setObjectName(QStringLiteral("settings-body"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(28, 22, 28, 18);
    bodyLayout->setSpacing(6);
    bodyLayout->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* productIcon = new detail::ProductIcon(body);
    productIcon->setFixedSize(48, 48);
    header->addWidget(productIcon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(label(QStringLiteral("Sorvani"), 14, body, "#202721", true));
    titles->addWidget(label(QStringLiteral("面向日常办公的轻量屏幕助手"), 11, body, "#626761", false));
    header->addLayout(titles, 1);
    bodyLayout->addLayout(header, 0);

    // Appearance
    QFrame* appearance = group(bodyLayout, QStringLiteral("外观"));
    appearanceBox = new detail::SettingsComboBox(body, false, detail::Highlight);
    appearanceBox->setObjectName(QStringLiteral("appearance-box"));
    appearanceBox->setFixedSize(118, 28);
    appearanceBox->setAccessibleName(QStringLiteral("工具栏外观"));
    // The second argument is the item data, the value draft() reads back. The visible text can be
    // reworded without changing what is saved.
    appearanceBox->addItem(QStringLiteral("深色（默认）"), QStringLiteral("dark"));
    appearanceBox->addItem(QStringLiteral("浅色"), QStringLiteral("light"));
    // Any value other than "light" selects the dark item, and draft() then reports "dark".
    appearanceBox->setCurrentIndex(initial.toolbarAppearance == QLatin1String("light") ? 1 : 0);
    row(appearance, QStringLiteral("工具栏外观"), QStringLiteral("用于截图与置顶图片的编辑工具栏"),
        appearanceBox, false, false);

    // Shortcuts
    QFrame* shortcuts = group(bodyLayout, QStringLiteral("快捷键"));
    captureRecorder = makeRecorder(body, initial.captureKey, QStringLiteral("截图快捷键"));
    captureRecorder->setObjectName(QStringLiteral("capture-shortcut"));
    pinRecorder = makeRecorder(body, initial.pinKey, QStringLiteral("图片置顶快捷键"));
    pinRecorder->setObjectName(QStringLiteral("pin-shortcut"));
    captureError = label(QStringLiteral("快捷键被占用"), 11, body, "#A72C2C", false);
    captureError->setObjectName(QStringLiteral("capture-shortcut-error"));
    // An explicit hide() is needed: a child that was never hidden by a call would appear together
    // with the window.
    captureError->hide();
    pinError = label(QStringLiteral("快捷键被占用"), 11, body, "#A72C2C", false);
    pinError->setObjectName(QStringLiteral("pin-shortcut-error"));
    pinError->hide();
    row(shortcuts, QStringLiteral("截图快捷键"), QStringLiteral("点击右侧，然后按下新的快捷键"),
        captureRecorder, false, true, captureError);
    row(shortcuts, QStringLiteral("图片置顶快捷键"),
        QStringLiteral("优先置顶桌面或文件夹中选中的图片，否则使用剪贴板图片"), pinRecorder, false,
        true, pinError);
    auto* defaults = new QWidget(shortcuts);
    auto* defaultsLayout = new QHBoxLayout(defaults);
    defaultsLayout->setContentsMargins(15, 2, 23, 11);
    defaultsLayout->setSpacing(10);
    defaultsLayout->addWidget(
        label(QStringLiteral("默认快捷键 %1 ／ %2（部分键盘需配合 Fn）")
                  .arg(QKeySequence(kDefaultCaptureKey).toString(QKeySequence::NativeText),
                       QKeySequence(kDefaultPinKey).toString(QKeySequence::NativeText)),
              11, defaults, "#626761", false),
        1);
    auto* reset = new ui::DialogActionButton(QStringLiteral("恢复默认"), defaults);
    reset->untracked = true;
    reset->setProperty("keyboardFocus", false);
    reset->setFixedHeight(28);
    reset->setMinimumSize(64, 28);
    reset->setObjectName(QStringLiteral("shortcut-reset"));
    defaultsLayout->addWidget(reset);
    shortcuts->layout()->addWidget(defaults);
    // Changes only the two recorders. The defaults reach onSave like any other edit, when the user
    // saves.
    connect(reset, &QPushButton::clicked, this, [this] {
        captureRecorder->setKeySequence(QKeySequence(kDefaultCaptureKey));
        pinRecorder->setKeySequence(QKeySequence(kDefaultPinKey));
    });

    // Saving
    QFrame* saving = group(bodyLayout, QStringLiteral("保存"));
    formatBox = new detail::SettingsComboBox(body, false, detail::BorderOnly);
    formatBox->setObjectName(QStringLiteral("format-box"));
    formatBox->setFixedSize(118, 28);
    formatBox->setAccessibleName(QStringLiteral("默认格式"));
    formatBox->addItem(QStringLiteral("PNG"), QStringLiteral("png"));
    formatBox->addItem(QStringLiteral("JPEG"), QStringLiteral("jpg"));
    // As with the appearance, any value other than "jpg" selects the first item, here PNG.
    formatBox->setCurrentIndex(initial.format == QLatin1String("jpg") ? 1 : 0);
    row(saving, QStringLiteral("默认格式"), QString(), formatBox, false, false);

    folderBox = new detail::SettingsComboBox(body, true, detail::BorderOnly);
    folderBox->setObjectName(QStringLiteral("folder-box"));
    folderBox->setFixedSize(208, 28);
    folderBox->setAccessibleName(QStringLiteral("默认位置"));
    const std::pair<const char*, QStandardPaths::StandardLocation> standardFolders[] = {
        {"下载", QStandardPaths::DownloadLocation},
        {"桌面", QStandardPaths::DesktopLocation},
        {"文档", QStandardPaths::DocumentsLocation},
        {"图片", QStandardPaths::PicturesLocation},
    };
    for (const auto& [text, location] : standardFolders) {
        // An item without a folder would act as the chooser.
        const QString folder = QStandardPaths::writableLocation(location);
        if (!folder.isEmpty())
            folderBox->addItem(QString::fromUtf8(text), folder);
    }
    // Stays -1 until the initial folder has an item. With four standard folders at 0 to 3, an
    // initial "D:/Shots" is appended at 4 and the chooser follows at 5; with no initial folder the
    // chooser is added at 4 and becomes current.
    int folderIndex = -1;
    // No folder yet: the box rests on the chooser, and saving asks for one.
    if (!initial.folder.isEmpty()) {
        // The comparison is by exact, case-sensitive path, so a spelling that differs from a
        // standard folder only in case gets an item of its own.
        folderIndex = folderBox->findData(initial.folder, Qt::UserRole, Qt::MatchExactly |
                                                                          Qt::MatchCaseSensitive);
        if (folderIndex < 0) {
            folderBox->addItem(folderItemText(initial.folder), initial.folder);
            folderIndex = folderBox->count() - 1;
        }
    }
    // The chooser is the item with empty data, and activateFolder() recognises it by that. It has
    // to stay last, because new folders are inserted at count() - 1, directly before it.
    folderBox->addItem(QStringLiteral("选择文件夹…"), QString());
    if (folderIndex < 0)
        folderIndex = folderBox->count() - 1;
    folderBox->setCurrentIndex(folderIndex);
    // The index was set before the handler below is connected, so the first tooltip and
    // description are written by hand.
    folderBox->setToolTip(folderBox->currentData().toString());
    folderBox->setAccessibleDescription(folderBox->currentData().toString());
    // Holds the last real folder, never the chooser. The folder dialog starts there, and a
    // cancelled dialog returns the box to it.
    chosenFolder = initial.folder;
    // Runs for changes made in code as well as by the user, so the tooltip also follows the index
    // changes in activateFolder().
    connect(folderBox, &QComboBox::currentIndexChanged, this, [this] {
        folderBox->setToolTip(folderBox->currentData().toString());
        folderBox->setAccessibleDescription(folderBox->currentData().toString());
    });
    // activated is emitted only for a user's choice, even when the same item is picked again. The
    // setCurrentIndex() calls inside activateFolder() therefore cannot open the dialog a second
    // time, and picking the chooser while it is already current still opens it.
    connect(folderBox, &QComboBox::activated, this, &SettingsWindow::activateFolder);
    row(saving, QStringLiteral("默认位置"), QStringLiteral("用于新截图和置顶图片的首次保存"),
        folderBox, false, false);

    // General
    QFrame* general = group(bodyLayout, QStringLiteral("通用"));
    loginToggle = makeToggle(body, QStringLiteral("登录时自动启动 Sorvani"), initial.launchAtLogin);
    loginToggle->setObjectName(QStringLiteral("login-toggle"));
    // A disabled switch keeps its checked state, so draft() still returns the initial
    // launchAtLogin when the user cannot change it.
    loginToggle->setEnabled(initial.loginStartupAvailable && !initial.loginStartupManagedElsewhere);
    loginToggle->setToolTip(initial.loginStartupNote);
    QWidget* loginControl = loginToggle;
    if (initial.loginStartupManagedElsewhere) {
        // When startup is managed elsewhere, the row gets a column as its control: the disabled
        // switch above a button that opens the system's startup page. loginToggle still points to
        // the same switch, so draft() works alike in both layouts.
        auto* column = new QWidget(body);
        column->setObjectName(QStringLiteral("login-managed-elsewhere"));
        column->setFixedWidth(118);
        auto* columnLayout = new QVBoxLayout(column);
        columnLayout->setContentsMargins(0, 0, 0, 0);
        columnLayout->setSpacing(6);
        loginToggle->setParent(column);
        columnLayout->addWidget(loginToggle, 0, Qt::AlignRight);
        ui::DialogActionButton* systemSettings =
            ui::dialogAction(QStringLiteral("查看系统设置"), column,
                             {ui::ActionRole::Normal, 28, 118, false, true});
        systemSettings->setFixedSize(118, 28);
        systemSettings->setObjectName(QStringLiteral("startup-settings"));
        systemSettings->setAccessibleName(QStringLiteral("查看 Windows 启动应用"));
        columnLayout->addWidget(systemSettings);
        connect(systemSettings, &QPushButton::clicked, this,
                [] { QDesktopServices::openUrl(platform::startupSettingsUrl()); });
        loginControl = column;
    }
    row(general, QStringLiteral("登录时自动启动 Sorvani"),
        initial.loginStartupNote.isEmpty() ? QStringLiteral("登录 Windows 后自动启动，驻留系统托盘。")
                                           : initial.loginStartupNote,
        loginControl, true, false);
    if (storeDistribution) {
        QLabel* managed = label(QStringLiteral("由 Microsoft Store 管理"), 11, body, "#626761", false);
        managed->setObjectName(QStringLiteral("store-update-managed"));
        managed->setAccessibleName(QStringLiteral("由 Microsoft Store 管理"));
        managed->setWordWrap(false);
        managed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row(general, QStringLiteral("应用更新"), QStringLiteral("更新由商店提供。"), managed, true,
            false);
    } else {
        // The switch stays usable without an update source, because the preference is saved either
        // way; only the tooltip and the row's description differ.
        updateToggle = makeToggle(body, QStringLiteral("自动检查更新"), initial.autoUpdate);
        updateToggle->setObjectName(QStringLiteral("update-toggle"));
        if (!initial.updatesEnabled)
            updateToggle->setToolTip(
                QStringLiteral("当前版本尚未配置更新源；开关偏好会保存，更新源可用后生效。"));
        row(general, QStringLiteral("自动检查更新"),
            initial.updatesEnabled ? QStringLiteral("应用运行时自动检查并下载更新")
                                   : QStringLiteral("更新源可用后，每24小时检查一次"),
            updateToggle, true, false);
    }

    errorLabel = label(QString(), 11, body, "#A72C2C", false);
    errorLabel->setObjectName(QStringLiteral("settings-error"));
    errorLabel->hide();
    bodyLayout->addWidget(errorLabel);
    scrollArea->setWidget(body);
    rootLayout->addWidget(scrollArea, 1);

    // The footer lies outside the scroll area, so Cancel and Save stay in view while the body
    // scrolls. fitContentHeight() has to add its height separately for the same reason.
    footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("utility-footer"));
    footer->setAttribute(Qt::WA_StyledBackground);
    footer->setMinimumHeight(59);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(26, 15, 26, 15);
    footerLayout->setSpacing(9);
    footerLayout->addStretch();
    ui::DialogActionButton* cancel = ui::dialogAction(
        QStringLiteral("取消"), footer, {ui::ActionRole::Normal, 28, 74, true, true});
    cancel->setFixedWidth(74);
    ui::DialogActionButton* save = ui::dialogAction(
        QStringLiteral("保存设置"), footer, {ui::ActionRole::Primary, 28, 74, true, true});
    save->setFixedWidth(74);
    footerLayout->addWidget(cancel);
    footerLayout->addWidget(save);
    rootLayout->addWidget(footer);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    // The window closes only after an accepted save. On a refusal it stays open with the edits
    // intact and passes the callback's text to setError().
    connect(save, &QPushButton::clicked, this, [this] {
        QString error;
        if (saveChanges(&error))
            close();
        else
            setError(error);
    });

    centerWindow(this, 850);
    // Resizes about the window's midpoint, so the placement made just before keeps its centre.
    fitContentHeight();
    auto* ring = new detail::ActionFocusRing(this, 0);
    ring->setObjectName(QStringLiteral("settings-focus-ring"));
}

SettingsWindow::~SettingsWindow() = default;

// Serves both a new window and one already open: show() does nothing for a visible window, which
// therefore has to be raised explicitly.
void SettingsWindow::present() {
    const bool wasVisible = isVisible();
    show();
    if (wasVisible)
        raise();
    activateWindow();
}

SettingsDraft SettingsWindow::draft() const {
    // Starting from the baseline carries over the fields that have no control here, such as the
    // startup note, and autoUpdate when there is no update switch. Without that, modified() could
    // report differences the user never made.
    SettingsDraft result = baseline;
    result.captureKey = firstCombination(captureRecorder->keySequence());
    result.pinKey = firstCombination(pinRecorder->keySequence());
    result.toolbarAppearance = appearanceBox->currentData().toString();
    result.format = formatBox->currentData().toString();
    // Empty while the chooser is the current item, which means no default folder.
    result.folder = folderBox->currentData().toString();
    result.launchAtLogin = loginToggle->isChecked();
    if (updateToggle)
        result.autoUpdate = updateToggle->isChecked();
    return result;
}

bool SettingsWindow::modified() const {
    return !(draft() == baseline);
}

// Returns false and leaves the baseline alone when there is no callback or the callback refuses,
// so modified() keeps reporting the edits. The draft is taken once, so the baseline becomes
// exactly what the callback accepted.
bool SettingsWindow::saveChanges(QString* error) {
    if (!onSave)
        return false;
    const SettingsDraft edited = draft();
    if (!onSave(edited, error))
        return false;
    baseline = edited;
    return true;
}

void SettingsWindow::setError(const QString& text) {
    // isHidden() tells whether the label itself was hidden, whatever the state of the window;
    // isVisible() would also be false for a shown label in a window that is not on screen.
    const bool wasShown = !errorLabel->isHidden();
    errorLabel->setText(text);
    errorLabel->setVisible(!text.isEmpty());
    // The label sits below the groups: the window grows for it, or the body scrolls to it, so a
    // refused save never looks like nothing happened.
    if (isVisible() && !text.isEmpty()) {
        if (!wasShown)
            fitContentHeight();
        // Waits for the event loop, so that pending layout work has placed the label before the
        // scroll position is computed. With errorLabel as the context object, the call is dropped
        // if the window is destroyed first.
        QTimer::singleShot(0, errorLabel, [this] { scrollArea->ensureWidgetVisible(errorLabel, 0, 8); });
    }
}

void SettingsWindow::setShortcutRegistrationFailures(bool capture, bool pin) {
    // Returns when both labels already match the flags, which avoids a needless resize and move.
    // For example, capture true with its label still hidden compares true with false, so the
    // update goes ahead.
    if (captureError->isHidden() == !capture && pinError->isHidden() == !pin)
        return;
    captureError->setVisible(capture);
    pinError->setVisible(pin);
    if (isVisible())
        fitContentHeight();
}

// Receives Escape only when the focused control has not consumed it, and then acts like Cancel:
// the window closes without saving.
void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (widthFitted)
        return;
    // Set before the call, so that a further show event arriving during it returns early. Later
    // shows keep whatever size the window has by then.
    widthFitted = true;
    // Wrapped descriptions need more lines in a narrower window, so the callback measures the
    // height again for the fitted width.
    ui::fitWidthOnceFramed(this, 540, 480, [this] { fitContentHeight(); });
}

// Sets the window's height to what the body and footer need at the current width, keeping the
// centre in place. Call it after the change of content or width, since it measures the present
// state.
void SettingsWindow::fitContentHeight() {
    ensurePolished();
    layout()->activate();
    QLayout* bodyLayout = scrollArea->widget()->layout();
    // A label shown or hidden a moment ago has only posted its layout request: the rows' own
    // layouts would still answer with their old heights.
    const QList<QWidget*> descendants = scrollArea->widget()->findChildren<QWidget*>();
    // findChildren() lists a parent before its own children, so walking backwards clears the
    // innermost layouts first and each outer layout then measures fresh values.
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
        if ((*it)->layout())
            (*it)->layout()->invalidate();
        (*it)->updateGeometry();
    }
    bodyLayout->invalidate();
    // The body is narrower than the window by the scroll area's frame on both sides: a frame of 1
    // in a 540 wide window leaves 538.
    const int clientWidth = width() - 2 * scrollArea->frameWidth();
    // Wrapped labels make the height depend on the width. The plain size hint would ignore the
    // actual width, so it serves only when no item in the layout has such a dependency.
    const int bodyHeight = bodyLayout->hasHeightForWidth()
                               ? bodyLayout->totalHeightForWidth(clientWidth)
                               : bodyLayout->totalSizeHint().height();
    const int footerHeight = std::max(footer->sizeHint().height(), footer->minimumHeight());
    const QRect before = geometry();
    // The cap leaves the remainder to scrolling: a body of 700 and a footer of 59 ask for 759, and
    // with a maximum height of 720 the body scrolls over the missing 39.
    resize(width(), std::min(maximumHeight(), bodyHeight + footerHeight));
    layout()->activate();
    // Keep the centre: the shift is the same for the frame as for the client.
    const QPoint oldCentre(before.x() + before.width() / 2, before.y() + before.height() / 2);
    // Uses the old top left corner, because resize() does not move it. Growing from 600 to 700
    // shifts the middle from 300 to 350 below that corner, so the window moves up by 50.
    const QPoint newCentre(before.x() + width() / 2, before.y() + height() / 2);
    move(pos() + oldCentre - newCentre);
}

// Handles a pick from the folder box. An item with data is taken as the new folder; the chooser
// opens a dialog, whose result is selected, or added first when the list does not have it yet.
void SettingsWindow::activateFolder(int index) {
    const QString data = folderBox->itemData(index).toString();
    if (!data.isEmpty()) {
        chosenFolder = folderBox->currentData().toString();
        folderBox->setToolTip(chosenFolder);
        return;
    }
    // Blocks until the dialog closes and returns an empty string when the user cancels. Until then
    // the chooser is the current item.
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("默认保存位置"), chosenFolder, QFileDialog::ShowDirsOnly);
    const auto findFolder = [this](const QString& wanted) {
        return folderBox->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    };
    if (!folder.isEmpty()) {
        int found = findFolder(folder);
        if (found < 0) {
            // Takes the chooser's place and pushes it down by one: with five items the new folder
            // goes to index 4 and the chooser moves to 5, still last.
            found = folderBox->count() - 1;
            folderBox->insertItem(found, folderItemText(folder), folder);
        }
        folderBox->setCurrentIndex(found);
        folderBox->setToolTip(folder);
        chosenFolder = folder;
        return;
    }
    // After a cancel the box goes back to the folder it had before. If none was ever chosen, the
    // empty chosenFolder matches the chooser's empty data, so the box rests there again.
    folderBox->setCurrentIndex(findFolder(chosenFolder));
}

} // namespace sorvani::application
