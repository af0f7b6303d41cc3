/*
 * Builds the shared parts of the application's small windows: the common style sheet, labelled
 * setting rows, a keyboard focus ring, a toast and the frame of a quit confirmation dialog.
 * Callers fill a layout through group and then row, while the toast and the dialog are sized and
 * positioned by their placeIn methods, which measure the content first. Both of these windows are
 * translucent and paint their own panel, so the painted geometry, the layout margins and the area
 * that takes input have to agree. The focus ring watches the whole application through an event
 * filter and draws above its host's children.
 */
#include "application/utility_windows.h"

#include "application/utility_windows_private.h"
#include "platform/windows_platform.h"
#include "ui/design.h"
#include "ui/panel_window.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>

namespace sorvani::application {

namespace {

// Object names in these selectors, such as settings-group and settings-row, are set by group and
// row below; renaming one side alone loses the styling without an error.
QString buildUtilityStyle() {
    return QStringLiteral("QWidget{") + QString::fromLatin1(ui::interfaceFamilyStyle) +
           QStringLiteral(
               "font-size:12px;color:#202721;}"
               "QWidget#settings-window{background:#F5F6F2;}"
               "QWidget#about-window{background:white;}"
               "QWidget#utility-header{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 "
               "#FAFBF8,stop:1 #EFF1E9);border-bottom:1px solid #DCE0D5;}"
               "QWidget#utility-footer{background:#F0F2EB;border-top:1px solid #DCE0D5;}"
               "QFrame#settings-group{background:white;border:1px solid #DCE0D5;border-radius:9px;}"
               "QWidget#settings-row,QLabel{background:transparent;}") +
           QString::fromLatin1(ui::dialogButtonStyle) +
           QStringLiteral(
               "QPushButton#shortcut-reset{border:0;background:transparent;padding:0;"
               "color:#53651D;font-size:11px;}"
               "QPushButton#shortcut-reset:hover{background:#EEF3C9;}"
               "QComboBox,QKeySequenceEdit{font-size:12px;}"
               "QKeySequenceEdit QLineEdit{background:transparent;border:0;padding:0;"
               "selection-background-color:#D8EB55;}"
               "QScrollArea{background:transparent;border:0;}"
               "QScrollArea>QWidget>QWidget{background:transparent;}"
               "QScrollBar:vertical{width:9px;background:transparent;}"
               "QScrollBar::handle:vertical{background:#BCC3B6;border-radius:4px;min-height:25px;}"
               "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}");
}

/// Both halves of a centring rounded toward zero, as integer division does.
int centreOf(int first, int last) {
    // Toward zero matters on a screen left of the primary one: -1920 and -1 add up to -1921 and
    // give -960, where rounding down would give -961.
    return (first + last) / 2;
}

/// 30 % of a length, rounded half up, in whole numbers.
int thirtyPercent(int length) {
    // A length of 1040 gives 3125 / 10 = 312, and 1045 gives 3140 / 10 = 314, the half of 313.5
    // rounded up.
    return (3 * length + 5) / 10;
}

// Transparent border around the toast's panel that leaves room for the painted shadow. placeIn,
// panelGeometry and the window layout all count on the same value.
constexpr int kToastMargin = 42;
constexpr int kToastTextWidth = 285;
constexpr int kToastPanelWidth = 440;
constexpr double kToastRadius = 10.0;

// Starts in the middle of a rule: the toast's constructor puts the opening brace and the font
// family in front, and the first closing brace here ends that rule.
const char* const kToastStyleTail =
    "font-size:12px;color:#202721;}QLabel{background:transparent;border:0;}"
    "QPushButton{background:white;border:1px solid rgba(32,39,33,33);border-radius:5px;"
    "padding:2px 7px;font-size:11px;}QPushButton:hover{background:#F0F2EB;}"
    "QPushButton:pressed{background:#E5E9DD;}QPushButton:disabled{color:#92988C;}";

} // namespace

// Joined during static initialisation, before main runs, so buildUtilityStyle must stay limited to
// string work that needs no QApplication.
const QString utilityStyle = buildUtilityStyle();

// ---- Layout helpers ---------------------------------------------------------------------------

void centerWindow(QWidget* window, int height) {
    if (!window)
        return;
    // The window opens on the screen where the user is pointing; the primary screen serves when
    // the cursor lies on none.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Set before the resize, which reads it back as the cap. In an area 1080 high the limit is
    // 1008, so a wanted height of 1200 becomes 1008; in one 200 high the floor of 180 applies.
    window->setMaximumHeight(std::max(area.height() - 72, 180));
    window->resize(window->width(), std::min(height, window->maximumHeight()));
    window->move(centreOf(area.left(), area.right()) - window->width() / 2,
                 centreOf(area.top(), area.bottom()) - window->height() / 2);
}

QLabel* label(const QString& text, int pixelSize, QWidget* parent, const char* colour, bool bold) {
    auto* result = new QLabel(text, parent);
    const int weight = bold ? 600 : 400;
    result->setFont(detail::interfaceFont(pixelSize, weight));
    // Size and weight are repeated here because a style sheet beats setFont: the 12px that
    // utilityStyle gives to QWidget would otherwise win over the requested size.
    result->setStyleSheet(QStringLiteral("color:%1;background:transparent;font-size:%2px;"
                                         "font-weight:%3;")
                              .arg(QString::fromLatin1(colour))
                              .arg(pixelSize)
                              .arg(weight));
    result->setWordWrap(true);
    // Texts shown here carry messages of the file system and the settings store: never markup.
    result->setTextFormat(Qt::PlainText);
    return result;
}

QFrame* group(QVBoxLayout* layout, const QString& title) {
    // The layout must already be installed on a widget, since that widget becomes the parent of
    // the title and the frame.
    QWidget* owner = layout->parentWidget();
    layout->addSpacing(18);
    layout->addWidget(label(title, 12, owner, "#202721", true));
    layout->addSpacing(3);
    auto* frame = new QFrame(owner);
    frame->setObjectName(QStringLiteral("settings-group"));
    // row casts the frame's layout to QVBoxLayout without a check, so a frame handed to row needs
    // this layout type.
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    layout->addWidget(frame);
    return frame;
}

void row(QFrame* group, const QString& title, const QString& description, QWidget* control,
         bool tall, bool tightBottom, QLabel* status) {
    auto* groupLayout = static_cast<QVBoxLayout*>(group->layout());
    // The separator goes in front of each row but the first, so a group never begins or ends with
    // a line, however many rows follow.
    if (groupLayout->count() > 0) {
        auto* separator = new QFrame(group);
        separator->setFixedHeight(1);
        separator->setStyleSheet(QStringLiteral("background:#E7E9E2;border:0;"));
        groupLayout->addWidget(separator);
    }
    auto* rowWidget = new QWidget(group);
    rowWidget->setObjectName(QStringLiteral("settings-row"));
    rowWidget->setMinimumHeight(tall ? 63 : 52);
    auto* rowLayout = new QHBoxLayout(rowWidget);
    rowLayout->setContentsMargins(15, 13, 23, tightBottom ? 7 : 13);
    rowLayout->setSpacing(18);

    // The text column takes the stretch and wraps, while the control on the right keeps its
    // preferred width.
    auto* texts = new QWidget(rowWidget);
    texts->setMinimumWidth(0);
    texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 0, 0, 0);
    textsLayout->setSpacing(5);
    textsLayout->addWidget(label(title, 14, texts, "#202721", false));
    if (!description.isEmpty())
        textsLayout->addWidget(label(description, 10, texts, "#70756E", false));
    rowLayout->addWidget(texts, 1);

    // With a status label, control and status are stacked in a wrapper that takes the control's
    // place. Adding them to a layout also makes them children of the row, so they are deleted with
    // it.
    QWidget* right = control;
    if (status) {
        right = new QWidget(rowWidget);
        auto* rightLayout = new QVBoxLayout(right);
        rightLayout->setContentsMargins(0, 0, 0, 0);
        rightLayout->setSpacing(4);
        rightLayout->addWidget(control);
        rightLayout->addWidget(status);
        status->setAlignment(Qt::AlignCenter);
    }
    rowLayout->addWidget(right, 0, Qt::AlignVCenter);
    groupLayout->addWidget(rowWidget);
}

// ---- Focus ring -------------------------------------------------------------------------------

namespace detail {

QFont interfaceFont(int pixelSize, int weight) {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    // Pixels rather than points, to match the px sizes in the style sheets whatever the screen's
    // logical resolution is.
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// Lays the text out on a fixed line pitch instead of the font's own spacing and returns the total
// height. The layout is left ready for the caller to draw, and the line tops are appended to
// lineTops without clearing it.
int layOutPitchedLines(QTextLayout& layout, const QString& text, const QFont& font, int width,
                       double pitch, std::vector<double>* lineTops) {
    QString lines = text;
    // The pair has to be replaced before the single carriage return, or each Windows line end
    // would yield two breaks.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    // A line separator breaks the line without starting a paragraph.
    lines.replace(u'\n', QChar(0x2028));
    layout.setText(lines);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(width, 1));
        // Centres the line in its slot: with a pitch of 18 and a line height of 14 the tops are 2,
        // 20 and 38. A line taller than the pitch gets a negative offset and reaches into the slot
        // above.
        const double top = count * pitch + (pitch - line.height()) / 2;
        line.setPosition(QPointF(0, top));
        if (lineTops)
            lineTops->push_back(top);
        ++count;
    }
    layout.endLayout();
    // Rounded up so that a fractional pitch loses no pixel row: 3 lines at 17.5 make 52.5 and
    // return 53.
    return int(std::ceil(count * pitch));
}

// The ring is a child of the host, covers it completely and lets the mouse through. Mode 0 marks
// key editors, combo boxes and buttons and follows scroll areas; mode 1 marks push buttons alone.
ActionFocusRing::ActionFocusRing(QWidget* host, int mode)
    : QWidget(host), mode(mode), host(host) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Filtering on the application object catches events of controls added to the host later, with
    // no need to register each one. Qt drops the filter when the ring is destroyed.
    qApp->installEventFilter(this);
    setGeometry(host->rect());
    show();
    raise();
}

ActionFocusRing::~ActionFocusRing() = default;

// Keeps keyboardActive in step with how the user last acted and repaints when focus or geometry
// changes. It returns false throughout, so events are observed and never swallowed.
bool ActionFocusRing::eventFilter(QObject* watched, QEvent* event) {
    // The ring's own events are skipped, otherwise its own show and move would make it raise and
    // repaint itself again.
    if (watched == this || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    const bool onHost = widget == host;
    // isAncestorOf stops at window borders, so separate windows owned by the host, such as the
    // quit dialog's backdrop, are left out as well.
    if (!onHost && !host->isAncestorOf(widget))
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        keyboardActive = false;
        update();
        break;
    case QEvent::Hide:
        if (onHost)
            keyboardActive = false;
        update();
        break;
    case QEvent::KeyPress:
        keyboardActive = true;
        update();
        break;
    case QEvent::FocusIn:
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::MouseFocusReason:
            keyboardActive = false;
            break;
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
            // Code can pass a tab reason to setFocus too, so the reason alone is not enough: the
            // host must also carry the mark Qt sets for real keyboard navigation.
            keyboardActive = host->testAttribute(Qt::WA_KeyboardFocusChange);
            break;
        case Qt::ShortcutFocusReason:
            keyboardActive = true;
            break;
        // Other reasons, such as the window becoming active again, keep the former flag, so a ring
        // that was showing comes back with the focus.
        default:
            break;
        }
        revealFocus();
        update();
        break;
    case QEvent::FocusOut:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::EnabledChange:
        // Widgets shown or raised later may lie above the ring, so it is brought back to the top
        // before repainting.
        raise();
        update();
        break;
    case QEvent::Resize:
        if (onHost) {
            setGeometry(host->rect());
            revealFocus();
        }
        update();
        break;
    default:
        break;
    }
    return false;
}

// Walks up from the focus widget because focus often sits in an inner part, such as the line edit
// of a QKeySequenceEdit. The host itself never counts, and focus outside it gives null.
QWidget* ActionFocusRing::target() const {
    for (QWidget* widget = QApplication::focusWidget();
         widget && widget != host && host->isAncestorOf(widget); widget = widget->parentWidget()) {
        if (mode == 0) {
            if (qobject_cast<QKeySequenceEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
                qobject_cast<QAbstractButton*>(widget))
                return widget;
        } else if (qobject_cast<QPushButton*>(widget)) {
            return widget;
        }
    }
    return nullptr;
}

void ActionFocusRing::revealFocus() {
    // Deferred to the next turn of the event loop, because the filter runs before the widget has
    // handled the event and the layout may still change. Using the ring as context cancels the
    // call if the ring is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (mode == 0 && keyboardActive) {
            if (QWidget* focused = target()) {
                for (QWidget* ancestor = focused->parentWidget(); ancestor && ancestor != host;
                     ancestor = ancestor->parentWidget()) {
                    // Each enclosing scroll area is moved, inner ones first. The margin of 8
                    // leaves room for the ring, which reaches 5 pixels beyond the control.
                    if (auto* scroll = qobject_cast<QScrollArea*>(ancestor))
                        scroll->ensureWidgetVisible(focused, 8, 8);
                }
            }
        }
        raise();
        update();
    });
}

// Works out ring, corner radius and clip in host coordinates, or nothing when no ring should show.
// Key sequence edits are excluded here although target returns them, so they are scrolled into
// view without getting a ring.
std::optional<ActionFocusRing::Shape> ActionFocusRing::shape() const {
    QWidget* focused = target();
    if (!keyboardActive || !focused || !focused->isVisibleTo(host) || !focused->isEnabled() ||
        qobject_cast<QKeySequenceEdit*>(focused) || focused->property("settingsPopupOpen").toBool())
        return std::nullopt;
    Shape result;
    result.clip = rect();
    for (QWidget* ancestor = focused->parentWidget(); ancestor && ancestor != host;
         ancestor = ancestor->parentWidget()) {
        // Mode 1 clips to each ancestor below the host; mode 0 clips to scroll viewports alone, so
        // the ring may reach over the edge of its row but not out of the scrolled area.
        if (mode == 1) {
            result.clip &= QRect(ancestor->mapTo(host, QPoint(0, 0)), ancestor->size());
        } else if (auto* scroll = qobject_cast<QScrollArea*>(ancestor)) {
            QWidget* viewport = scroll->viewport();
            result.clip &= QRect(viewport->mapTo(host, QPoint(0, 0)), viewport->size());
        }
    }
    // Four pixels of growth on each side turn a 48 by 25 button into a ring of 56 by 33.
    result.ring = QRectF(QRect(focused->mapTo(host, QPoint(0, 0)), focused->size()))
                      .adjusted(-4, -4, 4, 4);
    double radius = 6;
    // A button without this property reads as 0 and gets a ring with a radius of just 4.
    if (mode == 1)
        radius = focused->property("quitButtonRadius").toDouble();
    else if (qobject_cast<QComboBox*>(focused))
        radius = 5;
    else if (focused->height() == 24)
        radius = 12;
    // Adding the same 4 pixels keeps the corners concentric. A control 24 high has radius 12, its
    // ring is 32 high with radius 16, and so both stay fully round at the ends.
    result.radius = radius + 4;
    return result;
}

void ActionFocusRing::paintEvent(QPaintEvent*) {
    const std::optional<Shape> ring = shape();
    if (!ring)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The clip must be set before drawing, or the ring of a half-scrolled control would run over
    // its surroundings.
    painter.setClipRect(ring->clip);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ui::rgba("#53651D"), 2));
    painter.drawRoundedRect(ring->ring, ring->radius, ring->radius, Qt::AbsoluteSize);
}

// ---- Product icon and activity glyph ----------------------------------------------------------

ProductIcon::ProductIcon(QWidget* parent) : QWidget(parent) {}

ProductIcon::~ProductIcon() = default;

// Draws the given pixmap scaled to the size, or a drawn tile with the logo when the pixmap is
// null, so the icon never stays blank because of a missing resource.
void ProductIcon::paintIcon(QPainter& painter, const QSize& size, const QPixmap& icon) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!icon.isNull()) {
        painter.drawPixmap(QRect(QPoint(0, 0), size), icon);
        return;
    }
    // The fallback knows two looks: exactly 48 wide gets radius 12 and a 30 pixel logo placed at
    // (48 - 30) / 2 = 9, while other widths get 15 and 42.
    const bool small = size.width() == 48;
    const double radius = small ? 12 : 15;
    painter.setPen(ui::rgba("#C7D842"));
    painter.setBrush(ui::rgba("#D8EB55"));
    painter.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), radius, radius,
                            Qt::AbsoluteSize);
    const int side = small ? 30 : 42;
    ui::icon(QStringLiteral("logo"), ui::rgba("#202721"), false)
        .paint(&painter,
               QRect((size.width() - side) / 2, (size.height() - side) / 2, side, side),
               Qt::AlignCenter, QIcon::Normal, QIcon::Off);
}

void ProductIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintIcon(painter, size(), QPixmap(QStringLiteral(":/icons/app-icon-128.png")));
}

ProgressGlyph::ProgressGlyph(QWidget* parent, int size) : QWidget(parent) {
    setFixedSize(size, size);
    timer = new QTimer(this);
    // Together with the 24 degree step in tick this makes 15 steps of 60 ms, so one turn takes 900
    // ms. The timer runs from construction on, whether or not the glyph is visible.
    timer->setInterval(60);
    connect(timer, &QTimer::timeout, this, &ProgressGlyph::tick);
    timer->start();
}

ProgressGlyph::~ProgressGlyph() = default;

void ProgressGlyph::tick() {
    degrees = (degrees + 24) % 360;
    update();
}

void ProgressGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The inset of 2 holds the 2 pixel pen, which reaches 1 pixel outside the rectangle: a glyph
    // of 18 draws a circle of 14 and nothing is cut off.
    const QRectF bounds(2, 2, width() - 4, height() - 4);
    painter.setPen(QPen(ui::rgba("#C5CBB7"), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(bounds);
    painter.setPen(QPen(ui::rgba("#53651D"), 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    // Qt counts arc angles in sixteenths of a degree and counterclockwise, so this is a quarter
    // circle that turns counterclockwise as degrees grows.
    painter.drawArc(bounds, degrees * 16, 90 * 16);
}

// ---- Toast detail line ------------------------------------------------------------------------

ToastDetailText::ToastDetailText(const QString& line, QWidget* parent) : QTextEdit(parent) {
    setObjectName(QStringLiteral("toast-detail-item"));
    setProperty("toastPlainText", line);
    // Read by ToastWindow::placeIn when it measures text widths; it equals the fixed width of the
    // bullet marker beside the line.
    setProperty("toastTextIndent", 16);
    setFont(interfaceFont(11, 400));
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setContentsMargins(0, 0, 0, 0);
    setViewportMargins(0, 0, 0, 0);
    setStyleSheet(QStringLiteral(
        "QTextEdit{background:transparent;border:0;padding:0;color:#202721;font-size:11px;}"));
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    QTextCursor cursor(document());
    // The format is applied to the empty first block before the text goes in, so the inserted line
    // takes on the fixed height of 18. The caller splits at line feeds, so one block is enough.
    QTextBlockFormat format;
    format.setLineHeight(18, QTextBlockFormat::FixedHeight);
    format.setTopMargin(0);
    format.setBottomMargin(0);
    cursor.setBlockFormat(format);
    cursor.insertText(line);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag the layouts would not ask heightForWidth, and a wrapped line would get the
    // height of the size hint instead.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumSize(1, 18);
}

ToastDetailText::~ToastDetailText() = default;

int ToastDetailText::heightForWidth(int width) const {
    // Measures on a clone, since changing the text width of the live document would lay out the
    // visible text anew from within a const query. Three wrapped lines give 54, an empty line
    // still gives 18.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDefaultFont(font());
    copy->setTextWidth(std::max(width, 1));
    return std::max(18, int(std::ceil(copy->size().height())));
}

QSize ToastDetailText::sizeHint() const {
    // The preferred width is the full toast column less the 16 pixels of the bullet, 285 - 16 =
    // 269.
    return QSize(kToastTextWidth - 16, heightForWidth(kToastTextWidth - 16));
}

QSize ToastDetailText::minimumSizeHint() const {
    return QSize(1, 18);
}

void ToastDetailText::wheelEvent(QWheelEvent* event) {
    // The toast's text area scrolls, not the line.
    event->ignore();
}

} // namespace detail

// ---- Toast ------------------------------------------------------------------------------------

ToastWindow::ToastWindow(const QString& message, bool error, int pending,
                         std::function<void()> retry, std::function<void()> close,
                         std::function<void()> cancel, const QString& details, QWidget* parent)
    // Unmanaged: a window manager's frame would take the clicks that the toast's input
    // region lets through.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint),
      error(error) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(error ? QStringLiteral("error-toast") : QStringLiteral("toast"));
    setStyleSheet(QStringLiteral("QWidget{") + QString::fromLatin1(ui::interfaceFamilyStyle) +
                  QString::fromLatin1(kToastStyleTail));

    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(kToastMargin, kToastMargin, kToastMargin, kToastMargin);
    panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("toast-panel"));
    panel->setMinimumHeight(40);
    auto* panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(14, 11, 14, 11);
    panelLayout->setSpacing(9);

    // A cancel callback marks an operation in progress, so the toast shows the moving glyph
    // instead of a finished or failed mark.
    if (cancel) {
        panelLayout->addWidget(new detail::ProgressGlyph(panel, 18), 0, Qt::AlignTop);
    } else {
        auto* mark = new QLabel(panel);
        mark->setFixedSize(18, 18);
        const QIcon icon = error ? ui::icon(QStringLiteral("warning"), ui::rgba("#A72C2C"), false)
                                 : ui::icon(QStringLiteral("check"), ui::rgba("#53651D"), false);
        mark->setPixmap(icon.pixmap(18, 18));
        panelLayout->addWidget(mark, 0, Qt::AlignTop);
    }

    textScroll = new QScrollArea(panel);
    textScroll->setObjectName(QStringLiteral("toast-text-scroll"));
    textScroll->setFrameShape(QFrame::NoFrame);
    textScroll->setWidgetResizable(true);
    textScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textScroll->setStyleSheet(QStringLiteral(
        "QScrollArea,QScrollArea>QWidget,QScrollArea>QWidget>QWidget{background:transparent;"
        "border:0;}"));
    // Created without a parent; the scroll area takes ownership in setWidget below.
    content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(5);

    QLabel* messageLabel = label(message, 12, content, "#202721", false);
    messageLabel->setObjectName(QStringLiteral("toast-message"));
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel->setMaximumWidth(kToastTextWidth);
    messageLabel->setMinimumWidth(20);
    contentLayout->addWidget(messageLabel);
    if (pending > 0)
        contentLayout->addWidget(
            label(QStringLiteral("另有 %1 条待处理").arg(pending), 11, content, "#767B75", false));

    if (!details.isEmpty()) {
        auto* box = new QWidget(content);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 1, 0, 0);
        boxLayout->setSpacing(7);
        auto* expander = new QToolButton(box);
        expander->setObjectName(QStringLiteral("toast-expand-details"));
        expander->setText(QStringLiteral("查看详情"));
        expander->setAccessibleName(QStringLiteral("查看详情"));
        expander->setCheckable(true);
        expander->setFixedHeight(18);
        expander->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        expander->setArrowType(Qt::RightArrow);
        expander->setIconSize(QSize(11, 11));
        expander->setCursor(Qt::PointingHandCursor);
        expander->setStyleSheet(QStringLiteral(
            "QToolButton{background:transparent;border:0;padding:0;color:#626761;font-size:11px;}"));
        boxLayout->addWidget(expander, 0, Qt::AlignLeft);

        auto* list = new QWidget(box);
        list->setObjectName(QStringLiteral("toast-details"));
        auto* listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(0, 0, 0, 0);
        listLayout->setSpacing(5);
        // Each line of the details becomes its own row with a bullet, so wrapped text stays
        // indented beside the marker. Empty lines are kept as rows too.
        for (const QString& line : details.split(u'\n')) {
            auto* rowWidget = new QWidget(list);
            auto* rowLayout = new QHBoxLayout(rowWidget);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(0);
            QLabel* marker = label(QStringLiteral("\u2022"), 11, rowWidget, "#202721", false);
            marker->setObjectName(QStringLiteral("toast-detail-marker"));
            marker->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
            marker->setFixedSize(16, 18);
            rowLayout->addWidget(marker, 0, Qt::AlignTop);
            rowLayout->addWidget(new detail::ToastDetailText(line, rowWidget), 1);
            listLayout->addWidget(rowWidget);
        }
        // Hidden explicitly, so the list stays folded when the toast is shown and placeIn leaves
        // its text out of the width.
        list->hide();
        boxLayout->addWidget(list);
        contentLayout->addWidget(box);
        connect(expander, &QToolButton::toggled, this, [this, expander, list](bool expanded) {
            list->setVisible(expanded);
            expander->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
            // The toast has a fixed size, so unfolding has to run the whole placement again.
            // Before the first placeIn there is no area to use, and the later call picks up the
            // new state anyway.
            if (lastArea.isValid())
                placeIn(lastArea);
        });
    }
    textScroll->setWidget(content);
    panelLayout->addWidget(textScroll, 1);

    // The reference capture is harmless because the lambda runs just within this constructor,
    // while each callback is moved into its own connection. A button with an empty callback still
    // appears and does nothing.
    const auto addButton = [&](const QString& text, std::function<void()> callback) {
        ui::DialogActionButton* button = ui::dialogAction(
            text, panel, ui::ActionAppearance{ui::ActionRole::Normal, 25, 48, false, false});
        connect(button, &QPushButton::clicked, this, [callback = std::move(callback)] {
            if (callback)
                callback();
        });
        panelLayout->addWidget(button, 0, Qt::AlignTop);
        return button;
    };
    if (retry)
        addButton(QStringLiteral("重试"), std::move(retry));
    if (error)
        addButton(QStringLiteral("关闭"), std::move(close));
    if (cancel) {
        ui::DialogActionButton* button = addButton(QStringLiteral("取消"), std::move(cancel));
        const QPointer<ui::DialogActionButton> guard(button);
        // Runs after the cancel callback, as slots are called in the order of connection. That
        // callback may already have destroyed the button, hence the guarded pointer. Disabling the
        // button prevents a second request.
        connect(button, &QPushButton::clicked, this, [guard] {
            if (!guard)
                return;
            guard->setEnabled(false);
            guard->setText(QStringLiteral("取消中"));
        });
    }

    windowLayout->addWidget(panel);
    setMaximumWidth(kToastPanelWidth + 2 * kToastMargin);
    adjustSize();
    if (!error && !this->findChild<detail::ProgressGlyph*>()) {
        // A plain notice never stands in the way: X delivers clicks to a window unless its
        // input shape is empty, which is what the input flag asks for.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Changing a window flag hides a window that is already visible, so this belongs in the
        // constructor, ahead of the first show.
        setWindowFlag(Qt::WindowTransparentForInput);
    }
}

ToastWindow::~ToastWindow() = default;

QRectF ToastWindow::panelGeometry() const {
    return QRectF(kToastMargin, kToastMargin, width() - 2 * kToastMargin,
                  height() - 2 * kToastMargin);
}

// Measures the content anew and sizes text column, panel and window from the inside out, then
// centres the panel horizontally with its middle about 30 % down the area. It may be called
// repeatedly; an invalid area leaves the toast as it was.
void ToastWindow::placeIn(const QRect& area) {
    if (!area.isValid())
        return;
    lastArea = area;
    const int left = area.left();
    const int top = area.top();
    const int right = area.right();
    const int bottom = area.bottom();
    const int areaWidth = area.width();
    const int areaHeight = area.height();
    const int smaller = std::min(areaWidth, areaHeight);
    // Small areas get a proportional gap, so it cannot eat up the space: a shorter side of 40
    // gives 10 rather than 12.
    const int inset = smaller >= 48 ? 12 : smaller / 4;
    const int xMin = left + inset;
    const int yMin = top + inset;
    const int xMax = right - inset;
    const int yMax = bottom - inset;
    const int panelWidthLimit = std::min(areaWidth - 2 * inset, kToastPanelWidth);
    const int availableHeight = areaHeight - 2 * inset;

    auto* rowLayout = static_cast<QHBoxLayout*>(panel->layout());
    const QMargins margins = rowLayout->contentsMargins();
    // Width the panel needs besides the text. With just an 18 pixel mark that is 14 + 14 for the
    // margins, 9 for one gap and 18 for the mark, 55 in total; buttons add their widths and gaps.
    int fixedWidth = margins.left() + margins.right() + rowLayout->spacing() * (rowLayout->count() - 1);
    int sideHeight = 0;
    for (int index = 0; index < rowLayout->count(); ++index) {
        QWidget* widget = rowLayout->itemAt(index)->widget();
        if (!widget || widget == textScroll)
            continue;
        fixedWidth += std::max(widget->sizeHint().width(), widget->minimumWidth());
        sideHeight = std::max(sideHeight, std::max(widget->sizeHint().height(), widget->minimumHeight()));
    }

    // Clears the floor left by the previous pass, so that a toast whose details were folded away
    // can shrink again.
    content->setMinimumHeight(0);
    const QList<QWidget*> descendants = content->findChildren<QWidget*>();
    // findChildren lists parents before their children, so the reverse order clears the cached
    // sizes from the innermost layouts outward. This is needed because a details toggle is
    // measured at once, before Qt has handled its posted layout requests.
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
        if ((*it)->layout())
            (*it)->layout()->invalidate();
        (*it)->updateGeometry();
    }
    content->layout()->invalidate();

    // Collects the widest unwrapped line, with 20 as the least, so a short message gives a narrow
    // toast.
    int textWidth = 20;
    const auto measure = [&textWidth](const QString& text, const QFont& font, int indent) {
        const QFontMetrics metrics(font);
        for (const QString& line : text.split(u'\n'))
            textWidth = std::max(textWidth, metrics.horizontalAdvance(line) + indent);
    };
    for (QLabel* child : content->findChildren<QLabel*>()) {
        // Visibility is asked relative to content, because the toast itself may not be shown yet
        // and isVisible would then be false for everything.
        if (!child->isVisibleTo(content))
            continue;
        const QVariant plain = child->property("toastPlainText");
        measure(plain.isValid() ? plain.toString() : child->text(), child->font(),
                child->property("toastTextIndent").toInt());
    }
    for (QTextEdit* child : content->findChildren<QTextEdit*>()) {
        if (child->isVisibleTo(content))
            measure(child->toPlainText(), child->font(), child->property("toastTextIndent").toInt());
    }
    for (QAbstractButton* child : content->findChildren<QAbstractButton*>()) {
        if (child->isVisibleTo(content))
            textWidth = std::max(textWidth, child->sizeHint().width());
    }

    // The column is as wide as its longest line, up to 285 and up to what the panel can spare. In
    // an area 200 wide the panel limit is 176, which leaves 176 - 55 = 121 beside a single mark.
    const int columnWidth =
        std::max(1, std::min({textWidth, kToastTextWidth, panelWidthLimit - fixedWidth}));
    // The text may be 220 high at most, or less in a low area: 200 leaves 176 after the insets and
    // 154 after the panel margins. The lower bound of 1 keeps the clamp valid.
    const int heightLimit = std::clamp(availableHeight - margins.top() - margins.bottom(), 1, 220);
    QLayout* contentLayout = content->layout();
    // Wrapped labels get taller as they get narrower, so the height has to be asked for a given
    // width. The floor of 18 equals the height of the mark.
    const auto contentHeightAt = [contentLayout](int width) {
        return std::max({18, contentLayout->minimumSize().height(),
                         contentLayout->hasHeightForWidth() ? contentLayout->heightForWidth(width)
                                                            : contentLayout->sizeHint().height()});
    };
    int contentWidth = columnWidth;
    int contentHeight = contentHeightAt(columnWidth);
    // The scroll bar takes its width from the text, which then wraps earlier, so the height must
    // be measured a second time. With a bar 10 wide, a column of 285 leaves 275 for the text.
    if (contentHeight > heightLimit) {
        textScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        const int extent =
            style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, textScroll->verticalScrollBar());
        contentWidth = std::max(1, columnWidth - extent);
        contentHeight = contentHeightAt(contentWidth);
    } else {
        textScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    content->setFixedWidth(contentWidth);
    // The scroll area resizes its widget to the viewport; this minimum stops it from squeezing
    // long content and so makes it scroll.
    content->setMinimumHeight(contentHeight);
    content->resize(contentWidth, contentHeight);
    textScroll->setFixedSize(columnWidth, std::min(contentHeight, heightLimit));

    const int panelWidth = std::min(panelWidthLimit, fixedWidth + columnWidth);
    // One line of text gives 18 + 11 + 11 = 40, exactly the minimum; the full 220 gives 242. A
    // taller button raises the height, and the available area caps it.
    const int panelHeight =
        std::min(availableHeight, std::max(40, std::max(sideHeight, textScroll->height()) +
                                                   margins.top() + margins.bottom()));
    panel->setFixedSize(panelWidth, panelHeight);
    setFixedSize(panelWidth + 2 * kToastMargin, panelHeight + 2 * kToastMargin);
    // QRect's right and bottom are the last pixels inside, hence the + 1. For a panel 340 wide on
    // a screen from 0 to 1919 the panel starts at 959 - 170 = 789 and the window at 747, as the
    // margin is taken off last.
    const int x = std::min(xMax - panelWidth + 1,
                           std::max(xMin, centreOf(left, right) - panelWidth / 2)) - kToastMargin;
    const int y = std::min(yMax - panelHeight + 1,
                           std::max(yMin, top + thirtyPercent(areaHeight) - panelHeight / 2)) -
                  kToastMargin;
    move(x, y);
}

void ToastWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panelRect = panelGeometry();
    // The shadow goes first, since the nearly opaque panel has to cover the part beneath it.
    ui::paintBoxShadow(painter, panelRect, kToastRadius,
                       {ui::BoxShadow{QPointF(0, 6), 22, 0, ui::rgba("#17211a24")},
                        ui::BoxShadow{QPointF(0, 1), 4, 0, ui::rgba("#17211a12")}});
    painter.setBrush(QColor(250, 251, 248, 250));
    painter.setPen(QPen(ui::rgba(error ? "#E2C2BC" : "#FFFFFF"), 1, Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    // Half a pixel inward puts the 1 pixel line on whole pixels, so it stays sharp.
    painter.drawRoundedRect(panelRect.adjusted(0.5, 0.5, -0.5, -0.5), kToastRadius, kToastRadius,
                            Qt::AbsoluteSize);
    // A notice without an error gets a second hairline just outside the panel; its radius grows by
    // the same half pixel, so the two lines run parallel.
    if (!error) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ui::rgba("#20272119"), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRoundedRect(panelRect.adjusted(-0.5, -0.5, 0.5, 0.5), kToastRadius + 0.5,
                                kToastRadius + 0.5, Qt::AbsoluteSize);
    }
}

void ToastWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    shapeWindow();
}

void ToastWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    shapeWindow();
}

// Runs on each show and resize, because the panel rectangle is derived from the current window
// size and a region from an earlier size would no longer match what is painted.
void ToastWindow::shapeWindow() {
    ui::keepInputToPanel(this, panelGeometry().toRect(), kToastRadius,
                         testAttribute(Qt::WA_TransparentForMouseEvents));
}

// ---- Quit review frame ------------------------------------------------------------------------

namespace detail {

namespace {

constexpr Qt::WindowFlags kCompanionFlags = Qt::Tool | Qt::FramelessWindowHint |
                                            Qt::WindowStaysOnTopHint |
                                            Qt::WindowTransparentForInput |
                                            Qt::WindowDoesNotAcceptFocus;

/// A translucent floating window of ours that never takes input or focus.
void makeCompanion(QWidget* window, const char* name) {
    // Runs in the constructors, before the window is shown, as translucency has to be requested
    // before the native window exists.
    window->setObjectName(QString::fromLatin1(name));
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_TransparentForMouseEvents);
    window->setFocusPolicy(Qt::NoFocus);
    window->setProperty("sorvaniControlWindow", true);
}

} // namespace

QuitBackdrop::QuitBackdrop(QWidget* parent) : QWidget(parent, kCompanionFlags) {
    makeCompanion(this, "termination-backdrop");
    // The property merely publishes the colour; paintEvent has its own copy, so the two must be
    // changed together. The same holds for the shadow's properties below.
    setProperty("backdropColor", QColor(24, 37, 27, 18));
}

QuitBackdrop::~QuitBackdrop() = default;

void QuitBackdrop::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath dimmed;
    // With the odd-even rule the rounded rectangle inside the full one becomes a hole, so the area
    // behind the dialog is not dimmed. Radius 13 is the panel's 12 plus the 1 pixel rim of the
    // dialog.
    dimmed.setFillRule(Qt::OddEvenFill);
    dimmed.addRect(QRectF(rect()));
    dimmed.addRoundedRect(dialogRect, 13, 13, Qt::AbsoluteSize);
    painter.fillPath(dimmed, QColor(24, 37, 27, 18));
}

QuitShadow::QuitShadow(QWidget* parent) : QWidget(parent, kCompanionFlags) {
    makeCompanion(this, "termination-shadow");
    setProperty("shadowColor", QColor(25, 45, 22, 64));
    setProperty("shadowBlur", 60);
    setProperty("shadowOffset", QPoint(0, 20));
}

QuitShadow::~QuitShadow() = default;

void QuitShadow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The window reaches 112 pixels beyond the dialog and the panel lies 1 pixel further in, which
    // makes 113. For a dialog 462 wide the window is 686 and the shadow's box 686 - 226 = 460, the
    // panel's width.
    ui::paintBoxShadow(painter, QRectF(113, 113, width() - 226, height() - 226), 12,
                       {ui::BoxShadow{QPointF(0, 20), 60, 0, QColor(25, 45, 22, 64)}});
}

} // namespace detail

QuitReviewDialog::QuitReviewDialog(const QString& titleText, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("termination-review"));
    setWindowTitle(titleText);
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_TranslucentBackground);
    // 460 for the panel and 1 pixel on each side, where paintEvent puts the outer hairline.
    setFixedWidth(462);
    auto* dialogLayout = new QVBoxLayout(this);
    dialogLayout->setContentsMargins(1, 1, 1, 1);
    dialogLayout->setSpacing(0);
    panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("termination-panel"));
    panel->setFixedWidth(460);
    panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(1, 1, 1, 1);
    panelLayout->setSpacing(0);
    dialogLayout->addWidget(panel);

    title = new QLabel(titleText, panel);
    title->setObjectName(QStringLiteral("termination-title"));
    title->setTextFormat(Qt::PlainText);
    title->setFixedHeight(49);
    // The single pixel at the bottom is kept free for the dividing line that paintEvent draws
    // under the title.
    title->setContentsMargins(22, 0, 22, 1);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(detail::interfaceFont(13, 600));
    title->setStyleSheet(QStringLiteral("background:transparent;color:#202721;"));
    panelLayout->addWidget(title);

    // Both are children of the dialog and are deleted with it, but they are windows of their own
    // and stay hidden until showEvent.
    backdrop = new detail::QuitBackdrop(this);
    shadow = new detail::QuitShadow(this);
    focusRing = new detail::ActionFocusRing(this, 1);
    focusRing->setObjectName(QStringLiteral("termination-focus-ring"));
}

QuitReviewDialog::~QuitReviewDialog() = default;

QRect QuitReviewDialog::panelGeometry() const {
    return panel->geometry();
}

// Fits the dialog into the area in a fixed order: width, scroll height, fresh layout, height for
// that width and finally the position, which depends on the finished size.
void QuitReviewDialog::placeIn(const QRect& placement) {
    area = placement;
    // Nine tenths of the area up to 460: a width of 500 gives 450, while 1920 would give 1728 and
    // is cut to 460.
    const int panelWidth = std::clamp(int(std::floor(0.9 * placement.width())), 1, 460);
    panel->setFixedWidth(panelWidth);
    setFixedWidth(panelWidth + 2);
    // The scroll area, if there is one, leaves 172 pixels of the height to the parts that do not
    // scroll.
    if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("termination-scroll")))
        scroll->setMaximumHeight(std::max(0, placement.height() - 172));
    panelLayout->invalidate();
    panelLayout->activate();
    panel->updateGeometry();
    layout()->invalidate();
    setMaximumHeight(std::max(112, placement.height() - 60));
    adjustSize();
    // adjustSize holds a top-level window to two thirds of the screen, so the height needed at
    // this width is set explicitly, capped by the maximum. A layout without height for width
    // returns -1 and keeps the adjusted size.
    const int wanted = layout()->totalHeightForWidth(width());
    if (wanted > 0)
        resize(width(), std::min(maximumHeight(), wanted));
    layout()->activate();
    move(centreOf(placement.left(), placement.right()) - width() / 2,
         centreOf(placement.top(), placement.bottom()) - height() / 2);
}

// Brings the ring, the backdrop and the shadow back in line with the dialog. Move, resize and show
// all end here, because the two companion windows do not follow the dialog by themselves.
void QuitReviewDialog::syncDecoration() {
    focusRing->setGeometry(rect());
    focusRing->update();
    if (!backdrop || !shadow)
        return;
    // Before placeIn has supplied a valid area, the available part of the dialog's screen is
    // covered instead.
    QRect cover = area;
    if (!cover.isValid())
        cover = screen() ? screen()->availableGeometry() : QRect();
    backdrop->setGeometry(cover);
    // The hole is given in the backdrop's own coordinates, so its geometry has to be set first.
    // With the backdrop at (100, 50) and the dialog at (829, 300), the hole starts at (729, 250).
    backdrop->dialogRect = QRectF(QRect(pos() - backdrop->pos(), size()));
    backdrop->update();
    shadow->setGeometry(QRect(pos(), size()).adjusted(-112, -112, 112, 112));
    shadow->update();
}

void QuitReviewDialog::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    syncDecoration();
}

void QuitReviewDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    syncDecoration();
}

void QuitReviewDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    syncDecoration();
    // Without a compositor the translucent companions would paint black: the dialog is cut to
    // its panel and stands without them.
    const bool cut = ui::keepInputToPanel(this, panelGeometry(), 12);
    if (!cut) {
        backdrop->show();
        shadow->show();
    }
    // The ring was created before the dialog's content was added, so those later siblings lie
    // above it until it is raised.
    focusRing->raise();
    focusRing->show();
    platform::excludeFromCapture(this);
    if (!cut) {
        platform::excludeFromCapture(backdrop);
        platform::excludeFromCapture(shadow);
    }
    // Comes last, so that showing the companions does not leave the dialog without the keyboard
    // focus.
    activateWindow();
}

void QuitReviewDialog::hideEvent(QHideEvent* event) {
    // The companions are separate windows and would otherwise stay on the screen after the dialog
    // is gone.
    backdrop->hide();
    shadow->hide();
    QDialog::hideEvent(event);
}

// The window is translucent, so the panel, the title bar and the footer are painted here beneath
// the child widgets, which keep transparent backgrounds such as the title's.
void QuitReviewDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panelRect(panel->geometry());
    painter.save();
    // The clip rounds the corners of the flat fills. It is lifted by restore before the hairlines
    // are drawn, as the outer one lies beyond the panel and would be cut away.
    QPainterPath clip;
    clip.addRoundedRect(panelRect, 12, 12, Qt::AbsoluteSize);
    painter.setClipPath(clip);
    painter.fillRect(panelRect, ui::rgba("#F5F6F2"));
    const QRect titleRect(title->mapTo(this, QPoint(0, 0)), title->size());
    QLinearGradient header(titleRect.topLeft(), titleRect.bottomLeft());
    header.setColorAt(0, ui::rgba("#FAFBF8"));
    header.setColorAt(1, ui::rgba("#EFF1E9"));
    painter.fillRect(titleRect, header);
    // bottom() is the last pixel row inside the rectangle, so the line falls within the title, on
    // the row its margin leaves free.
    painter.fillRect(QRect(titleRect.left(), titleRect.bottom(), titleRect.width(), 1),
                     ui::rgba("#DCE0D5"));
    // The footer is looked up by name on each paint and may be absent; then the panel colour
    // simply runs to the bottom edge.
    if (auto* footer = panel->findChild<QWidget*>(QStringLiteral("termination-footer"))) {
        const QRect footerRect(footer->mapTo(this, QPoint(0, 0)), footer->size());
        painter.fillRect(footerRect, ui::rgba("#F0F2EB"));
        painter.fillRect(QRect(footerRect.left(), footerRect.top(), footerRect.width(), 1),
                         ui::rgba("#DCE0D5"));
    }
    painter.restore();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // A light line just inside the edge and a dark one just outside; the radii of 11.5 and 12.5
    // follow from the clip's 12 and keep both parallel to it.
    painter.drawRoundedRect(panelRect.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5, Qt::AbsoluteSize);
    painter.setPen(QPen(ui::rgba("#28352135"), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRoundedRect(panelRect.adjusted(-0.5, -0.5, 0.5, 0.5), 12.5, 12.5, Qt::AbsoluteSize);
}

} // namespace sorvani::application
