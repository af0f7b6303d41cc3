// The about window.

#include "application/utility_windows.h"

#include "application/utility_windows_private.h"
#include "ui/design.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#ifndef SORVANI_WEBSITE
// Used only when the build does not define the macro itself. A definition from the build must
// carry its own quotes, because QStringLiteral accepts nothing but a string literal.
#define SORVANI_WEBSITE "https://sorvani.example/"
#endif

namespace sorvani::application {

namespace {

QLabel* centredLabel(const QString& text, int pixelSize, QWidget* parent, const char* colour,
                     bool bold, int minimumHeight) {
    QLabel* result = label(text, pixelSize, parent, colour, bold);
    result->setAlignment(Qt::AlignCenter);
    result->setMinimumHeight(minimumHeight);
    return result;
}

/// Return and Enter click the button while it has the focus.
void clickOnReturn(QPushButton* button) {
    // The main and the keypad Enter are separate key codes, so each gets its own shortcut. The
    // widget context limits both to the focused button; with a window-wide context the two buttons
    // would claim the same keys and neither would fire clearly.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), button);
        shortcut->setContext(Qt::WidgetShortcut);
        QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    }
}

} // namespace

// The address is parsed once, on the first call. The button text, the browser and the clipboard
// all draw on this one value.
QUrl AboutWindow::website() {
    static const QUrl address(QStringLiteral(SORVANI_WEBSITE));
    return address;
}

AboutWindow::AboutWindow(QWidget* parent, const RuntimeIdentity& identity) : QWidget(parent) {
    // Without the window flag, a widget that has a parent would be embedded in it. The flag makes
    // this a top-level window that the parent still owns.
    setWindowFlags(windowFlags() | Qt::Window);
    setObjectName(QStringLiteral("about-window"));
    // A subclass paints its sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QStringLiteral("关于 Sorvani"));
    // Closing destroys the object, so it has to live on the heap, and a pointer kept elsewhere
    // dangles after the close unless it is a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setFixedWidth(360);
    setStyleSheet(utilityStyle);

    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 28, 28, 20);
    layout->setSpacing(0);
    auto* icon = new detail::ProductIcon(content);
    icon->setFixedSize(64, 64);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(centredLabel(QStringLiteral("Sorvani"), 24, content, "#202721", true, 30));
    layout->addSpacing(8);
    layout->addWidget(centredLabel(QStringLiteral("面向日常办公的轻量屏幕助手"), 13, content,
                                   "#626761", false, 20));
    layout->addSpacing(14);
    layout->addWidget(centredLabel(QStringLiteral("版本 ") + identity.version(), 12, content,
                                   "#626761", false, 18));
    layout->addSpacing(3);
    layout->addWidget(centredLabel(QStringLiteral("发布时间 ") + identity.releaseDateText(), 12,
                                   content, "#626761", false, 18));
    layout->addSpacing(3);

    auto* site = new QWidget(content);
    auto* siteLayout = new QHBoxLayout(site);
    siteLayout->setContentsMargins(0, 0, 0, 0);
    siteLayout->setSpacing(0);
    siteLayout->addWidget(label(QStringLiteral("官网地址："), 12, site, "#626761", false));
    const QString host = website().host(QUrl::FullyDecoded);
    websiteButton = new QPushButton(host, site);
    websiteButton->setObjectName(QStringLiteral("about-website"));
    websiteButton->setAccessibleName(QStringLiteral("Sorvani 官网 %1").arg(host));
    websiteButton->setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a mouse click does not focus it, so the focus border appears for
    // keyboard users only.
    websiteButton->setFocusPolicy(Qt::TabFocus);
    websiteButton->setMinimumHeight(24);
    // The transparent border already takes its pixel of space, so hover and focus change colours
    // without moving the text. The selectors match the object name set above, and both must change
    // together.
    websiteButton->setStyleSheet(
        QStringLiteral("QPushButton#about-website{background:transparent;border:1px solid "
                       "transparent;border-radius:5px;padding:0 1px;color:#415527;font-size:%1px;"
                       "text-decoration:underline;}QPushButton#about-website:hover{background:"
                       "#F1F5EB;}QPushButton#about-website:focus{border-color:#657B43;}")
            .arg(12));
    siteLayout->addWidget(websiteButton);

    const QIcon copyIcon = ui::icon(QStringLiteral("copy"), ui::rgba("#777D78"), false);
    copyButton = new QPushButton(site);
    copyButton->setObjectName(QStringLiteral("about-copy-website"));
    copyButton->setAccessibleName(QStringLiteral("复制官网地址"));
    copyButton->setToolTip(QStringLiteral("复制官网地址"));
    copyButton->setCursor(Qt::PointingHandCursor);
    copyButton->setFocusPolicy(Qt::TabFocus);
    copyButton->setFixedSize(24, 24);
    copyButton->setIconSize(QSize(14, 14));
    copyButton->setIcon(copyIcon);
    copyButton->setStyleSheet(QStringLiteral(
        "QPushButton#about-copy-website{background:transparent;border:1px solid transparent;"
        "border-radius:5px;padding:0;}QPushButton#about-copy-website:hover{background:#F1F3F1;}"
        "QPushButton#about-copy-website:pressed{background:#E7EBE7;}"
        "QPushButton#about-copy-website:focus{border-color:#657B43;}"));
    siteLayout->addWidget(copyButton);
    auto* restore = new QTimer(copyButton);
    // Starting a running timer restarts it, so after repeated clicks the tick stays for 1.5
    // seconds from the last one.
    restore->setSingleShot(true);
    restore->setInterval(1500);
    // A coarse timer may end the confirmation up to 5 % early.
    restore->setTimerType(Qt::PreciseTimer);
    // The icon is captured by value because the local variable is gone by the time the timer
    // fires.
    connect(restore, &QTimer::timeout, copyButton, [button = copyButton, copyIcon] {
        button->setIcon(copyIcon);
        button->setToolTip(QStringLiteral("复制官网地址"));
    });
    layout->addWidget(site, 0, Qt::AlignHCenter);
    windowLayout->addWidget(content);

    connect(websiteButton, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(website()); });
    connect(copyButton, &QPushButton::clicked, this, [this, restore] {
        QGuiApplication::clipboard()->setText(website().toString(), QClipboard::Clipboard);
        copyButton->setIcon(ui::icon(QStringLiteral("check"), ui::rgba("#53651D"), false));
        copyButton->setToolTip(QStringLiteral("已复制"));
        restore->start();
    });
    clickOnReturn(websiteButton);
    clickOnReturn(copyButton);

    centerWindow(this, 302);
    // This comes last because the size hint needs every row in the layout. The 302 above only
    // serves the placement; the fixed height then replaces it and leaves the top edge where it is.
    setFixedHeight(sizeHint().height());
}

AboutWindow::~AboutWindow() = default;

void AboutWindow::keyPressEvent(QKeyEvent* event) {
    // A focused button passes on an Escape it has no use for, so the key also closes the window
    // from there.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AboutWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window itself takes the focus, so no button shows a focus frame at first.
    setFocus(Qt::OtherFocusReason);
    // The focus is reset on every show event, but the width is fitted on the first one only.
    if (!shownOnce) {
        shownOnce = true;
        ui::fitWidthOnceFramed(this, 360, 300);
    }
}

// Keeps Tab inside a ring of the two buttons; Qt passes the request up from a focused button to
// this window. While the window itself has the focus, Tab goes to the web site button and
// Shift+Tab to the copy button. From either button both directions lead to the other one, so the
// window is not a stop in the ring.
bool AboutWindow::focusNextPrevChild(bool next) {
    if (!websiteButton->isVisible() || !copyButton->isVisible())
        return QWidget::focusNextPrevChild(next);
    QWidget* focused = focusWidget();
    QPushButton* target = nullptr;
    if (focused == websiteButton)
        target = copyButton;
    else if (focused == copyButton)
        target = websiteButton;
    else
        target = next ? websiteButton : copyButton;
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace sorvani::application
