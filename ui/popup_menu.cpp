/*
 * Turns the widget's visible actions into list rows and runs the chosen one once the popup has
 * closed. An action added, removed or changed leads to rebuild(), which recreates the rows and
 * sizes the window; MenuDelegate draws them from the QAction kept under Qt::UserRole. popupPanel()
 * emits aboutToShow, rebuilds, places the window, settles the backdrop and shows it. The acrylic
 * flag selects the painting path: an opaque panel, or transparent pixels plus an image of the rows
 * handed to the binding. If the binding fails, the menu falls back to the opaque path.
 */
#include "ui/popup_menu.h"

#include "platform/acrylic_backdrop.h"
#include "platform/windows_platform.h"

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

namespace sorvani::ui {

namespace {

constexpr int menuWidthLimit = 344;
// Used for the height only when no screen is found. With a screen, rebuild() allows its available
// height less the margin at both ends, so 1040 pixels allow 1024.
constexpr int menuHeightLimit = 752;
constexpr int screenMargin = 8;

// The row stores a bare pointer and does not own the action. The result is null for an invalid
// index, which is also what activeAction() passes when no row is current.
QAction* rowAction(const QModelIndex& index) {
    return index.isValid() ? index.data(Qt::UserRole).value<QAction*>() : nullptr;
}

// Sizes are in pixels, not points, because the row heights and text boxes below are fixed in
// pixels too.
QFont menuFont(int pixelSize, int weight) {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// A property that was never set reads as false. Setting a dynamic property does not emit
// QAction::changed, so a new value reaches the row's height and flags only at the next rebuild().
bool flag(const QAction* action, const char* name) {
    return action->property(name).toBool();
}

QString detailOf(const QAction* action) {
    return action->property("menuDetail").toString();
}

// Reads the action live at each paint, so text, icon and properties come from the QAction itself
// and not from the copies rebuild() puts in the item.
class MenuDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The height depends on the kind of row alone, never on the font or the text length. The width
// stays 0 because the list stretches its rows across the viewport.
QSize MenuDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const QAction* action = rowAction(index);
    // The default QSize is invalid, which makes rebuild() leave the row out of its height sum; a
    // size such as {0, 38} still counts as valid.
    if (!action)
        return {};
    if (action->isSeparator())
        return {0, 9};
    if (flag(action, "menuHeading"))
        return {0, 40};
    if (flag(action, "menuNote"))
        return {0, 32};
    if (!detailOf(action).isEmpty())
        return {0, 60};
    return {0, 38};
}

void MenuDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    QAction* action = rowAction(index);
    if (!action)
        return;
    const QRect& row = option.rect;
    const int x1 = row.left();
    const int y1 = row.top();
    const int x2 = row.right();
    const int y2 = row.bottom();
    // right() and bottom() are inclusive: a 38 pixel row starting at 0 ends at 37 and has its
    // centre line at 18.
    const int cy = (y1 + y2) / 2;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    if (action->isSeparator()) {
        painter->setPen(QColor(0, 0, 0, 20));
        painter->drawLine(x1 + 4, cy, x2 - 4, cy);
        painter->restore();
        return;
    }

    const bool heading = flag(action, "menuHeading");
    const bool note = flag(action, "menuNote");
    // Notes wrap instead of being elided, and they take the whole text, so a tab does not split
    // off a right-hand part here.
    if (note) {
        painter->setFont(menuFont(11, 400));
        painter->setPen(QColor(0x67, 0x67, 0x67));
        painter->drawText(QRect(QPoint(x1 + 10, y1), QPoint(x2 - 10, y2)),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, action->text());
        painter->restore();
        return;
    }

    // A heading looks enabled but does not react: enabledLook gives it full text and icon colours,
    // while ordinary stays false and keeps hover fill and focus outline away. A disabled row has
    // both false.
    const bool enabledLook = heading || action->isEnabled();
    const bool ordinary = action->isEnabled() && !heading;
    const QColor secondary = ordinary ? QColor(0x67, 0x67, 0x67) : QColor(0x99, 0x99, 0x99);

    if (ordinary && (option.state & (QStyle::State_MouseOver | QStyle::State_Selected))) {
        painter->setPen(Qt::NoPen);
        painter->setBrush((option.state & QStyle::State_Sunken) ? QColor(0, 0, 0, 27)
                                                                : QColor(0, 0, 0, 16));
        painter->drawRoundedRect(QRect(x1, y1 + 1, row.width(), row.height() - 2), 5, 5);
    }

    const QIcon icon = action->icon();
    if (!icon.isNull())
        icon.paint(painter, QRect(x1 + 10, cy - 10, 20, 20), Qt::AlignCenter,
                   enabledLook ? QIcon::Normal : QIcon::Disabled, QIcon::Off);

    const QFont labelFont = heading ? menuFont(14, 600) : menuFont(13, 400);
    const QString text = action->text();
    // Text after the first tab, typically a shortcut, is drawn at the right edge. Without a tab
    // the whole text is the label.
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    const QString label = tab < 0 ? text : text.left(tab);
    const QString rightText = tab < 0 ? QString() : text.mid(tab + 1);

    const QFontMetrics labelMetrics(labelFont);
    // Measured in the larger label font although it is drawn at 11 pixels, with 8 pixels to spare.
    // An advance of 60 reserves 68; one of 130 would need 138 and is capped at 116, after which
    // the text is elided.
    const int rightWidth =
        tab < 0 ? 0 : std::min(labelMetrics.horizontalAdvance(rightText) + 8, 116);
    const bool badge = flag(action, "updateBadge");
    const int left = x1 + 42;
    // The label ends just before whatever stands at the right. In a row from 0 to 327 with a 68
    // pixel right text, right is 327 - 11 - 68 = 248 and that text starts at 249. With only a
    // badge it is 303, clear of the dot at 310 to 316.
    const int right = x2 - 11 - rightWidth - (badge ? 13 : 0);
    const QString elided = labelMetrics.elidedText(label, Qt::ElideRight, right - left + 1);

    painter->setFont(labelFont);
    painter->setPen(enabledLook ? QColor(0x20, 0x20, 0x20) : QColor(0x91, 0x91, 0x91));
    const QString detail = detailOf(action);
    if (detail.isEmpty()) {
        painter->drawText(QRect(QPoint(left, y1 - 2), QPoint(right, y2 - 2)),
                          Qt::AlignLeft | Qt::AlignVCenter, elided);
    } else {
        // In a 60 pixel row the label gets y 6 to 29 and the detail text 29 to 54, where it may
        // wrap.
        painter->drawText(QRect(QPoint(left, y1 + 6), QPoint(right, y2 - 30)),
                          Qt::AlignLeft | Qt::AlignVCenter, elided);
        painter->setFont(menuFont(11, 400));
        painter->setPen(secondary);
        painter->drawText(QRect(QPoint(left, y1 + 29), QPoint(x2 - 11, y1 + 54)),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, detail);
    }

    if (badge) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xC4, 0x2B, 0x1C));
        painter->drawEllipse(QRect(x2 - 17, cy - 3, 7, 7));
    }

    if (!rightText.isEmpty()) {
        const QFont rightFont = menuFont(11, 400);
        painter->setFont(rightFont);
        painter->setPen(secondary);
        painter->drawText(
            QRect(QPoint(x2 - 10 - rightWidth, y1), QPoint(x2 - 11, y2)),
            Qt::AlignRight | Qt::AlignVCenter,
            QFontMetrics(rightFont).elidedText(rightText, Qt::ElideRight, rightWidth));
    }

    // option.widget is the list, on which PopupMenu keeps this property. The outline appears after
    // a navigation key and goes away when the mouse is used, so a menu worked by pointer shows no
    // focus frame.
    const bool keyboardNavigation =
        option.widget && option.widget->property("keyboardNavigation").toBool();
    if (ordinary && (option.state & QStyle::State_HasFocus) && keyboardNavigation) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(QColor(0x70, 0x70, 0x70), 1));
        painter->drawRoundedRect(QRect(x1 + 1, y1 + 2, row.width() - 2, row.height() - 4), 4, 4);
    }
    painter->restore();
}

/// The platform's binding of the acrylic bridge library.
class PlatformBinding final : public AcrylicBinding {
public:
    explicit PlatformBinding(const QString& libraryPath)
        : binding(libraryPath.isEmpty() ? platform::AcrylicBackdrop()
                                        : platform::AcrylicBackdrop(libraryPath)) {}

    // The menu takes false from attach() or update() as the signal to go opaque, and then
    // publishes error() as a property.
    bool attach(quint64 window) override { return binding.attach(window); }
    bool update(const QImage& content) override { return binding.update(content); }
    void suspend() override { binding.suspend(); }
    void reset() override { binding.reset(); }
    QString error() const override { return binding.error(); }

private:
    platform::AcrylicBackdrop binding;
};

// Fills the gaps so that the menu can call the three functions and use the binding without testing
// for null. The argument is taken by value and moved through because the binding is a unique_ptr.
PopupMenuBackdrop withDefaults(PopupMenuBackdrop system) {
    if (!system.compositingActive)
        system.compositingActive = [] { return platform::compositingActive(); };
    // X11 desktops have no transparency switch of their own: translucency is there exactly
    // when a compositing manager runs, which compositingActive answers.
    if (!system.transparencyEnabled)
        system.transparencyEnabled = [] { return true; };
    if (!system.highContrastEnabled)
        system.highContrastEnabled = [] { return platform::highContrastEnabled(); };
    if (!system.binding)
        system.binding = platformAcrylicBinding();
    return system;
}

bool isNavigationKey(int key) {
    switch (key) {
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

// A point in a gap between monitors belongs to no screen, hence the primary one. The result is
// null when there is no screen at all, so callers test it.
QScreen* screenFor(const QPoint& point) {
    if (QScreen* screen = QGuiApplication::screenAt(point))
        return screen;
    return QGuiApplication::primaryScreen();
}

} // namespace

std::unique_ptr<AcrylicBinding> platformAcrylicBinding(const QString& libraryPath) {
    return std::make_unique<PlatformBinding>(libraryPath);
}

PopupMenu::PopupMenu(QWidget* parent)
    : PopupMenu(PopupMenuBackdrop{}, parent) {}

PopupMenu::PopupMenu(PopupMenuBackdrop given, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , system(withDefaults(std::move(given))) {
    // From here on system.binding is empty and backdrop is the sole owner; system keeps only the
    // three desktop queries.
    backdrop = std::move(system.binding);

    setObjectName(QStringLiteral("sorvani-tray-list"));
    setAccessibleName(QStringLiteral("Sorvani"));
    // The window needs an alpha channel so that a compositor can blend the acrylic under it;
    // the opaque path fills every pixel itself.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);

    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("tray-command-list"));
    list->setAccessibleName(QStringLiteral("Sorvani 菜单"));
    list->setFrameShape(QFrame::NoFrame);
    list->setFont(menuFont(13, 400));
    list->setItemDelegate(new MenuDelegate(list));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking on the viewport, itemEntered would fire only while a button is held, and
    // hovering could not move the current row.
    list->setMouseTracking(true);
    list->viewport()->setMouseTracking(true);
    // The list must leave its background unpainted: on the opaque path the menu's own fill shows
    // through, and on the acrylic path a filled background would end up in the image given to the
    // binding.
    list->setStyleSheet(
        QStringLiteral("QListWidget{background:transparent;border:0;outline:0;}"
                       "QListWidget::item{background:transparent;border:0;padding:0;}"));
    list->viewport()->setAutoFillBackground(false);
    list->setProperty("keyboardNavigation", false);

    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    // The menu filters its own events as well, so theme changes and keys delivered to it rather
    // than to the list take the same route.
    installEventFilter(this);
    setFocusProxy(list);

    connect(list, &QListWidget::itemClicked, this, &PopupMenu::activate);
    connect(list, &QListWidget::itemActivated, this, &PopupMenu::activate);
    // Hovering moves the current row, so pointer and arrow keys work from one position. Passing
    // over a heading, note or separator leaves the last choosable row current.
    connect(list, &QListWidget::itemEntered, this, [this](QListWidgetItem* item) {
        if (item && (item->flags() & Qt::ItemIsEnabled))
            list->setCurrentItem(item);
    });
}

PopupMenu::~PopupMenu() {
    // Set before anything else so that calls caused by the steps below return early from rebuild()
    // and the backdrop functions. The binding is reset here, while the native window still exists;
    // QWidget's destructor removes it later.
    destroying = true;
    // The list outlives this part of the object while QWidget tears the children down; it must
    // not reach the menu any more.
    list->removeEventFilter(this);
    list->viewport()->removeEventFilter(this);
    list->disconnect(this);
    backdrop->reset();
}

QAction* PopupMenu::addSeparator() {
    auto* action = new QAction(this);
    // Must come before addAction(), which rebuilds at once and would otherwise lay the row out as
    // a 38 pixel command instead of a 9 pixel line.
    action->setSeparator(true);
    addAction(action);
    return action;
}

void PopupMenu::actionEvent(QActionEvent* event) {
    QWidget::actionEvent(event);
    // Connects each action on arrival and disconnects it on removal, so an action that lives on
    // elsewhere no longer rebuilds this menu.
    if (event->type() == QEvent::ActionAdded)
        connect(event->action(), &QAction::changed, this, &PopupMenu::rebuild,
                Qt::UniqueConnection);
    else if (event->type() == QEvent::ActionRemoved)
        disconnect(event->action(), &QAction::changed, this, &PopupMenu::rebuild);
    if (!suppressRebuild)
        rebuild();
}

// Discards the rows and creates them anew, so QListWidgetItem pointers and row numbers do not
// survive a call. The current action is remembered by pointer and made current again if it is
// still visible and choosable.
void PopupMenu::rebuild() {
    if (suppressRebuild || destroying)
        return;
    QAction* remembered = activeAction();
    list->clear();
    // Starts with the 8 pixel inset above and below the list. Three plain commands and a separator
    // give 16 + 3 * 38 + 9 = 139.
    int totalHeight = 16;

    auto* delegate = list->itemDelegate();
    const QStyleOptionViewItem option;
    const QList<QAction*> all = actions();
    for (QAction* action : all) {
        if (!action->isVisible())
            continue;
        const QString text = action->text();
        const qsizetype tab = text.indexOf(QLatin1Char('\t'));
        auto* item = new QListWidgetItem(tab < 0 ? text : text.left(tab));
        item->setIcon(action->icon());
        item->setData(Qt::UserRole, QVariant::fromValue(action));
        item->setData(Qt::ToolTipRole, action->toolTip());
        // The enabled flag set here is the single test for "can be chosen" that hovering,
        // setActiveAction(), the Home and End keys and activate() rely on.
        const bool chooseable = !action->isSeparator() && !flag(action, "menuHeading") &&
                                !flag(action, "menuNote") && action->isEnabled();
        item->setFlags(chooseable ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags);
        list->addItem(item);
        const QSize size = delegate->sizeHint(option, list->indexFromItem(item));
        if (size.isValid()) {
            item->setData(Qt::SizeHintRole, size);
            totalHeight += size.height();
        }
        if (action == remembered && chooseable)
            list->setCurrentItem(item);
    }

    // An open menu is measured against the screen it is on; a hidden one against the screen under
    // the pointer, where it is likely to open.
    const QPoint reference = isVisible() ? geometry().center() : QCursor::pos();
    int width = menuWidthLimit;
    int height = std::min(totalHeight, menuHeightLimit);
    if (const QScreen* screen = screenFor(reference)) {
        const QRect available = screen->availableGeometry();
        width = std::min(menuWidthLimit, available.width() - 2 * screenMargin);
        // When the rows need more than this, the window stops growing and the list scrolls.
        height = std::min(totalHeight, available.height() - 2 * screenMargin);
    }
    resize(width, height);
    list->setGeometry(8, 8, width - 16, height - 16);
}

void PopupMenu::setActiveAction(QAction* action) {
    if (action) {
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            if (rowAction(list->indexFromItem(item)) != action)
                continue;
            // Headings, notes, separators and disabled rows are never current.
            if (item->flags() & Qt::ItemIsEnabled) {
                list->setCurrentItem(item);
                return;
            }
            break;
        }
    }
    // Current row and selection are separate states in an item view, and paint() highlights a
    // selected row, so both are cleared.
    list->setCurrentItem(nullptr);
    list->clearSelection();
}

QAction* PopupMenu::activeAction() const {
    return rowAction(list->currentIndex());
}

QRect PopupMenu::actionGeometry(QAction* action) const {
    for (int row = 0; row < list->count(); ++row) {
        const QModelIndex index = list->model()->index(row, 0);
        if (action && rowAction(index) == action) {
            // visualRect() is relative to the viewport, so the corner is mapped into the menu. A
            // row scrolled out of view still gets a rectangle, which then lies outside the visible
            // list.
            const QRect visual = list->visualRect(index);
            return QRect(list->viewport()->mapTo(this, visual.topLeft()), visual.size());
        }
    }
    return {};
}

QRect PopupMenu::panelGeometry() const {
    // This panel has no transparent margin around it, so it is the whole widget.
    return rect();
}

QRect PopupMenu::panelGlobalGeometry() const {
    return QRect(mapToGlobal(QPoint(0, 0)), size());
}

void PopupMenu::popupPanel(const QPoint& globalPoint) {
    // Handlers of aboutToShow may add, remove or change many actions. Their rebuilds are held back
    // and replaced by the single one below, which must run before the position is computed because
    // it sets the size.
    suppressRebuild = true;
    emit aboutToShow();
    suppressRebuild = false;

    rebuild();
    setActiveAction(nullptr);
    list->setProperty("keyboardNavigation", false);

    QRect bounds(QPoint(8, 8), QPoint(1015, 759));
    if (const QScreen* screen = screenFor(globalPoint))
        bounds = screen->availableGeometry().adjusted(screenMargin, screenMargin, -screenMargin,
                                                      -screenMargin);
    // right() is inclusive, hence width() - 1: with the fallback bounds and a width of 344 the
    // limit is 1015 - 343 = 672, and the menu covers 672 to 1015. std::max keeps the upper limit
    // from falling below the lower one, which std::clamp requires, when the menu is larger than
    // the bounds.
    const int rightLimit = std::max(bounds.left(), bounds.right() - (width() - 1));
    const int bottomLimit = std::max(bounds.top(), bounds.bottom() - (height() - 1));
    move(std::clamp(globalPoint.x(), bounds.left(), rightLimit),
         std::clamp(globalPoint.y(), bounds.top(), bottomLimit));

    // Decided before show() so that the first paint already knows whether to fill the window or
    // leave it transparent.
    applySystemBackdrop();
    show();
    raise();
    activateWindow();
    list->setFocus(Qt::PopupFocusReason);
    // Taking the focus can make an item view choose a current row by itself; the menu is meant to
    // open with none.
    setActiveAction(nullptr);
}

void PopupMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applySystemBackdrop();
    platform::excludeFromCapture(this);
    // Applied once more after control returns to the event loop, unless the menu has been hidden
    // by then.
    QTimer::singleShot(0, this, [this] {
        if (isVisible())
            applySystemBackdrop();
    });
}

void PopupMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Escape, activation and a click outside all end in hiding the window, so the owner hears of
    // each of them here.
    emit aboutToHide();
}

bool PopupMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list->viewport()) {
        switch (event->type()) {
        // A repaint of the rows, for hover or scrolling for example, makes the image held by the
        // binding stale. The paint itself still goes on to the list.
        case QEvent::Paint:
            if (acrylic)
                queueBackdropContent();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
            list->setProperty("keyboardNavigation", false);
            list->viewport()->update();
            break;
        default:
            break;
        }
    }
    if (watched == this && event->type() == QEvent::ThemeChange)
        queueSystemBackdrop();
    if (event->type() == QEvent::KeyPress) {
        // Keys are caught here before the list sees them. Up and Down only switch the focus
        // outline on and then continue to the list, which moves the row.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            hide();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            activate(list->currentItem());
            return true;
        }
        if (isNavigationKey(key)) {
            list->setProperty("keyboardNavigation", true);
            list->viewport()->update();
            // The list's own Home and End stop dead when the first or last row is a heading
            // or a note; they go to the first or last row that can be chosen. So do the page
            // keys while every row is in view (a page is then the whole menu).
            const bool wholeMenuShown = list->verticalScrollBar()->maximum() == 0;
            if (key == Qt::Key_Home || key == Qt::Key_End ||
                (wholeMenuShown && (key == Qt::Key_PageUp || key == Qt::Key_PageDown))) {
                // Home and PageUp search from the top, End and PageDown from the bottom, and the
                // first enabled row wins. The key is consumed even when no row can be chosen.
                const bool forward = key == Qt::Key_Home || key == Qt::Key_PageUp;
                for (int i = 0; i < list->count(); ++i) {
                    QListWidgetItem* item = list->item(forward ? i : list->count() - 1 - i);
                    if (item->flags() & Qt::ItemIsEnabled) {
                        list->setCurrentItem(item);
                        break;
                    }
                }
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PopupMenu::activate(QListWidgetItem* item) {
    // A single click may emit both itemClicked and itemActivated, depending on the style. The
    // first call hides the menu, so the second stops at isVisible() and the action runs once.
    if (!isVisible() || !item || !(item->flags() & Qt::ItemIsEnabled))
        return;
    QPointer<QAction> action = rowAction(list->indexFromItem(item));
    if (!action || !action->isEnabled() || !action->isVisible())
        return;
    // A handler of aboutToHide may even delete the menu. Both guarded pointers are therefore
    // tested after hide() before any member is touched, and the action must still belong to the
    // menu.
    QPointer<PopupMenu> self(this);
    // Hiding tells the owner first; it may change or remove the action meanwhile.
    hide();
    if (!self || !action || !actions().contains(action.data()) || !action->isEnabled() ||
        !action->isVisible())
        return;
    action->activate(QAction::Trigger);
}

void PopupMenu::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the old pixels; with normal blending a transparent fill would change
    // nothing. The border needs SourceOver again, or its faint black would replace the panel
    // colour instead of tinting it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), acrylic ? QColor(Qt::transparent) : QColor(0xF9, 0xF9, 0xF9));
    if (!acrylic) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0, 0, 0, 28), 1));
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 8, 8);
    } else {
        queueBackdropContent();
    }
}

void PopupMenu::queueBackdropContent() {
    // Several paints before the timer fires share one update. The renderingContent test breaks a
    // loop: render() below causes paint events, which would otherwise queue the next update
    // without end.
    if (!acrylic || destroying || renderingContent || contentQueued)
        return;
    contentQueued = true;
    QTimer::singleShot(0, this, &PopupMenu::updateBackdropContent);
}

void PopupMenu::updateBackdropContent() {
    contentQueued = false;
    if (!acrylic || destroying || !isVisible())
        return;
    renderingContent = true;
    const qreal ratio = devicePixelRatioF();
    // The image is in device pixels: at a ratio of 1.5 a width of 344 becomes 516. With the ratio
    // set on the image, render() still works in logical coordinates.
    QImage content(qRound(width() * ratio), qRound(height() * ratio),
                   QImage::Format_ARGB32_Premultiplied);
    content.setDevicePixelRatio(ratio);
    content.fill(Qt::transparent);
    render(&content, QPoint(), QRegion(), QWidget::DrawChildren);
    const bool shown = backdrop->update(content);
    renderingContent = false;
    if (shown)
        return;
    // The binding refused the image, so the menu stays opaque until applySystemBackdrop() next
    // runs. update() is needed because the window's pixels are still transparent.
    backdrop->suspend();
    acrylic = false;
    setProperty("backdropMode", QStringLiteral("opaque"));
    setProperty("backdropController", QStringLiteral("none"));
    setProperty("backdropKind", QStringLiteral("none"));
    setProperty("backdropError", backdrop->error());
    update();
}

void PopupMenu::queueSystemBackdrop() {
    if (applyingBackdrop || destroying)
        return;
    // Deferred so that the theme change has been handled before the desktop is queried again.
    QTimer::singleShot(0, this, &PopupMenu::applySystemBackdrop);
}

void PopupMenu::applySystemBackdrop() {
    if (destroying)
        return;
    acrylic = false;
    // Guards against re-entry, since creating the window or attaching may deliver events that lead
    // back here. A nested call leaves the binding alone, and the outer call then sets acrylic and
    // backdropMode to the final result.
    if (!applyingBackdrop) {
        applyingBackdrop = true;
        // winId() creates the native window if there is none yet, which lets popupPanel() attach
        // the backdrop before showing the menu.
        const quint64 window = quint64(winId());
        const bool transparency = system.transparencyEnabled();
        const bool composition = system.compositingActive();
        const bool highContrast = system.highContrastEnabled();
        const bool forcedOpaque =
            property("isolatedTestMode").toBool() && property("forceOpaqueBackdrop").toBool();
        const bool wanted = transparency && composition && !highContrast && !forcedOpaque;
        // The window was made with an alpha channel; nothing else has to be asked of the
        // window system before the binding takes over.
        if (wanted && window != 0)
            acrylic = backdrop->attach(window);
        else
            backdrop->suspend();
        setProperty("backdropController",
                    acrylic ? QStringLiteral("DesktopAcrylicController") : QStringLiteral("none"));
        setProperty("backdropKind", acrylic ? QStringLiteral("Base") : QStringLiteral("none"));
        setProperty("backdropError", backdrop->error());
        setProperty("systemTransparencyEnabled", transparency);
        applyingBackdrop = false;
    }
    setProperty("backdropMode",
                acrylic ? QStringLiteral("system-acrylic") : QStringLiteral("opaque"));
    update();
}

} // namespace sorvani::ui

#include "popup_menu.moc"
