/*
 * Draws the toolbar's buttons and records whether their focus came from the keyboard. The event
 * handlers store that in the dynamic property "keyboardFocus", which the toolbar's painting reads
 * to decide on a focus ring. ToolButton paints its own face from the colours lookOf picks, while
 * ColorButton only handles events and leaves its drawing to the toolbar. What reaches past a
 * button's edge is drawn by the window, so changes to it must repaint the window and not just the
 * button.
 */
#include "ui/toolbar_buttons.h"

#include "ui/design.h"

#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace sorvani::ui::toolbar_detail {

namespace {

// A window without the "dark" property counts as light, because an invalid QVariant converts to
// false.
bool darkWindow(const QWidget* widget) {
    return widget->window()->property("dark").toBool();
}

bool keyboardReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

QColor literal(const char* text) {
    return ui::rgba(text);
}

struct ButtonLook {
    QColor fill = Qt::transparent;
    QColor border = Qt::transparent;
    QColor content;
};

// Picks the colours by priority: accent first, then checked, then plain, and within the last two
// pressed wins over hovered. An accent button therefore ignores checked and never gets a border.
// The caller passes pressed and hovered as false for a disabled button, so underPointer is the
// only sign of the pointer there.
ButtonLook lookOf(bool dark, bool accent, bool enabled, bool checked, bool pressed, bool hovered,
                  bool ringFocus, bool underPointer) {
    ButtonLook look;
    look.content = literal(dark ? "#F3F5EF" : "#202721");
    if (accent) {
        look.content = literal("#253015");
        // An accent button has one darker fill for pressed, hovered and keyboard focus alike,
        // since the toolbar draws no ring around it. Disabled, it loses its fill while the pointer
        // is over it.
        if (enabled && (pressed || hovered || ringFocus)) {
            look.fill = literal("#CCDF45");
        } else if (!enabled && underPointer) {
            // no fill
        } else {
            look.fill = literal("#D8EB55");
        }
        return look;
    }
    if (checked) {
        look.content = literal("#29351B");
        if (pressed) {
            look.fill = literal(dark ? "#C1CE8A" : "#D6E0C4");
            look.border = literal(dark ? "#A5B56D" : "#A5B490");
        } else if (hovered) {
            look.fill = literal(dark ? "#C9D697" : "#DDE79C");
            look.border = literal(dark ? "#A5B56D" : "#87983C");
        } else {
            look.fill = literal(dark ? "#D5DFAA" : "#E4EDAA");
            look.border = literal(dark ? "#A5B56D" : "#94A346");
        }
        return look;
    }
    if (pressed) {
        look.fill = literal(dark ? "#515B3D" : "#D6E0C4");
        look.border = literal(dark ? "#B8C58F" : "#A5B490");
    } else if (hovered) {
        look.fill = literal(dark ? "#343434" : "#E8EDE1");
        look.border = literal(dark ? "#FFFFFF24" : "#C8D1BC");
    }
    return look;
}

} // namespace

// ---- ToolButton ---------------------------------------------------------------------------------

ToolButton::ToolButton(QWidget* parent)
    : QAbstractButton(parent) {}

ToolButton::~ToolButton() = default;

void ToolButton::mousePressEvent(QMouseEvent* event) {
    // A right press is the toolbar's summon gesture, not a click: it keeps the keyboard ring.
    if (event->button() == Qt::LeftButton) {
        // A button that already has the focus gets no new focus-in event from a click, so the ring
        // from an earlier Tab has to be cleared here.
        setProperty("keyboardFocus", false);
        window()->update();
    }
    QAbstractButton::mousePressEvent(event);
}

void ToolButton::focusInEvent(QFocusEvent* event) {
    setProperty("keyboardFocus", keyboardReason(event->reason()));
    QAbstractButton::focusInEvent(event);
    window()->update();
}

// The property keeps its value after the focus leaves; its readers also test hasFocus(), so only a
// repaint is needed.
void ToolButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    window()->update();
}

void ToolButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // The hover look stays inside the button, so repainting the button alone is enough.
    update();
}

void ToolButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

void ToolButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = darkWindow(this);
    const bool enabled = isEnabled();
    const bool underPointer = underMouse();
    const bool hovered = enabled && underPointer;
    // Only compact buttons show a pressed look; a main-row button that is held down keeps its
    // hovered or checked colours.
    const bool pressed = compact && enabled && isDown();
    const bool ringFocus = hasFocus() && property("keyboardFocus").toBool();
    const int w = width();
    const int h = height();

    if (!enabled) {
        // The opacity applies to everything drawn below, so icon and text fade together with the
        // fill.
        painter.setOpacity(dark ? 0.42 : 0.3);
    }
    const ButtonLook look =
        lookOf(dark, accent, enabled, isChecked(), pressed, hovered, ringFocus, underPointer);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.fill);
    painter.drawRoundedRect(QRectF(0, 0, w, h), 7, 7);
    if (look.border.alpha() != 0) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(look.border, 1));
        // The pen is centred on the outline, so half a pixel of inset keeps the 1-pixel border
        // inside the button. The radius shrinks by the same half, from 7 to 6.5, to stay
        // concentric with the fill.
        painter.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 6.5, 6.5);
    }

    // Centres the 20-pixel icon: a button 44 wide puts it at x = 12. In a main-row button it ends
    // at y = 26, above the label that starts at 30.
    const QRect iconArea((w - 20) / 2, compact ? 7 : 6, 20, 20);
    ui::icon(iconName, look.content, !compact)
        .paint(&painter, iconArea, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
    if (compact) {
        return;
    }
    painter.setPen(look.content);
    painter.setFont(font());
    painter.drawText(QRectF(0, 30, w, 13), Qt::AlignCenter, label);
    if (!key.isEmpty()) {
        // A copy of the font, so the small key letter does not change the button's own font.
        QFont keyFont = font();
        keyFont.setPixelSize(8);
        painter.setFont(keyFont);
        const QColor keyColour = isChecked() ? literal(dark ? "#515D32" : "#7A826B")
                                             : literal(dark ? "#B4BCAC" : "#7A826B");
        painter.setPen(keyColour);
        painter.drawText(QRectF(w - 14, 2, 12, 10), Qt::AlignCenter, key);
    }
    if (key == QStringLiteral("W")) {
        const QColor chevron =
            isChecked() ? literal("#515D32") : literal(dark ? "#C3C8BC" : "#626761");
        painter.setPen(QPen(chevron, 1));
        painter.setBrush(Qt::NoBrush);
        // A small downward chevron at the right edge, its tip 6 pixels from it and 2 below its
        // ends. Compact buttons have returned before this point.
        const QPointF points[] = {{w - 8.0, 22.0}, {w - 6.0, 24.0}, {w - 4.0, 22.0}};
        painter.drawPolyline(points, 3);
    }
}

// ---- ColorButton --------------------------------------------------------------------------------

ColorButton::ColorButton(const QColor& swatch, bool none, QWidget* parent)
    : QAbstractButton(parent)
    , colour(swatch)
    , noFill(none) {}

ColorButton::~ColorButton() = default;

void ColorButton::mousePressEvent(QMouseEvent* event) {
    setProperty("keyboardFocus", false);
    QAbstractButton::mousePressEvent(event);
    window()->update();
}

void ColorButton::focusInEvent(QFocusEvent* event) {
    setProperty("keyboardFocus", keyboardReason(event->reason()));
    QAbstractButton::focusInEvent(event);
    update();
    window()->update();
}

void ColorButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
    window()->update();
}

void ColorButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // The hover zoom and the rings reach past the swatch, so the window is repainted.
    window()->update();
}

void ColorButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    window()->update();
}

// Left empty on purpose: QAbstractButton declares paintEvent pure virtual, and the toolbar has
// already painted the swatch underneath.
void ColorButton::paintEvent(QPaintEvent* /*event*/) {}

// ---- Separators ---------------------------------------------------------------------------------

QString separatorStyleSheet(bool dark) {
    return dark ? QStringLiteral("background:rgba(255,255,255,38);")
                : QStringLiteral("background:rgba(205,211,198,77);");
}

QWidget* separator(QWidget* parent, bool dark, int height) {
    // The parent owns the bar and deletes it.
    auto* bar = new QWidget(parent);
    bar->setFixedSize(1, height);
    bar->setProperty("sorvaniSeparator", true);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(separatorStyleSheet(dark));
    return bar;
}

} // namespace sorvani::ui::toolbar_detail
