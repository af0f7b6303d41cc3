/*
 * Builds a top-level window with a message, an optional pending count and details that unfold, and
 * fits it into a given screen area. The constructor only creates the widgets; placeIn then
 * measures the texts through fitTexts, fixes the sizes, moves the window and remembers the area.
 * Showing the window, a late frame and unfolding the details all lead back to placeIn with that
 * area, and the placing flag stops re-entry. Buttons and keys act only while canAct holds, and
 * closeEvent ends that for good before it runs the closed callback.
 */
#include "ui/error_dialog.h"

#include "platform/windows_platform.h"
#include "ui/design.h"
#include "ui/dialog_kit.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

constexpr int kMaximumWidth = 460;
constexpr int kNarrowWidth = 220;
constexpr int kNarrowTextWidth = 164;
constexpr int kTextHeightLimit = 220;
// Body margins 22 + 18 and the 59 px footer.
constexpr int kChromeHeight = 99;

/// One text of the dialog: plain, wrapped, 18 px lines, never scrolling on its own.
class FeedbackText : public QTextEdit {
    Q_OBJECT
public:
    FeedbackText(const QString& text, int minimumTextHeight, QWidget* parent)
        : QTextEdit(parent), minimumTextHeight(minimumTextHeight) {
        setReadOnly(true);
        setAcceptRichText(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        // The look comes from the dialog's one sheet: a sheet of its own would cost a style
        // and a polish per text.
        setPlainText(text);
        document()->setDocumentMargin(0);
        // The format is merged after the text is set, because the selection reaches only the
        // blocks that exist by then.
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(18, QTextBlockFormat::FixedHeight);
        cursor.mergeBlockFormat(format);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    ~FeedbackText() override = default;

    // Floor that fitTexts puts under the measured height: 36 is two 18 px lines, so a one-line
    // message still takes the room of two.
    const int minimumTextHeight;

protected:
    // The surrounding scroll area scrolls, not the text.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

// Joined once and kept for the process. The family text lands inside an open QWidget rule, so it
// has to end with a semicolon, while the button text follows as rules of its own. The id selectors
// match object names set in the constructor; renaming an object there silently drops its look.
const QString& dialogStyle() {
    static const QString style =
        QStringLiteral("QWidget{") + QString::fromLatin1(interfaceFamilyStyle) +
        QStringLiteral(
            "font-size:12px;color:#202721;}QWidget#error-dialog{background:white;}"
            "QWidget#error-footer{background:#F8F8F7;border-top:1px solid #E7E8E5;}"
            "QScrollArea,QScrollArea>QWidget,QScrollArea>QWidget>QWidget{background:transparent;"
            "border:0;}QScrollBar:vertical{width:9px;background:transparent;}"
            "QScrollBar::handle:vertical{background:#BCC3B6;border-radius:4px;min-height:25px;}"
            "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
            "QTextEdit#error-message,QTextEdit#error-pending,QTextEdit#error-details{"
            "background:transparent;border:0;padding:0;color:#626761;font-size:11px;}"
            "QTextEdit#error-message{font-size:12px;}QTextEdit#error-pending{color:#767B75;}"
            "QToolButton#error-expand-details{background:transparent;border:0;padding:0;"
            "color:#626761;font-size:11px;}") +
        QString::fromLatin1(dialogButtonStyle);
    return style;
}

DialogActionButton* footerButton(const QString& text, QWidget* footer, ActionRole role) {
    DialogActionButton* button = dialogAction(
        text, footer, ActionAppearance{role, 28, 70, /*shadow=*/true, /*untracked=*/false});
    button->setAccessibleName(text);
    return button;
}

} // namespace

ErrorDialog::ErrorDialog(const QString& message, int pending, const QString& details,
                         std::function<void()> retry, std::function<void()> closed)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), retry(std::move(retry)),
      closed(std::move(closed)) {
    setObjectName(QStringLiteral("error-dialog"));
    // A subclass paints its sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QStringLiteral("Sorvani"));
    setStyleSheet(dialogStyle());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("error-body"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(28, 22, 28, 18);
    bodyLayout->setSpacing(0);
    textScroll = new QScrollArea(body);
    textScroll->setObjectName(QStringLiteral("error-text-scroll"));
    textScroll->setFrameShape(QFrame::NoFrame);
    textScroll->setWidgetResizable(true);
    textScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bodyLayout->addWidget(textScroll);

    // Has no parent until setWidget hands it to the scroll area, which then owns it.
    content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(10);
    auto* messageText = new FeedbackText(message, 36, content);
    messageText->setObjectName(QStringLiteral("error-message"));
    contentLayout->addWidget(messageText);
    if (pending > 0) {
        auto* pendingText =
            new FeedbackText(QStringLiteral("另有 %1 条待处理").arg(pending), 18, content);
        pendingText->setObjectName(QStringLiteral("error-pending"));
        contentLayout->addWidget(pendingText);
    }
    if (!details.isEmpty()) {
        detailsExpander = new QToolButton(content);
        detailsExpander->setObjectName(QStringLiteral("error-expand-details"));
        detailsExpander->setText(QStringLiteral("查看详情"));
        detailsExpander->setAccessibleName(QStringLiteral("查看详情"));
        detailsExpander->setCheckable(true);
        detailsExpander->setArrowType(Qt::RightArrow);
        detailsExpander->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        detailsExpander->setFixedHeight(18);
        detailsExpander->setCursor(Qt::PointingHandCursor);
        contentLayout->addWidget(detailsExpander, 0, Qt::AlignLeft);
        detailsText = new FeedbackText(details, 18, content);
        detailsText->setObjectName(QStringLiteral("error-details"));
        // Hidden from the start, so fitTexts skips it and the layout gives it no room until the
        // expander is toggled.
        detailsText->hide();
        contentLayout->addWidget(detailsText);
        connect(detailsExpander, &QToolButton::toggled, this,
                [this](bool expanded) { toggleDetails(expanded); });
    }
    textScroll->setWidget(content);
    layout->addWidget(body);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("error-footer"));
    footer->setMinimumHeight(59);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(26, 15, 26, 15);
    footerLayout->setSpacing(9);
    footerLayout->addStretch();
    closeButton = footerButton(QStringLiteral("关闭"), footer, ActionRole::Normal);
    footerLayout->addWidget(closeButton);
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (canAct())
            close();
    });
    // The parameter of the same name was moved from in the initialiser list, so only the member
    // tells whether there is a callback. Without one, retryButton stays null.
    if (this->retry) {
        retryButton = footerButton(QStringLiteral("重试"), footer, ActionRole::Primary);
        footerLayout->addWidget(retryButton);
        connect(retryButton, &QPushButton::clicked, this, [this] { activateRetry(); });
    }
    layout->addWidget(footer);
    resize(460, 175);
}

ErrorDialog::~ErrorDialog() = default;

void ErrorDialog::prepareFirstUse() {
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    // A pending count, details and a retry callback are all given so that every optional widget
    // gets built; the dialog is destroyed on return.
    ErrorDialog dialog(QStringLiteral("已置顶 0 张，失败 0 项，跳过 0 项，未处理 0 项。"), 1,
                       QStringLiteral("查看详情"), [] {}, {});
    dialog.ensurePolished();
    dialog.placeIn(QRect(0, 0, 1280, 800));
}

// A hide or a close clears shown, and closing is never reset, so a dialog that has begun to close
// refuses actions even if it is shown again.
bool ErrorDialog::canAct() const {
    return shown && !closing && isVisible();
}

bool ErrorDialog::activateRetry() {
    if (!canAct() || !retry)
        return false;
    // The callback may replace or delete this dialog.
    const std::function<void()> callback = retry;
    callback();
    return true;
}

bool ErrorDialog::activateClose() {
    if (!canAct())
        return false;
    close();
    return true;
}

// Escape and Enter are accepted even when the dialog cannot act, so neither reaches the base
// class. Enter clicks the focused footer button and otherwise closes the dialog.
void ErrorDialog::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        event->accept();
        if (canAct())
            close();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        if (!canAct())
            return;
        QWidget* focus = focusWidget();
        if (retryButton && focus == retryButton)
            retryButton->click();
        else if (focus == closeButton)
            closeButton->click();
        else
            close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ErrorDialog::closeEvent(QCloseEvent* event) {
    if (closing) {
        event->accept();
        return;
    }
    // Both flags change before the callback runs: a retry from inside it is refused, and a nested
    // close is accepted above without a second callback.
    shown = false;
    closing = true;
    // The callback may delete the dialog and its closed member with it. The copy keeps the running
    // function alive, and the guard tells whether the object still exists afterwards.
    const QPointer<ErrorDialog> guard(this);
    const std::function<void()> callback = closed;
    if (callback)
        callback();
    if (!guard)
        return;
    QWidget::closeEvent(event);
}

void ErrorDialog::showEvent(QShowEvent* event) {
    shown = !closing;
    QWidget::showEvent(event);
    // Only the native window hears when it is exposed.
    if (windowHandle())
        windowHandle()->installEventFilter(this);
    platform::excludeFromCapture(this);
    // Close, not retry, takes the focus, so Enter pressed right after the dialog appears dismisses
    // it.
    closeButton->setFocus(Qt::OtherFocusReason);
    if (lastArea.isValid() && !placing)
        placeIn(lastArea);
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && lastArea.isValid() && !placing)
            placeIn(lastArea);
    });
}

bool ErrorDialog::eventFilter(QObject* watched, QEvent* event) {
    // Expose events also arrive when a window stops being exposed, hence the isExposed check. The
    // callback leaves the member before it runs, so another expose event during the run finds
    // nothing to repeat.
    if (event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed() && onScreen) {
        const std::function<void()> run = std::move(onScreen);
        onScreen = {};
        run();
    }
    return QWidget::eventFilter(watched, event);
}

void ErrorDialog::hideEvent(QHideEvent* event) {
    shown = false;
    QWidget::hideEvent(event);
}

// Comparing with placedFrame lets the user drag the window: a move with an unchanged frame does
// not snap it back.
void ErrorDialog::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The window manager's frame arrives after the window is mapped: place it again once the
    // frame is known, so the framed window is the one centred and kept inside the area.
    if (isVisible() && lastArea.isValid() && !placing && frameExtras() != placedFrame)
        placeIn(lastArea);
}

// What the frame adds around the client area: a 460 by 163 window framed at 476 by 202 gives 16 by
// 39, and no known frame gives zero.
QSize ErrorDialog::frameExtras() const {
    const QRect frame = frameGeometry();
    return QSize(std::max(0, frame.width() - width()), std::max(0, frame.height() - height()));
}

void ErrorDialog::toggleDetails(bool expanded) {
    if (!detailsText)
        return;
    detailsText->setVisible(expanded);
    detailsExpander->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    const QString text = expanded ? QStringLiteral("收起详情") : QStringLiteral("查看详情");
    detailsExpander->setText(text);
    detailsExpander->setAccessibleName(text);
    if (lastArea.isValid() && !placing)
        placeIn(lastArea);
}

// Gives each text that is not hidden a fixed width and the height its wrapped lines need.
// isVisibleTo ignores whether the dialog itself is on screen, so measuring also works before the
// first show, when isVisible would be false.
void ErrorDialog::fitTexts(int textWidth) {
    for (FeedbackText* text : content->findChildren<FeedbackText*>()) {
        if (!text->isVisibleTo(content))
            continue;
        // The sheet's font has to be in force before measuring; the document then takes it over,
        // wraps at the width and only after that has its final height.
        text->ensurePolished();
        text->document()->setDefaultFont(text->font());
        text->setFixedWidth(textWidth);
        text->document()->setTextWidth(textWidth);
        const int height = int(std::ceil(text->document()->size().height()));
        text->setFixedHeight(std::max(height, text->minimumTextHeight));
    }
}

// Traced for a 1280 by 800 area at the origin, no frame and 64 px of content: the dialog is 460
// wide and 64 + 99 = 163 high, x is 639 - 230 = 409 and y is 240 - 81 = 159.
void ErrorDialog::placeIn(const QRect& area) {
    if (!area.isValid() || placing)
        return;
    lastArea = area;
    placing = true;
    const QSize extras = frameExtras();
    placedFrame = extras;
    const int areaWidth = area.width();
    const int areaHeight = area.height();

    // Leaves 12 px on either side and counts the frame against the width. An unframed 240 px area
    // gives 216, below the minimum, so the dialog becomes 220 wide with 164 for text, and the gap
    // on the right shrinks to 8.
    int dialogWidth = std::min(areaWidth - 24, kMaximumWidth) - extras.width();
    int textWidth = dialogWidth - 56;
    if (dialogWidth <= kNarrowWidth) {
        dialogWidth = kNarrowWidth;
        textWidth = kNarrowTextWidth;
    }
    setFixedWidth(dialogWidth);
    content->setMinimumHeight(0);
    // The texts get what the gaps, frame and chrome leave, from one line up to 220 px: an unframed
    // 300 px area leaves 300 - 24 - 99 = 177.
    const int heightLimit =
        std::clamp(areaHeight - 24 - extras.height() - kChromeHeight, 18, kTextHeightLimit);

    // The first pass uses the full width to learn whether scrolling is needed. The layout caches
    // its size hint, so it is invalidated before the hint is read.
    fitTexts(textWidth);
    content->layout()->invalidate();
    int contentHeight = content->sizeHint().height();
    if (heightLimit < contentHeight) {
        // The scroll bar takes its width from the texts, so they are wrapped and measured again:
        // with an extent of 9, 404 becomes 395.
        const int extent =
            style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, textScroll->verticalScrollBar());
        const int innerWidth = std::max(1, textWidth - extent);
        fitTexts(innerWidth);
        content->layout()->invalidate();
        contentHeight = content->sizeHint().height();
        content->setFixedSize(innerWidth, contentHeight);
        textScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
        content->setFixedSize(textWidth, contentHeight);
        textScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    const int visibleHeight = std::min(contentHeight, heightLimit);
    textScroll->setFixedSize(textWidth, visibleHeight);
    setFixedHeight(visibleHeight + kChromeHeight);
    layout()->activate();

    const int frameWidth = dialogWidth + extras.width();
    const int frameHeight = height() + extras.height();
    const int left = area.left();
    const int top = area.top();
    const int right = area.right();
    const int bottom = area.bottom();
    const int xMin = left + 12;
    const int yMin = top + 12;
    // QRect's right edge is the last column inside, hence the + 1. When the window does not fit,
    // std::max raises the upper bound to the lower one, as std::clamp requires, and the left edge
    // wins.
    const int x = std::clamp((left + right) / 2 - frameWidth / 2, xMin,
                             std::max(xMin, right - 12 - frameWidth + 1));
    // 30 % of the height, rounded half up, in whole numbers.
    const int y = std::clamp(top + (3 * areaHeight + 5) / 10 - frameHeight / 2, yMin,
                             std::max(yMin, bottom - 12 - frameHeight + 1));
    move(x, y);
    // Cleared only after the move, whose moveEvent could otherwise start another placement.
    placing = false;
}

} // namespace sorvani::ui

#include "error_dialog.moc"
