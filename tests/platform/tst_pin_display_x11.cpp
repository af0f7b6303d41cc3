// The cached pin display on a real X server: under a compositing manager the pin's pixels come
// from its host alone and read back exactly on a root grab; clicks follow the content's opaque
// pixels; stacking keeps the group together. Without a compositor attach is refused and Qt
// keeps painting.

#include "platform/pin_native.h"
#include "platform/windows_pin_display.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_shape.h"
#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_windows.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <xcb/shape.h>

#include <csignal>
#include <cmath>
#include <thread>

#include <unistd.h>

using namespace sorvani::platform;

namespace {

using Frame = WindowsPinDisplay::CachedFrame;

class PaintedWindow : public QWidget {
public:
    PaintedWindow(QColor color, Qt::WindowFlags flags)
        : color_(color) {
        setWindowFlags(flags);
    }
    int presses = 0;
    QPoint lastPress;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        lastPress = event->position().toPoint();
    }

private:
    QColor color_;
};

QRgb contentPixel(int x, int y) {
    return qRgba((x * 7) & 255, (y * 13) & 255, (x ^ y) & 255, 255);
}

std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t t = a * b + 0x80;
    return (t + (t >> 8)) >> 8;
}

// Premultiplied `top` over opaque `below`, as the server composes it.
QRgb over(QRgb top, QRgb below) {
    const std::uint32_t inverse = 255 - qAlpha(top);
    return qRgb(int(qRed(top) + multiply(qRed(below), inverse)),
                int(qGreen(top) + multiply(qGreen(below), inverse)),
                int(qBlue(top) + multiply(qBlue(below), inverse)));
}

QRgb scaled(QRgb pixel, std::uint32_t coverage) {
    return qRgba(int(multiply(qRed(pixel), coverage)), int(multiply(qGreen(pixel), coverage)),
                 int(multiply(qBlue(pixel), coverage)), int(multiply(qAlpha(pixel), coverage)));
}

QImage grabRoot(const QRect& area) {
    QString error;
    QImage image = x11::captureRoot(x11::connection(), x11::rootWindow(), area, &error);
    if (image.isNull())
        qWarning().noquote() << error;
    return image;
}

int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// A pinned image made of its two Qt windows, painted magenta by Qt, and a display whose
// painter draws a known pattern and a plain shadow margin.
struct Pin {
    PaintedWindow content{QColor(255, 0, 255),
                          Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint};
    PaintedWindow decoration{QColor(255, 0, 255), Qt::Tool | Qt::FramelessWindowHint |
                                                      Qt::WindowStaysOnTopHint |
                                                      Qt::WindowTransparentForInput};
    WindowsPinDisplay display;
    QStringList failures;
    int margin = 64;

    explicit Pin(const QRect& geometry) {
        decoration.setParent(&content, decoration.windowFlags());
        content.setGeometry(geometry);
        decoration.setGeometry(geometry.adjusted(-64, -64, 64, 64));
        decoration.setAttribute(Qt::WA_TranslucentBackground);
    }

    bool show() {
        content.show();
        decoration.show();
        return QTest::qWaitForWindowExposed(&content, kExposeTimeoutMs) &&
               QTest::qWaitForWindowExposed(&decoration, kExposeTimeoutMs);
    }

    bool attach() {
        return display.attach(
            &content, &decoration, {}, {}, [this](const QString& text) { failures << text; },
            [this](QSize size, bool repaint, Frame& frame) {
                const double ratio = content.devicePixelRatioF();
                if (repaint || frame.content.isNull()) {
                    QImage image(size, QImage::Format_ARGB32_Premultiplied);
                    for (int y = 0; y < size.height(); ++y) {
                        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
                        for (int x = 0; x < size.width(); ++x)
                            row[x] = contentPixel(x, y);
                    }
                    image.setDevicePixelRatio(ratio);
                    frame.content = image;
                }
                if (frame.frame.isNull()) {
                    // As the editor paints it: a box of at most 117 logical pixels with 64 px
                    // margins, here a plain shadow margin around a clear box.
                    margin = int(std::lround(64 * ratio));
                    const QSize box(std::min(content.width(), 117),
                                    std::min(content.height(), 117));
                    const QSize side(int(std::ceil((box.width() + 128) * ratio)),
                                     int(std::ceil((box.height() + 128) * ratio)));
                    QImage image(side, QImage::Format_ARGB32_Premultiplied);
                    image.fill(0x40000000);
                    {
                        QPainter painter(&image);
                        painter.setCompositionMode(QPainter::CompositionMode_Source);
                        painter.fillRect(QRect(margin, margin, side.width() - 2 * margin,
                                               side.height() - 2 * margin),
                                         Qt::transparent);
                    }
                    frame.frame = image;
                }
                frame.devicePixelRatio = ratio;
                return true;
            });
    }

    bool frameShown() {
        display.request(true);
        if (!QTest::qWaitFor([&] {
                return content.property("sorvaniPinDisplayCommittedFrames").toULongLong() > 0;
            }))
            return false;
        return QTest::qWaitFor([&] { return display.captureFrameReady(); }, 5000);
    }

    // Where the server has the content window, in device pixels of the root.
    QRect physical() {
        QRect rect;
        pinNative()->physicalClient(PinWindow(content.winId()), &rect);
        return rect;
    }
};

bool boundingShaped(xcb_window_t window) {
    xcb_connection_t* connection = x11::connection();
    x11::Reply<xcb_shape_query_extents_reply_t> extents(xcb_shape_query_extents_reply(
        connection, xcb_shape_query_extents(connection, window), nullptr));
    return extents && extents->bounding_shaped;
}

void click(const QPoint& physicalPoint) {
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(physicalPoint.x()),
                       QString::number(physicalPoint.y()), QStringLiteral("click"),
                       QStringLiteral("1")});
}

// The window's client rectangle as the server has it now, in device pixels of the root.
QRect serverClient(xcb_window_t window) {
    xcb_connection_t* connection = x11::connection();
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto positionCookie =
        xcb_translate_coordinates(connection, window, x11::rootWindow(), 0, 0);
    x11::Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    x11::Reply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(connection, positionCookie, nullptr));
    if (!geometry || !position)
        return QRect();
    return QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
}

std::vector<PinWindow> order() {
    return pinNative()->windowsFrontToBack();
}

// In order with nothing visible between them.
bool contiguous(const std::vector<PinWindow>& expected) {
    std::vector<PinWindow> now = order();
    now.erase(std::remove_if(now.begin(), now.end(),
                             [](PinWindow window) {
                                 return x11::fullyTransparent(x11::connection(),
                                                              xcb_window_t(window));
                             }),
              now.end());
    const auto first = std::find(now.begin(), now.end(), expected.front());
    return first != now.end() && std::size_t(now.end() - first) >= expected.size() &&
           std::equal(expected.begin(), expected.end(), first);
}

// The order front to back as the test reads it, `named` windows by name, for a failure's log.
QString orderText(const std::vector<std::pair<PinWindow, const char*>>& named) {
    QStringList items;
    for (PinWindow window : order()) {
        QString item = QString::number(window, 16);
        for (const auto& [known, name] : named) {
            if (known == window)
                item = QLatin1String(name);
        }
        if (x11::fullyTransparent(x11::connection(), xcb_window_t(window)))
            item += QStringLiteral("(transparent)");
        items.append(item);
    }
    return items.join(QStringLiteral(" > "));
}

// The window manager the harness started beside this test, as its sibling; 0 when none.
pid_t windowManagerPid() {
    const QString parent = QString::number(getppid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ..."
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1) == "openbox" &&
            rest.size() > 1 && rest[1] == parent.toLatin1())
            return pid_t(entry.toInt());
    }
    return 0;
}

// The manager stopped for a while, as a loaded machine holds it: what it was asked meanwhile
// happens once it runs again.
class HeldManager {
public:
    HeldManager(pid_t pid, std::chrono::milliseconds hold)
        : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        // Stopped only once the kernel says so.
        while (!stopped())
            std::this_thread::yield();
        release_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            ::kill(pid_, SIGCONT);
        });
    }
    ~HeldManager() {
        release_.join();
        ::kill(pid_, SIGCONT);
    }

    bool stopped() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
    }
    pid_t pid_;
    std::thread release_;
};

// The manager handles requests in turn: once it has carried out a state change asked of
// `marker` now, it has carried out everything asked before. Qt's event loop does not run
// meanwhile, so nothing of ours restacks.
bool managerCaughtUp(xcb_window_t marker) {
    xcb_connection_t* connection = x11::connection();
    const xcb_atom_t state = x11::atom("_NET_WM_STATE_SKIP_PAGER");
    const auto marked = [&] {
        const std::vector<xcb_atom_t> states = x11::windowStates(connection, marker);
        return std::find(states.begin(), states.end(), state) != states.end();
    };
    if (marked())
        return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = marker;
    message.type = x11::atom("_NET_WM_STATE");
    message.data.data32[0] = 1; // add
    message.data.data32[1] = state;
    message.data.data32[3] = 2; // a pager's request
    xcb_send_event(connection, 0, x11::rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (marked())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A shown pin on its native display with one control of its own, as the chrome is.
struct Group {
    Pin pin{QRect(260, 200, 140, 90)};
    PaintedWindow control{QColor(0, 128, 0),
                          Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint};

    bool show() {
        control.setParent(&pin.content, control.windowFlags());
        control.setGeometry(280, 300, 60, 24);
        if (!pin.show())
            return false;
        control.show();
        return QTest::qWaitForWindowExposed(&control, kExposeTimeoutMs) && pin.attach() &&
               pin.frameShown();
    }
    PinWindow host() const {
        return pin.content.property("sorvaniPinDisplayHostHandle").toULongLong();
    }
    // Front to back, as a raise leaves them.
    std::vector<PinWindow> windows() const {
        return {PinWindow(control.winId()), host(), PinWindow(pin.content.winId())};
    }
};

} // namespace

class PinDisplayX11Test : public QObject {
    Q_OBJECT
private slots:
    void init() {
        if (qEnvironmentVariable("SORVANI_EXPECT_COMPOSITOR") == QLatin1String("1"))
            QVERIFY2(compositingActive(), "xcompmgr should be running");
        else if (!compositingActive())
            QSKIP("These run under a compositing manager.");
    }

    void pinReadsBackExactly() {
        const QRect geometry(200, 150, 160, 100);
        Pin pin(geometry);
        const double ratio = pin.content.devicePixelRatioF();
        const QRect area = pin.physical().adjusted(-100, -100, 100, 100);
        const QImage background = grabRoot(area);
        QVERIFY(!background.isNull());
        QVERIFY(pin.show());
        QVERIFY(pin.attach());
        QVERIFY(pin.frameShown());
        QCOMPARE(pin.failures, QStringList());
        const QImage shown = grabRoot(area);
        QVERIFY(!shown.isNull());

        // The clip the host applies to the content's corners.
        const QRect content = pin.physical().translated(-area.topLeft());
        QImage coverage(content.size(), QImage::Format_Alpha8);
        coverage.fill(Qt::transparent);
        {
            QPainter painter(&coverage);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::black);
            painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(content.size())), 8 * ratio,
                                    8 * ratio);
        }
        const QRect shadow = content.adjusted(-pin.margin, -pin.margin, pin.margin, pin.margin);
        int mismatches = 0;
        QString first;
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x) {
                const QRgb below = background.pixel(x, y);
                QRgb expected = below;
                int tolerance = 0;
                if (content.contains(x, y)) {
                    const int cx = x - content.x();
                    const int cy = y - content.y();
                    const std::uint32_t cover = coverage.constScanLine(cy)[cx];
                    expected = over(scaled(contentPixel(cx, cy), cover), below);
                    // Where the clip lets the window below through, the Qt window's own paint
                    // shows at its alpha of 1/255.
                    tolerance = cover < 255 ? 2 : 0;
                } else if (shadow.contains(x, y)) {
                    expected = over(0x40000000, below);
                }
                if (channelDistance(shown.pixel(x, y), expected) > tolerance) {
                    if (mismatches++ == 0)
                        first = QStringLiteral("(%1, %2): %3 instead of %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(shown.pixel(x, y), 8, 16)
                                    .arg(expected, 8, 16);
                }
            }
        }
        QVERIFY2(mismatches == 0, qPrintable(QStringLiteral("%1 pixels differ, first %2")
                                                 .arg(mismatches)
                                                 .arg(first)));
    }

    // A capture may run once the compositor has drawn the frame, not when the server merely
    // took it: while the compositor cannot draw (the server grabbed), the frame is not ready.
    void captureWaitsForTheCompositor() {
        Pin pin(QRect(200, 150, 160, 100));
        QVERIFY(pin.show());
        QVERIFY(pin.attach());
        QVERIFY(pin.frameShown());
        xcb_connection_t* connection = x11::connection();
        const quint64 committed =
            pin.content.property("sorvaniPinDisplayCommittedFrames").toULongLong();
        xcb_grab_server(connection);
        x11::roundTrip(connection);
        pin.display.request(true);
        const bool newFrame = QTest::qWaitFor([&] {
            return pin.content.property("sorvaniPinDisplayCommittedFrames").toULongLong() >
                   committed;
        });
        QElapsedTimer held;
        held.start();
        bool early = false;
        while (newFrame && !early && held.elapsed() < 100) {
            early = pin.display.captureFrameReady();
            QTest::qWait(2);
        }
        xcb_ungrab_server(connection);
        xcb_flush(connection);
        QVERIFY(newFrame);
        QVERIFY2(!early, "ready before the compositor could draw");
        QVERIFY(QTest::qWaitFor([&] { return pin.display.captureFrameReady(); }, 5000));
        QCOMPARE(pin.failures, QStringList());
    }

    // The display places its host from what Qt knows of the windows; once the server has
    // settled that must be where the server has them, at every ratio's rounding.
    void physicalClientFollowsTheWindow_data() {
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("even") << QRect(200, 150, 160, 100);
        QTest::newRow("odd") << QRect(301, 177, 97, 63);
        QTest::newRow("moved and grown") << QRect(33, 411, 333, 215);
        QTest::newRow("half pixels") << QRect(303, 179, 95, 61);
    }
    void physicalClientFollowsTheWindow() {
        QFETCH(QRect, geometry);
        Pin pin(QRect(120, 120, 80, 60));
        QVERIFY(pin.show());
        const auto window = xcb_window_t(pin.content.winId());
        // The window manager places a fresh window on its own time.
        const auto settled = [&] {
            const QRect before = serverClient(window);
            const QRect seen = pin.physical();
            return !before.isEmpty() && seen == before && serverClient(window) == before;
        };
        QVERIFY(QTest::qWaitFor(settled, 5000));
        pin.content.setGeometry(geometry);
        // At a whole ratio the answer is the rectangle asked for, before the server has it.
        const double ratio = pin.content.devicePixelRatioF();
        if (ratio == std::round(ratio))
            QCOMPARE(pin.physical(), QRect(geometry.topLeft() * ratio, geometry.size() * ratio));
        QVERIFY(QTest::qWaitFor(settled, 5000));
    }

    // A host move and the content's input region are sent without waiting; the server's error
    // for either is still reported, by the next call that checks, and only once.
    void sentRequestStillFails_data() {
        QTest::addColumn<bool>("move");
        QTest::newRow("host move") << true;
        QTest::newRow("input region") << false;
    }
    void sentRequestStillFails() {
        QFETCH(bool, move);
        Pin pin(QRect(200, 150, 120, 80));
        QVERIFY(pin.show());
        PinNative* native = pinNative();
        const auto content = PinWindow(pin.content.winId());
        const auto gone = PinWindow(xcb_generate_id(x11::connection()));
        const bool sent = move ? native->placeHost(gone, QRect(10, 10, 50, 50), false)
                               : native->setInputShape(gone, std::vector<QRect>{{0, 0, 8, 8}});
        x11::roundTrip(x11::connection());
        const bool next = native->setOpacity(content, std::nullopt);
        // Once: by the request itself when Qt's reader took the answer in at once, else by the
        // next call that checks.
        QCOMPARE(int(!sent) + int(!next), 1);
        QCOMPARE(native->lastError(), std::uint32_t(XCB_WINDOW));
        QVERIFY(native->setOpacity(content, std::nullopt));
    }

    void clicksFollowTheOpaquePixels() {
        const QRect geometry(300, 250, 160, 100);
        PaintedWindow below(QColor(255, 255, 255), Qt::FramelessWindowHint);
        below.setGeometry(geometry.adjusted(-150, -150, 150, 150));
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below, kExposeTimeoutMs));
        Pin pin(geometry);
        QVERIFY(pin.show());
        QVERIFY(pin.attach());
        QVERIFY(pin.frameShown());
        const QRect physical = pin.physical();

        click(physical.center());
        QTRY_VERIFY2(pin.content.presses == 1,
                     qPrintable(QStringLiteral("pin %1, below %2, at %3,%4")
                                    .arg(pin.content.presses)
                                    .arg(below.presses)
                                    .arg(physical.center().x())
                                    .arg(physical.center().y())));
        QCOMPARE(below.presses, 0);
        // The corner lies outside the rounded input region, the shadow outside the window.
        click(physical.topLeft());
        QTRY_COMPARE(below.presses, 1);
        click(physical.topLeft() + QPoint(physical.width() / 2, -20));
        QTRY_COMPARE(below.presses, 2);
        QCOMPARE(pin.content.presses, 1);
    }

    void resetRestoresTheWindows() {
        Pin pin(QRect(220, 180, 120, 90));
        QVERIFY(pin.show());
        xcb_connection_t* connection = x11::connection();
        const xcb_window_t content = xcb_window_t(pin.content.winId());
        const xcb_window_t decoration = xcb_window_t(pin.decoration.winId());
        const xcb_atom_t opacity = x11::atom("_NET_WM_WINDOW_OPACITY");
        const auto contentShape = x11::inputShape(connection, content);
        const auto decorationShape = x11::inputShape(connection, decoration);
        QVERIFY(pin.attach());
        QVERIFY(pin.frameShown());
        QCOMPARE(x11::readList32(connection, content, opacity, XCB_ATOM_CARDINAL)->front(),
                 0x01010101u);
        QCOMPARE(x11::readList32(connection, decoration, opacity, XCB_ATOM_CARDINAL)->front(),
                 0u);
        QVERIFY(boundingShaped(decoration));
        QVERIFY(!boundingShaped(content));
        pin.display.reset();
        QVERIFY(!x11::readList32(connection, content, opacity, XCB_ATOM_CARDINAL));
        QVERIFY(!x11::readList32(connection, decoration, opacity, XCB_ATOM_CARDINAL));
        QCOMPARE(x11::inputShape(connection, content), contentShape);
        QCOMPARE(x11::inputShape(connection, decoration), decorationShape);
        // The invisible decoration was also cut to nothing while it was hidden.
        QVERIFY(!boundingShaped(decoration));
        QVERIFY(pin.content.property("sorvaniPinDisplayStyleRestored").toBool());
        QVERIFY(pin.decoration.property("sorvaniPinDisplayStyleRestored").toBool());
    }

    void stackingKeepsTheGroupTogether() {
        Group group;
        QVERIFY(group.show());
        Pin& pin = group.pin;
        const PinWindow content = PinWindow(pin.content.winId());
        const PinWindow host = group.host();
        QVERIFY(contiguous({host, content}));

        PaintedWindow intruder(QColor(0, 0, 255), Qt::Tool | Qt::FramelessWindowHint |
                                                      Qt::WindowStaysOnTopHint);
        intruder.setGeometry(240, 190, 50, 50);
        intruder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&intruder, kExposeTimeoutMs));
        // The manager raising the intruder, then the pin's own frame, leaves the host behind
        // until it follows.
        x11::requestRestack(x11::connection(), x11::rootWindow(), xcb_window_t(intruder.winId()),
                            XCB_WINDOW_NONE, true, true);
        QTRY_VERIFY(order().front() != host);
        QTRY_VERIFY(contiguous({host, content}));
        x11::requestRestack(x11::connection(), x11::rootWindow(), xcb_window_t(content),
                            XCB_WINDOW_NONE, true, true);
        const auto above = [&](PinWindow upper, PinWindow lower) {
            const std::vector<PinWindow> now = order();
            return std::find(now.begin(), now.end(), upper) < std::find(now.begin(), now.end(), lower);
        };
        QTRY_VERIFY(above(content, PinWindow(intruder.winId())));
        QTRY_VERIFY(contiguous({host, content}));
        QVERIFY(pin.display.restack());
        QVERIFY(contiguous({host, content}));
        QVERIFY2(pin.display.raiseWithOwner(), qPrintable(pin.failures.join(u'|')));
        // Under a manager the raise is only asked; the group stands together once it is done.
        const bool together = QTest::qWaitFor([&] { return contiguous(group.windows()); }, 10000);
        QVERIFY2(together, qPrintable(orderText({{PinWindow(group.control.winId()), "control"},
                                                 {host, "host"},
                                                 {content, "content"},
                                                 {PinWindow(intruder.winId()), "intruder"}})));
        QCOMPARE(pin.failures, QStringList());
    }

    // The manager carries out a raise on its own time. The raise asks and returns at once (the
    // pin's activation waited up to half a second a window for it); held while a group that
    // already stands in front is raised, the manager restacks the pin's window with its
    // transients afterwards, and the host must follow it there.
    void raiseLeavesTheManagerItsTime() {
        const pid_t manager = windowManagerPid();
        QVERIFY(manager != 0);
        PaintedWindow marker(QColor(0, 0, 0), Qt::FramelessWindowHint);
        marker.setGeometry(20, 20, 20, 20);
        marker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&marker, kExposeTimeoutMs));
        Group group;
        QVERIFY(group.show());
        QTRY_VERIFY(contiguous(group.windows()));
        bool raised = false;
        bool answeredWhileHeld = false;
        {
            HeldManager held(manager, std::chrono::milliseconds(400));
            raised = group.pin.display.raiseWithOwner();
            answeredWhileHeld = held.stopped();
        }
        QVERIFY2(raised, qPrintable(group.pin.failures.join(u'|')));
        QVERIFY2(answeredWhileHeld, "the raise waited for the manager");
        QVERIFY(managerCaughtUp(xcb_window_t(marker.winId())));
        QTRY_VERIFY(contiguous(group.windows()));
        QCOMPARE(group.pin.failures, QStringList());
    }
};

class PinDisplayBareTest : public QObject {
    Q_OBJECT
private slots:
    void withoutCompositorQtPaints() {
        if (qEnvironmentVariable("SORVANI_EXPECT_COMPOSITOR") == QLatin1String("0"))
            QVERIFY2(!compositingActive(), "no compositing manager should be running");
        else if (compositingActive())
            QSKIP("This runs without a compositing manager.");
        Pin pin(QRect(200, 150, 120, 80));
        QVERIFY(pin.show());
        xcb_connection_t* connection = x11::connection();
        const xcb_window_t content = xcb_window_t(pin.content.winId());
        const auto shape = x11::inputShape(connection, content);
        QVERIFY(!pin.attach());
        QCOMPARE(pin.content.property("sorvaniPinDisplayBackend").toString(), QStringLiteral("qt"));
        QCOMPARE(pin.content.property("sorvaniPinDisplayError").toString(),
                 QStringLiteral("Create cached pin GPU device: HRESULT 0x887a0004"));
        QVERIFY(!x11::readList32(connection, content, x11::atom("_NET_WM_WINDOW_OPACITY"),
                                 XCB_ATOM_CARDINAL));
        QCOMPARE(x11::inputShape(connection, content), shape);
        QVERIFY(pin.failures.isEmpty());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    int status = 0;
    {
        PinDisplayX11Test composited;
        status |= QTest::qExec(&composited, argc, argv);
        PinDisplayBareTest bare;
        status |= QTest::qExec(&bare, argc, argv);
    }
    return status;
}

#include "tst_pin_display_x11.moc"
