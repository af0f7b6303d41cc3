// The native pin display under a compositing manager: how long a frame request takes to reach
// the screen (new content, a zoom step that stretches the old content, a duplicate), beside a
// translucent Qt window that paints the same image scaled; and how long 1 or 10 pins take to
// answer that a capture would show their latest frames, polled every 8 ms as the controller
// does.
//
//   with-x11.sh --compositor --screen 4000x2400x24 -- bench_pin_display

#include "bench_support.h"

#include "platform/windows_pin_display.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <vector>

using namespace sorvani;
using platform::WindowsPinDisplay;

namespace {

// Builds a repeatable, fully opaque image; with alpha 255 the premultiplied values equal the plain
// ones. Pixel (40, 20) gets red 280 & 255 = 24, green 260 & 255 = 4 and blue 40 ^ 20 = 60.
QImage pattern(const QSize& size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = qRgba((x * 7) & 255, (y * 13) & 255, (x ^ y) & 255, 255);
    }
    return image;
}

// The Qt side of the comparison: every paint draws the whole image smoothly scaled to the widget's
// current size, so a resize costs a full rescale.
class Canvas : public QWidget {
public:
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), image);
    }
};

// A pin window while the native display owns its pixels: Qt paints nothing into it.
class NativeWindow : public QWidget {
public:
    // Goes together with the null paint engine below: the attribute takes the widget out of Qt's
    // backing store, and without an engine no QPainter can draw on it.
    NativeWindow() { setAttribute(Qt::WA_PaintOnScreen); }
    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    void paintEvent(QPaintEvent*) override {}
};

// Members are destroyed in reverse order, and this order matters: the display goes while both
// windows still exist, and the decoration goes before the content window, its parent, which would
// otherwise delete a member as if it were a heap object.
struct Pin {
    NativeWindow content;
    NativeWindow decoration;
    WindowsPinDisplay display;
    QImage source;
    bool repaint = true;

    Pin(const QRect& geometry, const QImage& image)
        : source(image) {
        content.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // With the Tool flag the child is still a window of its own, tied to the content window;
        // input passes through it.
        decoration.setParent(&content, Qt::Tool | Qt::FramelessWindowHint |
                                           Qt::WindowTransparentForInput);
        content.setGeometry(geometry);
        // 64 pixels on every side: content of 240x160 gets a decoration of 368x288.
        decoration.setGeometry(geometry.adjusted(-64, -64, 64, 64));
        content.show();
        decoration.show();
    }

    bool attach() {
        // Fills only the cached-frame callback, where swapChainRows fills only the first one. The
        // callback captures this, so a Pin must stay at its address while attached. It makes new
        // content when asked to render or when none is cached; otherwise the old image stays, even
        // at a new size, and a zoom step is left to stretch it.
        return display.attach(
            &content, &decoration, {}, {}, {},
            [this](QSize size, bool render, WindowsPinDisplay::CachedFrame& frame) {
                // A new image each time, as the editor's repaint makes.
                if (render || frame.content.isNull())
                    frame.content = size == source.size()
                                        ? source.copy()
                                        : source.scaled(size, Qt::IgnoreAspectRatio,
                                                        Qt::SmoothTransformation);
                // Made once and kept for as long as the cache holds it, so later frames pay only
                // for content.
                if (frame.frame.isNull()) {
                    frame.frame = QImage(245, 245, QImage::Format_ARGB32_Premultiplied);
                    frame.frame.fill(0x30000000);
                }
                frame.devicePixelRatio = content.devicePixelRatioF();
                return true;
            });
    }

    // A property that has not been set reads as 0.
    quint64 counter(const char* name) const { return content.property(name).toULongLong(); }

    // From the request until the frame was committed (or skipped as a duplicate).
    void frame(bool withContent) {
        // Read before the request, so a frame finished inside the request itself also counts. Call
        // this only on an attached pin: the loop ends on nothing but a change of the version.
        const quint64 before = counter("sorvaniPinDisplayFrameVersion");
        display.request(withContent);
        while (counter("sorvaniPinDisplayFrameVersion") == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
};

// Events can send requests and replies can bring new events, so the two are alternated for several
// rounds.
void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents();
        platform::x11::roundTrip(platform::x11::connection());
    }
}

double milliseconds(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

void frameRows(const QSize& size, int repetitions) {
    const QImage image = pattern(size);
    const QString label = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());

    Canvas canvas;
    canvas.image = image;
    canvas.setAttribute(Qt::WA_TranslucentBackground);
    canvas.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    canvas.setGeometry(0, 0, size.width(), size.height());
    canvas.show();
    settle();
    // The widget repaints the whole image scaled and flushes it to the server.
    bool grow = false;
    // Alternating sizes make each resize a real change: 1920x1080 goes to 1824x1026 and back. The
    // round trip holds the clock until the server has handled the drawing.
    const double widget = bench::bestMilliseconds(repetitions, [&] {
        grow = !grow;
        canvas.resize(grow ? size * 0.95 : size);
        canvas.repaint();
        platform::x11::roundTrip(platform::x11::connection());
    });
    // Hidden so that the widget is off the screen while the pin is measured.
    canvas.hide();

    Pin pin(QRect(64, 64, size.width(), size.height()), image);
    if (!pin.attach()) {
        std::printf("%s: attach failed: %s\n", qPrintable(label),
                    qPrintable(pin.content.property("sorvaniPinDisplayError").toString()));
        return;
    }
    settle();
    // One untimed frame first, so the timed ones start with the cache filled.
    pin.frame(true);
    const double content = bench::bestMilliseconds(repetitions, [&] { pin.frame(true); });
    grow = false;
    // Passing false keeps the cached content, so this times a new size with old pixels, not a
    // repaint.
    const double zoom = bench::bestMilliseconds(repetitions, [&] {
        grow = !grow;
        pin.content.resize(grow ? size * 0.95 : size);
        pin.frame(false);
    });
    // The zoom turns can end on the smaller size. Going back and showing one untimed frame leaves
    // the requests below with nothing new to show.
    pin.content.resize(size);
    pin.frame(false);
    const double duplicate = bench::bestMilliseconds(repetitions, [&] { pin.frame(false); });
    bench::printRatio(("pin content frame " + label).toStdString(), content, widget);
    bench::printRatio(("pin zoom frame " + label).toStdString(), zoom, widget);
    bench::printRatio(("pin duplicate frame " + label).toStdString(), duplicate, widget);
    // The widget is the baseline of all three ratios, so its own time gets a separate row.
    std::printf("%-56s %12.3f ms\n", qPrintable("translucent widget, scaled " + label), widget);
}

// The swap-chain back end: a frame pair from request to commit, with shared pixmaps and with
// chunked puts, beside a bare put of the same pixels into a pixmap.
void swapChainRows(const QSize& size, int repetitions) {
    using namespace platform::x11;
    const QImage content = pattern(size);
    // 64 pixels of margin on each side, as in Pin: content of 1920x1080 has a decoration of
    // 2048x1208.
    const QImage decoration = pattern(size + QSize(128, 128));
    xcb_connection_t* c = connection();
    xcb_screen_t* screen = defaultScreen();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Sized for the decoration, the larger image, so both fit. Depth 32 matches the four bytes per
    // pixel that are put.
    xcb_create_pixmap(c, 32, pixmap, screen->root, std::uint16_t(decoration.width()),
                      std::uint16_t(decoration.height()));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    // The server states its limit in units of four bytes; the 64 bytes taken off leave room for
    // the request's header.
    const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    const auto put = [&](const QImage& image) {
        // As many whole rows as one request holds. At a limit of 65535 units, 262076 bytes remain
        // and a row of 1920 pixels takes 7680, so 34 rows go at a time. At least one row is
        // needed, or the loop below would not advance.
        const int rows = std::max(1, int(maxBytes / std::size_t(image.bytesPerLine())));
        for (int top = 0; top < image.height(); top += rows) {
            const int count = std::min(rows, image.height() - top);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, std::uint16_t(image.width()),
                          std::uint16_t(count), 0, std::int16_t(top), 0, 32,
                          std::uint32_t(image.bytesPerLine() * count), image.constScanLine(top));
        }
    };
    // The puts are only queued by the client; the round trip makes the time include the server
    // taking them.
    const double bare = bench::bestMilliseconds(repetitions, [&] {
        put(content);
        put(decoration);
        roundTrip(c);
    });
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pixmap);

    const QString label = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    for (const bool shared : {true, false}) {
        if (shared)
            qunsetenv("SORVANI_PIN_NO_SHM");
        else
            qputenv("SORVANI_PIN_NO_SHM", "1");
        // Selects the back end for this attach alone and is set before the display exists.
        qputenv("SORVANI_PIN_DISPLAY", "d3d11");
        {
            // The windows are declared before the display, so it is destroyed first. The enclosing
            // block ends before the last settle(), which lets the teardown finish before the next
            // pass.
            NativeWindow window;
            NativeWindow frame;
            frame.setParent(&window, Qt::Tool | Qt::FramelessWindowHint |
                                         Qt::WindowTransparentForInput);
            window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            window.setGeometry(64, 64, size.width(), size.height());
            frame.setGeometry(0, 0, size.width() + 128, size.height() + 128);
            window.show();
            frame.show();
            settle();
            WindowsPinDisplay display;
            const bool attached = display.attach(
                &window, &frame,
                [&](QSize contentSize, QSize frameSize, QImage& contentImage, QImage& frameImage) {
                    // At the prepared size the image is shared, not copied, so the timed frames
                    // hold no drawing by the bench. Another size gets a freshly built pattern.
                    contentImage = contentSize == content.size() ? content : pattern(contentSize);
                    frameImage = frameSize == decoration.size() ? decoration : pattern(frameSize);
                    return true;
                },
                {}, {}, {});
            // Cleared before the result is checked, so a failed attach does not leave the choice
            // in place for later displays.
            qunsetenv("SORVANI_PIN_DISPLAY");
            if (!attached) {
                std::printf("swap chain: attach failed: %s\n",
                            qPrintable(window.property("sorvaniPinDisplayError").toString()));
                // Gives up this pass only; the loop still tries the other way of sending pixels.
                continue;
            }
            // Waits on the count of committed frames, where Pin::frame waits on the frame version.
            // The old count is read before the request, so a commit made within it is seen.
            const auto frameOnce = [&] {
                const quint64 before =
                    window.property("sorvaniPinDisplayCommittedFrames").toULongLong();
                display.request(false);
                while (window.property("sorvaniPinDisplayCommittedFrames").toULongLong() == before)
                    QCoreApplication::processEvents();
            };
            // Keeps the cost of the first frame out of the figure.
            frameOnce();
            const double pair = bench::bestMilliseconds(repetitions, frameOnce);
            bench::printRatio(QStringLiteral("d3d11 frame pair %1, %2")
                                  .arg(label, shared ? QStringLiteral("shared pixmaps")
                                                     : QStringLiteral("chunked puts"))
                                  .toStdString(),
                              pair, bare);
        }
        settle();
    }
    // Removes the setting of the last pass, so the pins measured afterwards run without it.
    qunsetenv("SORVANI_PIN_NO_SHM");
    std::printf("%-56s %12.3f ms\n", qPrintable("bare xcb_put_image of the pair " + label), bare);
}

void waitRows(int count, int repetitions) {
    std::vector<std::unique_ptr<Pin>> pins;
    const QImage image = pattern(QSize(240, 160));
    for (int index = 0; index < count; ++index) {
        // Five pins to a row, 300 pixels apart, with rows 260 apart: index 7 is column 2 of row 1,
        // at (680, 340). Each Pin is held by pointer because widgets cannot be moved and its
        // callback keeps its address.
        pins.push_back(std::make_unique<Pin>(
            QRect(80 + (index % 5) * 300, 80 + (index / 5) * 260, 240, 160), image));
        if (!pins.back()->attach()) {
            std::printf("capture wait: attach failed\n");
            return;
        }
    }
    settle();
    double best = 0.0;
    for (int run = 0; run < repetitions; ++run) {
        // Every pin gets new content before the clock starts, so only the wait after the requests
        // is timed.
        for (auto& pin : pins)
            pin->frame(true);
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // The call stands left of the && so that each pin is asked in every round, even once
            // another has answered no.
            bool all = true;
            for (auto& pin : pins)
                all = pin->display.captureFrameReady() && all;
            if (all)
                break;
            // Readiness is noticed only at these polls: pins ready at the first question cost
            // almost nothing, and otherwise at least one sleep is included.
            QThread::msleep(8);
            QCoreApplication::processEvents();
        }
        const double elapsed = milliseconds(timer);
        // The first run has to set the value, since a minimum against the initial 0.0 would stay
        // 0.
        best = run == 0 ? elapsed : std::min(best, elapsed);
    }
    bench::printFigure(QStringLiteral("capture frames ready, %1 pin(s)").arg(count).toStdString(),
                       best);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool smoke = bench::smokeRun(argc, argv);
    // Ends with success, so a session without a compositor does not count as a failed run.
    if (!platform::compositingActive()) {
        std::printf("No compositing manager: pins paint with Qt, nothing to measure.\n");
        return 0;
    }
    const int repetitions = smoke ? 1 : 15;
    if (smoke) {
        frameRows(QSize(320, 200), repetitions);
        swapChainRows(QSize(320, 200), repetitions);
        waitRows(2, repetitions);
        return 0;
    }
    // Runs before the other rows and clears its environment settings as it goes, so those rows use
    // the display's default choice.
    swapChainRows(QSize(1920, 1080), repetitions);
    frameRows(QSize(1920, 1080), repetitions);
    frameRows(QSize(3840, 2160), 5);
    waitRows(1, 5);
    // Ten pins fill two rows of the grid; beside the single pin they show how the wait grows with
    // the number of pins.
    waitRows(10, 5);
    return 0;
}
