/*
 * Reads screen pixels through X11 and answers a few desktop questions. Both capture paths meet in
 * readScreen, which finds the RandR monitor of a Qt screen, turns the logical area into device
 * pixels and reads them from the root window. captureScreen first takes our marked windows off the
 * screen and maps them again afterwards; captureBackdrop leaves them alone, joins several screens
 * into one image and stretches its edges. The mark that excludeFromCapture sets on a widget is
 * what captureScreen looks for.
 */
#include "platform/windows_platform.h"

#include "platform/application_thread.h"
#include "platform/native_monitor.h"
#include "platform/x11/x11_windows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QtDebug>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace sorvani::platform {
namespace {

// Bounds one readScreen call in device pixels, both the width alone and width times height.
constexpr std::int64_t captureLimitPixels = 0x1FFFFFFF;
// Equals 8192 by 8192 device pixels. It is a double because the product it is compared with is
// computed in doubles.
constexpr double backdropLimitPixels = 67108864.0;
// How long a capture waits for the screen to show what our hidden windows covered.
constexpr std::chrono::milliseconds hideTimeout{500};

// Dereferences the screen, so callers rule out null first.
bool onScreenThread(const QScreen* screen) {
    return QThread::currentThread() == screen->thread();
}

QString monitorErrorText(const QString& reason) {
    return QStringLiteral("%1: %2 (%3)")
        .arg(QStringLiteral("Read the Qt screen's native monitor"), reason)
        .arg(0);
}

} // namespace

namespace detail {

// Compares sizes only, not positions. One pixel of slack absorbs the rounding of logical sizes: a
// 2560 pixel wide monitor at ratio 1.5 may be 1707 logical pixels wide, which scales back to
// 2560.5.
bool monitorMatchesScreen(const QRect& logicalGeometry, double ratio, const QRect& monitor) {
    const long long width = roundHalfAway(logicalGeometry.width() * ratio);
    const long long height = roundHalfAway(logicalGeometry.height() * ratio);
    return std::llabs(width - monitor.width()) <= 1 && std::llabs(height - monitor.height()) <= 1;
}

// Tries the screen's name first and falls back to origin and size. The result is in device pixels
// of the root window. On failure it is empty, and the reason is written only if the caller passed
// a place for it.
std::optional<QRect> nativeMonitorOf(QScreen* screen, QString* error) {
    xcb_connection_t* connection = x11::connection();
    if (!screen || !connection) {
        if (error)
            *error = x11::unavailableText();
        return std::nullopt;
    }
    QString failure;
    const auto monitors = x11::monitors(connection, x11::rootWindow(), &failure);
    if (!monitors) {
        // The lower call names its own step in the message; swapping that phrase tells the reader
        // which operation of ours failed. A text without the phrase passes unchanged.
        if (error)
            *error = failure.replace(QStringLiteral("Read the RandR monitors"),
                                     QStringLiteral("Read the Qt screen's native monitor"));
        return std::nullopt;
    }
    // Qt names its screens after the RandR monitors; the name decides.
    // Atoms are cached, so the name costs no round trip after the first capture.
    const QByteArray name = screen->name().toUtf8();
    // An unnamed screen gets XCB_ATOM_NONE, which the loop below refuses to compare, so it cannot
    // match a monitor that has no name either.
    const xcb_atom_t nameAtom =
        name.isEmpty() ? xcb_atom_t(XCB_ATOM_NONE) : x11::atom(connection, name.constData());
    for (const x11::Monitor& monitor : *monitors) {
        if (nameAtom != XCB_ATOM_NONE && monitor.name == nameAtom)
            return monitor.geometry;
    }
    // Without a name (no RandR 1.5) the position and size must match. Qt keeps a screen's
    // origin in device pixels under a uniform scale factor and scales it otherwise.
    const QRect logical = screen->geometry();
    const double ratio = screen->devicePixelRatio();
    for (const x11::Monitor& monitor : *monitors) {
        // A screen at logical x 1280 with ratio 1.5 scales to 1920. A monitor at either 1280 or
        // 1920 is accepted, provided its size matches too.
        const QPoint scaled(int(roundHalfAway(logical.x() * ratio)),
                            int(roundHalfAway(logical.y() * ratio)));
        if ((monitor.geometry.topLeft() == logical.topLeft() ||
             monitor.geometry.topLeft() == scaled) &&
            monitorMatchesScreen(logical, ratio, monitor.geometry))
            return monitor.geometry;
    }
    if (error)
        *error = monitorErrorText(
            QStringLiteral("no RandR monitor matches the screen \"%1\"").arg(screen->name()));
    return std::nullopt;
}

} // namespace detail

namespace {

// Reads the monitor's pixels as they show now.
CapturedScreen readScreen(QScreen* screen, const QRect& area) {
    using detail::roundHalfAway;
    CapturedScreen result;
    result.geometry = QRect();
    if (!screen) {
        result.error = QStringLiteral("No screen is available.");
        return result;
    }
    if (!onScreenThread(screen)) {
        result.error = QStringLiteral("Screen capture requires the screen's application thread.");
        return result;
    }
    const QRect screenGeometry = screen->geometry();
    // Set ahead of the remaining checks, so a later failure still reports which screen was meant.
    result.geometry = screenGeometry;
    result.devicePixelRatio = screen->devicePixelRatio();
    const double ratio = result.devicePixelRatio;
    // QRect's right and bottom are inclusive: a width of zero puts right one below left, which
    // this catches.
    if (screenGeometry.right() < screenGeometry.left() ||
        screenGeometry.bottom() < screenGeometry.top() || !std::isfinite(ratio) || ratio <= 0) {
        result.error = QStringLiteral("The screen geometry or pixel scale is invalid.");
        return result;
    }
    // X11 works in device pixels throughout: there is no coordinate mode to switch.
    const std::optional<QRect> monitor = detail::nativeMonitorOf(screen, &result.error);
    if (!monitor)
        return result;
    // Needed although the monitor was found: a match by name does not look at the size.
    if (!detail::monitorMatchesScreen(screenGeometry, ratio, *monitor)) {
        result.error = QStringLiteral("Qt scaling and native monitor pixels do not match.");
        return result;
    }
    if (area.isValid()) {
        // An area that misses the screen gives an empty rectangle, caught by the same
        // inclusive-edge test as above.
        result.geometry = screenGeometry.intersected(area);
        if (result.geometry.right() < result.geometry.left() ||
            result.geometry.bottom() < result.geometry.top()) {
            result.error = QStringLiteral("The requested capture area is outside this screen.");
            return result;
        }
    }
    const QRect& captured = result.geometry;
    const double left = screenGeometry.left();
    const double top = screenGeometry.top();
    // Each edge is rounded on its own instead of rounding the width, so adjoining areas share an
    // edge. At ratio 1.25 an area at offset 1 and 2 wide runs from 1 (1.25) to 4 (3.75), and the
    // area next to it starts at 4.
    const long long x0 = roundHalfAway((captured.left() - left) * ratio);
    const long long x1 = roundHalfAway((captured.right() - left + 1) * ratio);
    const long long y0 = roundHalfAway((captured.top() - top) * ratio);
    const long long y1 = roundHalfAway((captured.bottom() - top + 1) * ratio);
    const long long width = x1 - x0;
    const long long height = y1 - y0;
    // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass as
    // small.
    if (width < 1 || width > captureLimitPixels || height < 1 ||
        std::int64_t(width) * std::int64_t(height) > captureLimitPixels) {
        result.error = QStringLiteral("The native screen dimensions exceed the capture limit.");
        return result;
    }
    // The offsets so far are relative to the monitor; adding its origin makes them root window
    // coordinates, as captureRoot is handed the root.
    const QRect device(int(monitor->left() + x0), int(monitor->top() + y0), int(width),
                       int(height));
    QImage image = x11::captureRoot(x11::connection(), x11::rootWindow(), device, &result.error);
    if (image.isNull())
        return result;
    image.setDevicePixelRatio(ratio);
    result.image = std::move(image);
    // An empty error is how callers recognise success, so nothing the helpers wrote may stay
    // behind.
    result.error.clear();
    return result;
}

// Our windows marked as excluded that are shown; most captures find none.
std::vector<xcb_window_t> shownExcludedWindows() {
    std::vector<xcb_window_t> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // internalWinId is used because, unlike winId, it does not create a native window as a
        // side effect.
        if (widget->isVisible() && widget->testAttribute(Qt::WA_WState_Created) &&
            widget->internalWinId() && widget->property("sorvaniCaptureExcluded").toBool())
            shown.push_back(xcb_window_t(widget->internalWinId()));
    }
    return shown;
}

// Those of `windows` the server shows on `monitor` (device pixels), with their rectangles
// there. Pins and their decoration are not marked, so they stay in the capture.
std::vector<xcb_window_t> viewableOn(const std::vector<xcb_window_t>& windows, const QRect& monitor,
                                     std::vector<QRect>* areas) {
    // The result and `areas` are filled in step: entry i of one belongs to entry i of the other,
    // so `areas` must come in empty.
    std::vector<xcb_window_t> viewable;
    for (const x11::WindowInfo& info :
         x11::windowInfos(x11::connection(), x11::rootWindow(), windows)) {
        const QRect on = info.geometry.intersected(monitor);
        if (info.exists && info.viewable && !on.isEmpty()) {
            viewable.push_back(info.window);
            areas->push_back(on);
        }
    }
    return viewable;
}

} // namespace

CapturedScreen captureScreen(QScreen* screen, const QRect& area) {
    // Toasts, dialogs, menus and hints of ours must not be frozen into the capture: they leave
    // the screen while it is read and come back right after.
    std::vector<xcb_window_t> hidden;
    // When one of these conditions fails nothing is hidden, and readScreen below reports the error
    // where there is one.
    if (screen && onScreenThread(screen) && x11::available()) {
        const std::vector<xcb_window_t> shown = shownExcludedWindows();
        std::optional<QRect> monitor;
        // The monitor lookup asks the server, so it is made only if there is something to hide.
        // Its error is ignored because readScreen repeats the lookup and reports it.
        if (!shown.empty())
            monitor = detail::nativeMonitorOf(screen, nullptr);
        if (monitor) {
            std::vector<QRect> areas;
            // The limit is passed as a point in time, half a second from now, not as a duration.
            hidden = x11::unmapForCapture(viewableOn(shown, *monitor, &areas), areas,
                                          std::chrono::steady_clock::now() + hideTimeout);
        }
    }
    CapturedScreen result = readScreen(screen, area);
    // Runs after a failed read too. A return added between the unmapping and this line would leave
    // our windows off the screen.
    x11::mapAfterCapture(hidden);
    return result;
}

QImage captureBackdrop(const QRect& area) {
    using detail::roundHalfAway;
    if (!area.isValid())
        return {};
    const QPoint centre((area.left() + area.right()) / 2, (area.top() + area.bottom()) / 2);
    QScreen* screen = QGuiApplication::screenAt(centre);
    // The centre may fall in a gap between screens; the primary screen then supplies the pixel
    // ratio.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || !onScreenThread(screen))
        return {};
    const double ratio = screen->devicePixelRatio();
    // Rounded up so the image covers the whole area: 101 logical pixels at ratio 1.25 are 126.25,
    // giving 127.
    const double width = std::ceil(area.width() * ratio);
    const double height = std::ceil(area.height() * ratio);
    const double pixels = width * height;
    // Checked while still in doubles, before the casts to int below; infinity and NaN are refused
    // here as well.
    if (!std::isfinite(pixels) || pixels <= 0 || pixels > backdropLimitPixels)
        return {};
    // The server must have drawn everything asked of it before the pixels are read.
    x11::roundTrip(x11::connection());

    QImage image(int(width), int(height), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    // Set before the painter starts, so the painting below is in logical coordinates.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    bool touched = false;
    {
        // The inner block ends the painter before the image is copied or returned.
        QPainter painter(&image);
        for (QScreen* candidate : QGuiApplication::screens()) {
            if (!candidate->geometry().intersects(area))
                continue;
            touched = true;
            // The backdrop follows the toolbar: our windows stay where they are.
            const CapturedScreen captured = readScreen(candidate, area);
            // One unreadable screen discards the whole backdrop; a partly filled image is not
            // returned.
            if (captured.image.isNull())
                return {};
            // The target is logical and the source is in the capture's own pixels, so a screen
            // with another ratio is scaled to that of the image.
            painter.drawImage(QRectF(captured.geometry.left() - area.left(),
                                     captured.geometry.top() - area.top(),
                                     captured.geometry.width(), captured.geometry.height()),
                              captured.image, QRectF(captured.image.rect()));
        }
    }
    if (!touched)
        return {};

    // virtualGeometry is the rectangle around the whole desktop; only what lies outside it is
    // stretched over below.
    const QRect covered = area.intersected(screen->virtualGeometry());
    if (covered.isEmpty() || covered == area)
        return image;
    // Stretch the outermost covered columns, then rows, over the parts no screen shows.
    const int dx = covered.left() - area.left();
    // With dx, the offset of the covered part inside the area, in logical pixels: an area starting
    // at x -10 on a desktop that starts at 0 has dx 10.
    const int dy = covered.top() - area.top();
    const int cw = covered.width();
    const int ch = covered.height();
    const auto device = [ratio](double logical) { return int(roundHalfAway(logical * ratio)); };
    {
        // A copy, because the image cannot serve as source while it is being painted on.
        const QImage source = image.copy();
        QPainter painter(&image);
        if (dx > 0)
            painter.drawImage(QRectF(0, dy, dx, ch), source,
                              QRectF(device(dx), device(dy), 1, device(ch)));
        // Source rectangles are in device pixels. With dx 0, cw 80 and ratio 2 the source is
        // column 159, the last covered one, drawn from logical 80 to the right edge.
        if (dx + cw < area.width())
            painter.drawImage(QRectF(dx + cw, dy, area.width() - dx - cw, ch), source,
                              QRectF(device(dx + cw) - 1, device(dy), 1, device(ch)));
    }
    {
        // Copied again after the columns were stretched: the rows below span the full width, and
        // so fill the corners from pixels already extended sideways.
        const QImage source = image.copy();
        QPainter painter(&image);
        if (dy > 0)
            painter.drawImage(QRectF(0, 0, area.width(), dy), source,
                              QRectF(0, device(dy), source.width(), 1));
        if (dy + ch < area.height())
            painter.drawImage(QRectF(0, dy + ch, area.width(), area.height() - dy - ch), source,
                              QRectF(0, device(dy + ch) - 1, source.width(), 1));
    }
    return image;
}

void excludeFromCapture(QWidget* window) {
    if (!window || QThread::currentThread() != window->thread() || !window->isWindow()) {
        qWarning("Capture exclusion requires a separate top-level window.");
        return;
    }
    // Our own captures and window lists read the mark; other programs may read the X property.
    window->setProperty("sorvaniCaptureExcluded", true);
    QString error;
    // The widget property is already set here, so our own captures honour the mark even if X
    // cannot be reached or refuses it.
    if (!x11::available()) {
        qWarning().noquote() << QStringLiteral("Exclude control window from capture: %1")
                                    .arg(x11::unavailableText());
        return;
    }
    // winId creates the native window if there is none yet, so the X mark can be set before the
    // window is first shown.
    if (!x11::markCaptureExcluded(x11::connection(), xcb_window_t(window->winId()), &error))
        qWarning().noquote() << error;
}

quint64 physicalMemoryBytes() {
    constexpr quint64 fallback = 8ull * 1024 * 1024 * 1024;
    // sysconf answers -1 for a value it cannot determine, hence the signed types and the test
    // below.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return fallback;
    // Dividing first detects an overflow without causing one; the result then saturates. Normally
    // 4194304 pages of 4096 bytes give 16 GiB.
    if (quint64(pages) > std::numeric_limits<quint64>::max() / quint64(pageSize))
        return std::numeric_limits<quint64>::max();
    return quint64(pages) * quint64(pageSize);
}

bool highContrastEnabled() {
    xcb_connection_t* connection = x11::connection();
    if (!connection)
        return false;
    // A substring test, so variants such as HighContrastInverse count too.
    return x11::xsettingsThemeName(connection).contains("HighContrast");
}

quintptr foregroundWindow() {
    return quintptr(x11::foregroundWindow(x11::connection(), x11::rootWindow()));
}

bool isOwnForeground() {
    // A window is ours when its id lies in the resource-id range the server gave our client.
    const xcb_window_t foreground = x11::foregroundWindow(x11::connection(), x11::rootWindow());
    // Without a foreground window the answer is false, and no ownership test is made.
    return foreground != XCB_WINDOW_NONE && x11::ownedByConnection(x11::connection(), foreground);
}

// Handles pending events before it returns, user input excepted. Timers and queued calls may
// therefore run inside it, and callers must expect their state to have changed.
void refreshServerTime(QWidget* window) {
    if (!x11::available() || !window || !window->testAttribute(Qt::WA_WState_Created) ||
        !window->window()->internalWinId())
        return;
    // The order matters: the change makes the server send a notification with its time, the round
    // trip ensures that it has arrived, and only then can event processing hand it to Qt.
    x11::touchWindow(x11::connection(), xcb_window_t(window->window()->internalWinId()));
    x11::roundTrip(x11::connection());
    // Qt takes the time from the notification when it handles it.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

quint64 clipboardSequence() {
    // 0 stands for a count that is not available, without X or off the application thread.
    if (!x11::available() || !onApplicationThread())
        return 0;
    return x11::clipboardChangeCount();
}

} // namespace sorvani::platform
