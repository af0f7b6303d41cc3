#include "platform/windows_platform.h"

#include "platform/application_thread.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_shape.h"

#include <QRegion>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <cmath>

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

bool fillWindowRegions(QWidget* window, const std::vector<std::pair<QRegion, QRgb>>& fills,
                       QString* error) {
    if (!createdTopLevel(window, QStringLiteral("A native fill"), error))
        return false;
    xcb_connection_t* c = x11::connection();
    const auto id = xcb_window_t(window->winId());
    // The depth is asked once per native window: a recreated window has another id.
    const QVariant known = window->property("sorvaniFillDepth");
    std::uint8_t depth = 0;
    if (known.isValid() && (known.toULongLong() >> 8) == id) {
        depth = std::uint8_t(known.toULongLong() & 0xFF);
    } else {
        depth = x11::windowDepth(c, id);
        window->setProperty("sorvaniFillDepth", QVariant::fromValue((quint64(id) << 8) | depth));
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
