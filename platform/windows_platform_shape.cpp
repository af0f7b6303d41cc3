#include "platform/windows_platform.h"

#include "platform/application_thread.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_shape.h"

#include <QRegion>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <optional>

namespace sorvani::platform {

bool compositingActive() {
    if (!x11::available() || !onApplicationThread())
        return false;
    return x11::compositingManagerWatched();
}

namespace {

bool createdTopLevel(QWidget* window, const QString& what, QString* error) {
    if (!x11::requireAvailable(error))
        return false;
    if (!window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created) ||
        !window->windowHandle() || !onApplicationThread()) {
        if (error)
            *error = what + QStringLiteral(" needs a created top-level window.");
        return false;
    }
    return true;
}

// The server counts device pixels; cover every pixel a logical rectangle touches.
std::vector<QRect> devicePixels(const QRegion& region, qreal ratio) {
    std::vector<QRect> rectangles;
    for (const QRect& rect : region) {
        const int left = int(std::floor(rect.x() * ratio));
        const int top = int(std::floor(rect.y() * ratio));
        const int right = int(std::ceil((rect.x() + rect.width()) * ratio));
        const int bottom = int(std::ceil((rect.y() + rect.height()) * ratio));
        rectangles.emplace_back(left, top, right - left, bottom - top);
    }
    return rectangles;
}

} // namespace

bool setInputRegion(QWidget* window, const QRegion& region, QString* error) {
    if (!createdTopLevel(window, QStringLiteral("An input region"), error))
        return false;
    return x11::setInputShape(x11::connection(), xcb_window_t(window->winId()),
                              devicePixels(region, window->devicePixelRatioF()), error);
}

namespace {

constexpr char fillDepthProperty[] = "sorvaniFillDepth";
constexpr char fillDepthAskedProperty[] = "sorvaniFillDepthAsked";

// A property holding a window id in the high bits and a number in the low 32 bits: a
// recreated window has another id, so what was known of the old one is not taken for it.
QVariant forWindow(xcb_window_t id, quint32 value) {
    return QVariant::fromValue((quint64(id) << 32) | value);
}

std::optional<quint32> ofWindow(const QVariant& stored, xcb_window_t id) {
    if (!stored.isValid() || (stored.toULongLong() >> 32) != id)
        return std::nullopt;
    return quint32(stored.toULongLong() & 0xFFFFFFFFu);
}

// The depth question sent for `window`'s current native window; one sent for a native window
// since destroyed is let go, its answer never waited for.
std::optional<quint32> depthAsked(QWidget* window, xcb_window_t id) {
    const QVariant stored = window->property(fillDepthAskedProperty);
    if (const std::optional<quint32> asked = ofWindow(stored, id))
        return asked;
    if (stored.isValid()) {
        x11::forgetDepth(x11::connection(), quint32(stored.toULongLong() & 0xFFFFFFFFu));
        window->setProperty(fillDepthAskedProperty, QVariant());
    }
    return std::nullopt;
}

} // namespace

void prepareWindowFills(QWidget* window) {
    if (!createdTopLevel(window, QString(), nullptr))
        return;
    const auto id = xcb_window_t(window->winId());
    if (ofWindow(window->property(fillDepthProperty), id) || depthAsked(window, id))
        return;
    window->setProperty(fillDepthAskedProperty,
                        forWindow(id, x11::askDepth(x11::connection(), id)));
}

bool fillWindowRegions(QWidget* window, const std::vector<std::pair<QRegion, QRgb>>& fills,
                       QString* error) {
    if (!createdTopLevel(window, QStringLiteral("A native fill"), error))
        return false;
    xcb_connection_t* c = x11::connection();
    const auto id = xcb_window_t(window->winId());
    // The depth is asked once per native window, ahead where the caller prepared it.
    std::uint8_t depth = 0;
    if (const std::optional<quint32> known = ofWindow(window->property(fillDepthProperty), id)) {
        depth = std::uint8_t(*known);
    } else {
        const std::optional<quint32> asked = depthAsked(window, id);
        depth = asked ? x11::askedDepth(c, *asked) : x11::windowDepth(c, id);
        window->setProperty(fillDepthAskedProperty, QVariant());
        window->setProperty(fillDepthProperty, forWindow(id, depth));
    }
    const qreal ratio = window->devicePixelRatioF();
    for (const auto& [region, rgb] : fills) {
        if (!x11::fillRectangles(c, id, depth, devicePixels(region, ratio), rgb)) {
            if (error)
                *error = QStringLiteral("A native fill cannot paint a window of depth %1.")
                             .arg(depth);
            return false;
        }
    }
    return true;
}

} // namespace sorvani::platform
