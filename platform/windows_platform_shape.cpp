#include "platform/windows_platform.h"

#include "platform/application_thread.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_shape.h"

#include <QRegion>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace sorvani::platform {

bool compositingActive() {
    if (!x11::available() || !onApplicationThread())
        return false;
    return x11::compositingManagerWatched();
}

bool setInputRegion(QWidget* window, const QRegion& region, QString* error) {
    if (!x11::requireAvailable(error))
        return false;
    if (!window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created) ||
        !window->windowHandle() || !onApplicationThread()) {
        if (error)
            *error = QStringLiteral("An input region needs a created top-level window.");
        return false;
    }
    // The server counts device pixels; cover every pixel a logical rectangle touches.
    const qreal ratio = window->devicePixelRatioF();
    std::vector<QRect> rectangles;
    for (const QRect& rect : region) {
        const int left = int(std::floor(rect.x() * ratio));
        const int top = int(std::floor(rect.y() * ratio));
        const int right = int(std::ceil((rect.x() + rect.width()) * ratio));
        const int bottom = int(std::ceil((rect.y() + rect.height()) * ratio));
        rectangles.emplace_back(left, top, right - left, bottom - top);
    }
    return x11::setInputShape(x11::connection(), xcb_window_t(window->winId()), rectangles, error);
}

} // namespace sorvani::platform
