/*
 * Shows one line of text in a frameless, translucent window that it paints itself. Call prepare()
 * first: it stores the text and returns the size a caller can use to choose the point for
 * showAt().
 */
#include "ui/discovery_hint.h"

#include "platform/windows_platform.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace sorvani::ui {

DiscoveryHint::DiscoveryHint()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint) {
    setObjectName(QStringLiteral("sorvani-tool-discovery"));
    setProperty("sorvaniControlWindow", true);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    QFont hintFont(QStringLiteral("Microsoft YaHei UI"));
    // A pixel size keeps the text in step with the fixed height of 21 in sizeHint().
    hintFont.setPixelSize(11);
    hintFont.setWeight(QFont::Medium);
    hintFont.setHintingPreference(QFont::PreferFullHinting);
    setFont(hintFont);
}

DiscoveryHint::~DiscoveryHint() = default;

QSize DiscoveryHint::prepare(const QString& text) {
    hintText = text;
    setAccessibleName(text);
    // Reads sizeHint(), so the text must be stored first. The update() after it matters when the
    // new text has the same size and no resize would repaint it.
    adjustSize();
    update();
    return size();
}

void DiscoveryHint::showAt(const QPoint& global) {
    move(global);
    // Capture exclusion applies to a native window, so make sure it exists before the first
    // show; otherwise the first hint would be left capturable.
    winId();
    platform::excludeFromCapture(this);
    show();
}

QSize DiscoveryHint::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounding up keeps the last glyph whole: an advance of 37.2 gives 38 + 12 = 50, about 6
    // pixels free on each side.
    return QSize(int(std::ceil(metrics.horizontalAdvance(hintText))) + 12, 21);
}

void DiscoveryHint::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill(Qt::black);
    // 204 of 255 is 80 % opaque.
    fill.setAlpha(204);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 4, 4);
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, hintText);
}

} // namespace sorvani::ui
