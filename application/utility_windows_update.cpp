// The update window and its pitched body text.

#include "application/utility_windows.h"

#include "application/utility_windows_private.h"
#include "platform/window_close_function.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvani::application {

namespace {

// Turns one update state at a time into a fixed-width window. `present()` keeps the state, derives
// the texts, buttons and progress from it, then sizes the scroll area before the window itself.
// Button presses and keys leave through the `on...` hooks, and for the primary button the stage
// last presented picks the hook. While that stage is a busy one, the window refuses to close,
// hides its secondary button and has the platform withdraw the system close button. The body
// labels measure and paint with the same line layout, so the height reserved for a text matches
// what is drawn.
const char* const kUpdateRules =
    "QWidget#update-window{background:white;}"
    "QWidget#update-footer{background:#F8F8F7;border-top:1px solid #E7E8E5;}"
    "QProgressBar{border:0;border-radius:3px;background:#E9EDE5;min-height:5px;max-height:5px;}"
    "QProgressBar::chunk{background:#A8BB3D;}"
    "QPushButton[updatePrimary=\"true\"]{background:#D8EB55;border-color:#A6B33F;color:#253015;}"
    "QPushButton[updatePrimary=\"true\"]:hover{background:#CCDF45;}"
    "QWidget#update-window QPushButton#primary:disabled{background:#EFF0EB;border-color:#E0E3DB;"
    "color:#656B61;}"
    "QWidget#update-window QPushButton#primary:pressed{background:#BDD03D;}";

// Relies on the numeric order of the stages: a value added between these two counts as busy too,
// and so blocks closing.
bool busyStage(int stage) {
    return stage >= UpdateStages::PreparingInstallation && stage <= UpdateStages::StartingNewVersion;
}

struct StageText {
    QString title;
    QString body;
};

// An empty body makes `present()` hide the message label. A stage without a case gives an empty
// title as well.
StageText stageText(const UpdateState& state) {
    switch (state.stage) {
    case UpdateStages::Idle:
        return {QStringLiteral("暂时无法检查更新"), state.message};
    case UpdateStages::Checking:
        return {QStringLiteral("正在检查更新"), QStringLiteral("正在连接更新服务…")};
    case UpdateStages::UpToDate:
        return {QStringLiteral("已是最新版本"), QStringLiteral("你已安装当前可用的最新版本。")};
    case UpdateStages::Available:
        return {QStringLiteral("发现新版本"), QString()};
    case UpdateStages::Downloading:
        return {QStringLiteral("正在下载更新"), QString()};
    case UpdateStages::Verifying:
        return {QStringLiteral("正在校验更新包"), QStringLiteral("下载完成，正在核对安装文件…")};
    case UpdateStages::Ready:
        return {QStringLiteral("更新已准备好"),
                QStringLiteral("版本 ") + state.version + QStringLiteral(" 已下载并完成校验。")};
    // The title names the step that failed, and the failed check is the fallback for the other
    // failure values. `store` matters only for a failed download.
    case UpdateStages::Failed: {
        QString title = QStringLiteral("暂时无法检查更新");
        if (state.failure == UpdateFailureStages::Verification)
            title = QStringLiteral("更新包校验失败");
        else if (state.failure == UpdateFailureStages::Preparation)
            title = QStringLiteral("暂时无法开始安装");
        else if (state.failure == UpdateFailureStages::Download)
            title = state.store ? QStringLiteral("暂时无法安装更新") : QStringLiteral("更新下载失败");
        return {title, state.message};
    }
    case UpdateStages::PreparingInstallation:
        return {QStringLiteral("正在准备安装…"), QString()};
    case UpdateStages::Installing:
        return {QStringLiteral("正在安装更新"), QString()};
    case UpdateStages::StartingNewVersion:
        return {QStringLiteral("正在启动新版…"), QString()};
    case UpdateStages::Succeeded:
        return {QStringLiteral("更新成功"),
                QStringLiteral("已更新到 ") + state.version + QStringLiteral("。")};
    // A message carried by the state wins; the fixed sentence fills in only when it is empty.
    case UpdateStages::PreviousVersionKept:
        return {QStringLiteral("更新未完成"),
                state.message.isEmpty() ? QStringLiteral("已恢复原版本。可以重试更新。") : state.message};
    case UpdateStages::NewVersionDidNotOpen:
        return {QStringLiteral("更新未完成"),
                QStringLiteral("未能自动打开 Sorvani。请从开始菜单重新打开。")};
    case UpdateStages::StoreInstalled:
        return {QStringLiteral("更新已安装"), QString()};
    default:
        return {};
    }
}

// The button calls `close()` whatever it says, so only the wording changes with the stage. A
// background download overrides the stage, because closing then is described as just closing.
QString secondaryText(const UpdateState& state, bool background) {
    if (background)
        return QStringLiteral("关闭");
    switch (state.stage) {
    case UpdateStages::Checking:
        return state.store ? QStringLiteral("关闭") : QStringLiteral("取消");
    case UpdateStages::Verifying:
        return QStringLiteral("取消");
    case UpdateStages::Downloading:
        return QStringLiteral("取消下载");
    case UpdateStages::Available:
        return QStringLiteral("稍后");
    default:
        return QStringLiteral("关闭");
    }
}

} // namespace

// Units step by 1024 and show one decimal from KB up: 1536 bytes give "1.5 KB". Zero and negative
// counts both give "0 B".
QString updateByteText(qint64 bytes) {
    if (bytes <= 0)
        return QStringLiteral("0 B");
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    // 1048575 is one byte short of 1024 * 1024, so 1048576 is the first count shown in MB, as "1.0
    // MB".
    if (bytes <= 1048575)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

namespace detail {

// `pitch` is passed to the line layout on each measurement and each paint. The size policy must
// announce height-for-width, or layouts would use the plain size hint and ignore how the text
// wraps at the real width.
UpdateBodyLabel::UpdateBodyLabel(double pitch, QWidget* parent) : QLabel(parent), pitch(pitch) {
    setFont(interfaceFont(12, 400));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setStyleSheet(QStringLiteral("color:#626761;background:transparent;font-size:12px;"));
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

UpdateBodyLabel::~UpdateBodyLabel() = default;

// Lays the text out in a throwaway layout just to measure it. The line count is the number of line
// tops returned, and `lineCount` may be null.
int UpdateBodyLabel::textHeight(int width, int* lineCount) const {
    QTextLayout layout;
    std::vector<double> tops;
    const int height = layOutPitchedLines(layout, text(), font(), width, pitch, &tops);
    if (lineCount)
        *lineCount = int(tops.size());
    return height;
}

// The width comes from QLabel, but the height must come from the pitched layout at that width,
// since QLabel knows nothing of the pitch.
QSize UpdateBodyLabel::sizeHint() const {
    const int width = QLabel::sizeHint().width();
    return QSize(width, textHeight(width));
}

// No minimum width, so the text wraps to whatever the layout grants. The height is one line
// rounded up: a pitch of 19.8 gives 20, and 22.8 gives 23.
QSize UpdateBodyLabel::minimumSizeHint() const {
    return QSize(0, int(std::ceil(pitch)));
}

// A layout may ask with a width of zero while it settles; the line layout then gets at least one
// pixel.
int UpdateBodyLabel::heightForWidth(int width) const {
    return textHeight(std::max(width, 1));
}

// Replaces QLabel's own painting, which would use the font's line spacing. The pen therefore has
// to repeat the style sheet's text colour, and a change of one needs a change of the other.
void UpdateBodyLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QColor(0x62, 0x67, 0x61));
    QTextLayout layout;
    layOutPitchedLines(layout, text(), font(), width(), pitch);
    layout.draw(&painter, QPointF(0, 0));
}

} // namespace detail

// Builds the widgets once; `present()` later changes only their texts, visibility and values. The
// footer sits outside the scroll area, so the buttons stay in view however long the notes are.
UpdateWindow::UpdateWindow(QWidget* parent, const RuntimeIdentity& identity)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint),
      identity(identity) {
    setObjectName(QStringLiteral("update-window"));
    // A subclass paints its sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QStringLiteral("检查更新"));
    // An accepted close also deletes the window, so a pointer to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(460);
    setStyleSheet(utilityStyle + QString::fromLatin1(kUpdateRules));

    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    notesScroll = new QScrollArea(this);
    notesScroll->setObjectName(QStringLiteral("update-notes-scroll"));
    // The content follows the viewport's width, which makes the body labels wrap instead of
    // needing the horizontal bar that is turned off next.
    notesScroll->setWidgetResizable(true);
    notesScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(28, 22, 28, 18);
    contentLayout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new detail::ProductIcon(content);
    icon->setFixedSize(44, 44);
    header->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(label(QStringLiteral("Sorvani"), 14, content, "#202721", true));
    currentVersion = label(QStringLiteral("当前版本 ") + identity.version(), 11, content, "#626761", false);
    currentVersion->setObjectName(QStringLiteral("update-current-version"));
    names->addWidget(currentVersion);
    header->addLayout(names, 1);
    contentLayout->addLayout(header);
    contentLayout->addSpacing(2);

    auto* status = new QHBoxLayout;
    status->setSpacing(10);
    activity = new detail::ProgressGlyph(content, 16);
    activity->setObjectName(QStringLiteral("update-activity"));
    status->addWidget(activity);
    statusTitle = label(QString(), 15, content, "#202721", true);
    statusTitle->setObjectName(QStringLiteral("update-status-title"));
    status->addWidget(statusTitle, 1);
    contentLayout->addLayout(status);

    release = label(QString(), 11, content, "#626761", false);
    release->setObjectName(QStringLiteral("update-release"));
    contentLayout->addWidget(release);
    message = new detail::UpdateBodyLabel(19.8, content);
    message->setObjectName(QStringLiteral("update-message"));
    contentLayout->addWidget(message);
    notes = new detail::UpdateBodyLabel(22.8, content);
    notes->setObjectName(QStringLiteral("update-notes"));
    contentLayout->addWidget(notes);
    progressBar = new QProgressBar(content);
    progressBar->setTextVisible(false);
    progressBar->hide();
    contentLayout->addWidget(progressBar);
    auto* transfer = new QHBoxLayout;
    transfer->setSpacing(12);
    transferred = label(QString(), 11, content, "#626761", false);
    transferred->setObjectName(QStringLiteral("update-transferred"));
    transfer->addWidget(transferred, 1);
    percentage = label(QString(), 11, content, "#626761", false);
    percentage->setObjectName(QStringLiteral("update-percentage"));
    percentage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    transfer->addWidget(percentage);
    contentLayout->addLayout(transfer);
    // The scroll area takes ownership of `content`, which was created without a parent. Its layout
    // is already in place, as QScrollArea requires for the widget to show.
    notesScroll->setWidget(content);
    windowLayout->addWidget(notesScroll, 1);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("update-footer"));
    footer->setMinimumHeight(59);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(26, 15, 26, 15);
    footerLayout->setSpacing(9);
    footerLayout->addStretch();
    secondary = ui::dialogAction(QStringLiteral("关闭"), footer,
                                 ui::ActionAppearance{ui::ActionRole::Normal, 28, 70, true, false});
    primary = ui::dialogAction(QStringLiteral("重试"), footer,
                               ui::ActionAppearance{ui::ActionRole::Primary, 28, 70, true, false});
    // Neither button acts as a default: `keyPressEvent()` sends Return to the one that has the
    // focus.
    for (ui::DialogActionButton* button : {secondary, primary}) {
        button->setAutoDefault(false);
        button->setDefault(false);
        footerLayout->addWidget(button);
    }
    connect(secondary, &QPushButton::clicked, this, &QWidget::close);
    connect(primary, &QPushButton::clicked, this, [this] { pressPrimary(); });
    windowLayout->addWidget(footer);

    centerWindow(this, 300);
}

UpdateWindow::~UpdateWindow() = default;

void UpdateWindow::present(const UpdateState& state) {
    // `setBackgroundDownload()` passes `kept` itself back in, so this can be a self-assignment and
    // `state` can be an alias of the member.
    kept = state;
    // Read before it is overwritten; the end of the method compares the two to detect a change of
    // stage.
    const int previousStage = currentStage;
    currentStage = state.stage;
    busy = busyStage(currentStage);
    const int stage = currentStage;

    const StageText text = stageText(state);
    // After a successful update the line takes its version from the state, as `identity` is still
    // the one given at construction.
    currentVersion->setText(QStringLiteral("当前版本 ") +
                            (stage == UpdateStages::Succeeded ? state.version : identity.version()));
    statusTitle->setText(text.title);
    message->setText(text.body);
    message->setVisible(!text.body.isEmpty());

    const QString date = state.releaseDate.isValid()
                             ? state.releaseDate.toString(QStringLiteral("yyyy年M月d日"))
                             : QStringLiteral("待发布");
    release->setText(QStringLiteral("版本 ") + state.version + QStringLiteral("    发布时间 ") + date);
    release->setVisible(stage == UpdateStages::Available && !state.store);
    notes->setText(state.notes);
    notes->setVisible(stage == UpdateStages::Available && !state.notes.isEmpty());
    activity->setVisible(stage == UpdateStages::Checking || stage == UpdateStages::Verifying);

    primary->setVisible(stage == UpdateStages::Available || stage == UpdateStages::Ready ||
                        stage == UpdateStages::Failed || stage == UpdateStages::PreviousVersionKept);
    // The last label serves both a failure and a kept previous version, though `pressPrimary()`
    // calls different hooks for them.
    if (stage == UpdateStages::Available)
        primary->setText(state.store ? QStringLiteral("更新") : QStringLiteral("下载更新"));
    else if (stage == UpdateStages::Ready)
        primary->setText(QStringLiteral("更新并重启"));
    else
        primary->setText(QStringLiteral("重试"));
    secondary->setVisible(!busy);
    secondary->setText(secondaryText(state, backgroundDownload));
    // A style sheet selects on this property, and Qt does not re-evaluate its rules when a dynamic
    // property changes. Without the unpolish and polish the button would keep its former colours.
    secondary->setProperty("updatePrimary", stage == UpdateStages::UpToDate);
    secondary->style()->unpolish(secondary);
    secondary->style()->polish(secondary);

    const bool downloading = stage == UpdateStages::Downloading;
    progressBar->setVisible(downloading || busy);
    transferred->setVisible(downloading);
    percentage->setVisible(downloading || (stage == UpdateStages::Installing && state.progress >= 0));
    // A negative progress means unknown: the range 0 to 0 turns the bar into Qt's moving busy
    // indicator, and the percentage stays empty.
    if (busy) {
        if (state.progress >= 0) {
            progressBar->setRange(0, 100);
            progressBar->setValue(state.progress);
            percentage->setText(QString::number(state.progress) + QStringLiteral("%"));
        } else {
            progressBar->setRange(0, 0);
            percentage->setText(QString());
        }
    } else if (state.totalBytes < 1) {
        // Without a total there is no fraction to show, so the bar only signals activity and the
        // text gives the bytes received so far.
        progressBar->setRange(0, 0);
        transferred->setText(QStringLiteral("已下载 ") + updateByteText(state.receivedBytes));
        percentage->setText(QString());
    } else {
        // The clamp holds the bar at its end if more bytes arrive than announced. With 3 of 8 MB
        // the fraction is 0.375: the bar stands at 375 of 1000 and the text says 37%. The text
        // truncates, so 99.9% reads 99% and not 100%.
        const double fraction =
            std::clamp(double(state.receivedBytes) / double(state.totalBytes), 0.0, 1.0);
        progressBar->setRange(0, 1000);
        progressBar->setValue(int(std::lround(1000.0 * fraction)));
        transferred->setText(updateByteText(state.receivedBytes) + QStringLiteral(" / ") +
                             updateByteText(state.totalBytes));
        percentage->setText(QString::number(int(fraction * 100.0)) + QStringLiteral("%"));
    }

    // Must come before `adjustSize()`, which takes the scroll area's fixed height into the
    // window's size.
    sizeNotes();
    adjustSize();

    // Only a change of stage moves the focus; repeated progress within one stage would otherwise
    // pull it off the button the user had chosen.
    if (currentStage != previousStage && isVisible()) {
        syncSystemCloseButton();
        if (isVisible() && !busy) {
            // Setting the focus on a widget that already has it does nothing, so it is cleared
            // first.
            secondary->clearFocus();
            secondary->setFocus(Qt::OtherFocusReason);
        }
    }
}

void UpdateWindow::sizeNotes() {
    QLayout* layout = content->layout();
    // The texts and visibilities have just changed, so cached heights must go before measuring.
    layout->invalidate();
    // Room for the vertical bar is set aside even when it is not shown, so the text still fits the
    // measured height if the bar appears and narrows it.
    const int available = width() - notesScroll->verticalScrollBar()->sizeHint().width();
    int wanted = layout->totalHeightForWidth(available);
    if (wanted <= 0)
        wanted = layout->totalSizeHint().height();
    // With a limit of 440 or more the height stays within 194 to 440: content of 600 gives 440 and
    // scrolls. Between 101 and 439 the limit caps it: a limit of 300 gives 250 for content of 250,
    // but 300 for content of 500. Any smaller limit gives 100.
    const int limit = maximumHeight() - 70;
    int height = 100;
    if (limit > 439)
        height = std::clamp(wanted, 194, 440);
    else if (limit > 100)
        height = std::min(limit, std::max(wanted, 194));
    notesScroll->setFixedHeight(height);
}

// Presents the kept state again so that the secondary button's label is recomputed. The stage is
// unchanged, so the focus stays put.
void UpdateWindow::setBackgroundDownload(bool background) {
    if (background == backgroundDownload)
        return;
    backgroundDownload = background;
    present(kept);
}

void UpdateWindow::syncSystemCloseButton() {
    // Before the native window exists there is nothing to tell; `showEvent()` calls this again
    // once it does.
    if (!testAttribute(Qt::WA_WState_Created))
        return;
    // Off X11 there is no window manager to tell; the refused close stays the guard.
    platform::setWindowCloseOffered(this, !busy);
}

// The hook is copied to a local first, so it remains valid while it runs even if it replaces the
// member or destroys the window. An unset hook makes the press do nothing.
void UpdateWindow::pressPrimary() {
    std::function<void()> hook;
    switch (currentStage) {
    case UpdateStages::Available:
        hook = onDownload;
        break;
    case UpdateStages::Ready:
    case UpdateStages::PreviousVersionKept:
        hook = onInstall;
        break;
    case UpdateStages::Failed:
        // A failure prefers the dedicated retry and falls back to a fresh check.
        hook = onRetry ? onRetry : onCheck;
        break;
    default:
        hook = onCheck;
        break;
    }
    if (hook)
        hook();
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Goes through `closeEvent()`, so Escape is refused while busy like any other close.
        close();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        // `focusWidget()` may be null, and the cast then gives null too. The key is consumed
        // either way and does not reach the base class.
        if (auto* button = qobject_cast<QAbstractButton*>(focusWidget());
            button && button->isEnabled()) {
            button->click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

// Every close request passes here, whether from the button, Escape or the window system, so this
// check alone keeps the window open during an installation. `onClosed` runs only for a close that
// goes ahead.
void UpdateWindow::closeEvent(QCloseEvent* event) {
    if (busy) {
        event->ignore();
        return;
    }
    if (onClosed) {
        const std::function<void()> hook = onClosed;
        hook();
    }
    QWidget::closeEvent(event);
}

void UpdateWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncSystemCloseButton();
    // Qt writes the window manager hints while it maps the window, after this event: apply
    // the close function again once that is done.
    QTimer::singleShot(0, this, [this] { syncSystemCloseButton(); });
    // Fits the frame on the first show only; showing the window again leaves its size alone.
    if (!shownOnce) {
        shownOnce = true;
        ui::fitWidthOnceFramed(this, 460, 400);
    }
    // Return acts on the focused button, so right after opening it closes the window instead of
    // starting a download or an installation.
    secondary->setFocus(Qt::OtherFocusReason);
}

} // namespace sorvani::application
