// The pinned-image window with its chrome: one wheel-zoom step and one move step of a pin
// showing 3840x2160 pixels at scale 1 and 2, from the event to the painted windows, each beside
// one blit of the pin's image, and beside a bare window of the pin's size moved and resized by
// the same steps on the same server (what the server alone costs); with a compositing manager
// also until the manager has drawn them, opaque and translucent, as the pin's steps are timed;
// then the resident memory of ten such pins beside ten times their image bytes.
//
// By default on offscreen screens of ratio 1 and 2, painted by Qt. Under X11 it measures the
// path users get there, on the one screen at its ratio (QT_SCALE_FACTOR=2 for scale 2): Qt
// painting without a compositor, the native display with one.
//
//   QT_QPA_PLATFORM=xcb with-x11.sh [--compositor] --screen 4000x2400x24 -- bench_pin_window

#include "bench_support.h"

#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_pin_devices.h"
#include "platform/x11/x11_pin_stacking.h"
#include "testkit/offscreen_screens.h"
#include "ui/editor.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace sorvani;

namespace {

const QSize kPixels(3840, 2160);

QImage pinImage() {
    QImage image(kPixels, QImage::Format_RGB32);
    image.fill(QColor(90, 110, 140));
    return image;
}

// A shown pin of the whole image at the screen's ratio: kPixels / ratio logical pixels.
ui::Editor* shownPin(QScreen* screen) {
    const double ratio = screen->devicePixelRatio();
    auto session = std::make_shared<ui::Session>();
    session->source = pinImage();
    session->devicePixelRatio = ratio;
    const QSizeF units = QSizeF(kPixels) / ratio;
    session->document = std::make_shared<Document>(Rect{0, 0, units.width(), units.height()},
                                                   Origin::ScreenCapture);
    auto* editor = new ui::Editor(session, false, nullptr);
    editor->setGeometry(QRect(screen->geometry().topLeft() + QPoint(40, 40), units.toSize()));
    editor->show();
    QCoreApplication::processEvents();
    return editor;
}

double blitMilliseconds(double ratio, int repetitions) {
    QImage shown = pinImage();
    shown.setDevicePixelRatio(ratio);
    QImage target(kPixels, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(ratio);
    return bench::bestMilliseconds(repetitions, [&] {
        QPainter painter(&target);
        painter.drawImage(QPointF(0, 0), shown);
    });
}

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

QString paintingPath(const ui::Editor* editor) {
    const QString backend = editor->property("sorvaniPinDisplayBackend").toString();
    return backend.isEmpty() ? QStringLiteral("qt") : backend;
}

quint64 frameVersion(const ui::Editor* editor) {
    return editor->property("sorvaniPinDisplayFrameVersion").toULongLong();
}

// Where the GUI thread's time of a native-display step goes, from the display's and the chrome's
// own counters (kept in test mode only); means per step.
struct GuiSplit {
    double chrome = 0.0;   // the chrome update of the input handler, display calls included
    double frame = 0.0;    // frame submission in the display's posted event
    double geometry = 0.0; // host placement, in both of the above
    double commit = 0.0;   // the device's commit, in the frame
    double paint = 0.0;    // the frame's images painted
    double layers = 0.0;   // its layers uploaded and placed
    double region = 0.0;   // the content window's input region set
    double busy = 0.0;     // measured: the GUI thread neither idle nor in the bench's waits
    int steps = 0;
};

qint64 counter(const ui::Editor* editor, const char* name) {
    return editor->property(name).toLongLong();
}

struct GuiCounters {
    qint64 chrome, geometry, commit, paint, layers, region, frames, committed, submit;
    explicit GuiCounters(const ui::Editor* editor)
        : chrome(counter(editor, "sorvaniPinDisplayEditorChromeNs"))
        , geometry(counter(editor, "sorvaniPinDisplayGeometryNs"))
        , commit(counter(editor, "sorvaniPinDisplayCommitNs"))
        , paint(counter(editor, "sorvaniPinDisplayPaintNs"))
        , layers(counter(editor, "sorvaniPinDisplayLayersNs"))
        , region(counter(editor, "sorvaniPinDisplayRegionNs"))
        , frames(counter(editor, "sorvaniPinDisplayFrameVersion"))
        , committed(counter(editor, "sorvaniPinDisplayCommittedFrames"))
        , submit(counter(editor, "sorvaniPinDisplaySubmitNs")) {}
};

void addSplit(GuiSplit& split, const GuiCounters& before, const ui::Editor* editor, double busy) {
    const GuiCounters after(editor);
    split.chrome += double(after.chrome - before.chrome) / 1e6;
    split.geometry += double(after.geometry - before.geometry) / 1e6;
    split.commit += double(after.commit - before.commit) / 1e6;
    split.paint += double(after.paint - before.paint) / 1e6;
    split.layers += double(after.layers - before.layers) / 1e6;
    split.region += double(after.region - before.region) / 1e6;
    // Only the last committed frame's submission is published; a step makes at most one
    // here. A frame that only moved the host commits nothing and publishes no time of its own.
    if (after.committed != before.committed)
        split.frame += double(after.submit) / 1e6;
    split.busy += busy;
    ++split.steps;
}

void printSplit(const std::string& what, const GuiSplit& split) {
    if (split.steps == 0)
        return;
    const double n = split.steps;
    std::printf("  %s, GUI thread: %.2f ms (chrome %.2f, frame %.2f; geometry %.2f, paint "
                "%.2f, layers %.2f, region %.2f, commit %.2f); busy %.2f ms\n",
                what.c_str(), (split.chrome + split.frame) / n, split.chrome / n, split.frame / n,
                split.geometry / n, split.paint / n, split.layers / n, split.region / n,
                split.commit / n, split.busy / n);
}

template <typename Work>
double milliseconds(Work&& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// The GUI thread's time spent blocked in the event loop waiting for events.
struct Blocked {
    QElapsedTimer clock;
    qint64 since = -1;
    qint64 total = 0;
    void watch() {
        clock.start();
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                         [this] { since = clock.nsecsElapsed(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] {
            if (since >= 0)
                total += clock.nsecsElapsed() - since;
            since = -1;
        });
    }
};
Blocked blocked;

// Runs the event loop until `done`, or 200 ms.
template <typename Done>
void waitUntil(Done&& done) {
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(200);
    while (!done() && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Everything a step asked for, painted now: the posted update requests paint the windows; on
// X11 the server has taken the pixels, and a native display has shown its next frame. Returns
// the GUI thread's busy milliseconds meanwhile: not blocked for events, and not in the round
// trip this waits for.
double paintPending(const ui::Editor* editor = nullptr) {
    const quint64 before = editor ? frameVersion(editor) : 0;
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 blockedBefore = blocked.total;
    QCoreApplication::processEvents();
    const auto busy = [&](qint64 waiting) {
        return double(elapsed.nsecsElapsed() - waiting - (blocked.total - blockedBefore)) / 1e6;
    };
    if (!onX11())
        return busy(0);
    QElapsedTimer trip;
    trip.start();
    platform::x11::roundTrip(platform::x11::connection());
    const qint64 tripNs = trip.nsecsElapsed();
    if (!editor || !paintingPath(editor).startsWith(QLatin1String("cached")))
        return busy(tripNs);
    waitUntil([&] { return frameVersion(editor) != before; });
    return busy(tripNs);
}

// Until a freshly shown pin has settled on its painting path and shown its first frame.
void settle(const ui::Editor* editor = nullptr) {
    for (int round = 0; round < 10; ++round)
        paintPending(editor);
}

// Qt paints a resized window once the server's echo of the new size arrives, after the
// step's own events: on Qt's path a zoom step ends at that paint.
class RepaintWait : public QObject {
public:
    explicit RepaintWait(ui::Editor* editor) : editor(editor) {
        if (paintingPath(editor) == QLatin1String("qt"))
            editor->installEventFilter(this);
    }
    int mark() const { return paints; }
    void waitFrom(int before) {
        if (paintingPath(editor) != QLatin1String("qt"))
            return;
        waitUntil([&] { return paints != before; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == editor && event->type() == QEvent::Paint)
            ++paints;
        return false;
    }

private:
    ui::Editor* editor;
    int paints = 0;
};

double zoomStepMilliseconds(ui::Editor* editor, int repetitions, GuiSplit& split) {
    RepaintWait repaint(editor);
    int turn = 0;
    const double figure = bench::bestMilliseconds(repetitions, [&] {
        const GuiCounters before(editor);
        // In and out in turn: the pin stays near its size while each step changes it.
        const QPoint angle(0, (turn++ % 2 == 0) ? -120 : 120);
        const QPointF local(editor->width() * 0.5, editor->height() * 0.5);
        QWheelEvent step(local, editor->mapToGlobal(local), QPoint(), angle, Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
        const int painted = repaint.mark();
        const double handled = milliseconds([&] { QApplication::sendEvent(editor, &step); });
        double busy = handled + paintPending(editor);
        const qint64 blockedBefore = blocked.total;
        const double waited = milliseconds([&] { repaint.waitFrom(painted); });
        busy += waited - double(blocked.total - blockedBefore) / 1e6;
        addSplit(split, before, editor, busy);
    });
    QWheelEvent end(QPointF(10, 10), editor->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(),
                    Qt::NoButton, Qt::NoModifier, Qt::ScrollEnd, false);
    QApplication::sendEvent(editor, &end);
    return figure;
}

void sendWheel(ui::Editor* editor, int angle, Qt::ScrollPhase phase) {
    const QPointF local(editor->width() * 0.5, editor->height() * 0.5);
    QWheelEvent step(local, editor->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton,
                     Qt::NoModifier, phase, false);
    QApplication::sendEvent(editor, &step);
}

// The mean step of a burst of notches one way, out from the pin's size and back in, where
// every step needs a larger (or smaller) window than the last.
double zoomRunMilliseconds(ui::Editor* editor, int notches) {
    RepaintWait repaint(editor);
    double total = 0.0;
    for (const int angle : {-120, 120}) {
        for (int notch = 0; notch < notches; ++notch) {
            QElapsedTimer timer;
            timer.start();
            const int painted = repaint.mark();
            sendWheel(editor, angle, Qt::NoScrollPhase);
            paintPending(editor);
            repaint.waitFrom(painted);
            total += double(timer.nsecsElapsed()) / 1e6;
        }
        sendWheel(editor, 0, Qt::ScrollEnd);
        paintPending(editor);
    }
    return total / (2 * notches);
}

double moveStepMilliseconds(ui::Editor* editor, int repetitions, GuiSplit& split) {
    int turn = 0;
    return bench::bestMilliseconds(repetitions, [&] {
        const GuiCounters before(editor);
        const int sign = turn++ % 2 == 0 ? 1 : -1;
        const double handled =
            milliseconds([&] { editor->move(editor->pos() + QPoint(3 * sign, 2 * sign)); });
        const double busy = handled + paintPending(editor);
        addSplit(split, before, editor, busy);
    });
}

// What a user's drag costs: the button held on the pin, the pointer stepping with it.
double dragStepMilliseconds(ui::Editor* editor, int repetitions, GuiSplit& split) {
    const QPointF local(editor->width() * 0.5, editor->height() * 0.5);
    const QPointF pressed = editor->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, pressed, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(editor, &press);
    paintPending(editor);
    int turn = 0;
    QPointF global = pressed;
    const double figure = bench::bestMilliseconds(repetitions, [&] {
        const GuiCounters before(editor);
        const int sign = turn++ % 2 == 0 ? 1 : -1;
        global = pressed + QPointF(3 * sign, 2 * sign);
        QMouseEvent step(QEvent::MouseMove, editor->mapFromGlobal(global), global, Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        const double handled = milliseconds([&] { QApplication::sendEvent(editor, &step); });
        const double busy = handled + paintPending(editor);
        addSplit(split, before, editor, busy);
    });
    QMouseEvent release(QEvent::MouseButtonRelease, editor->mapFromGlobal(global), global,
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(editor, &release);
    paintPending(editor);
    return figure;
}

// The floor the server sets: a bare top-level of the pin's size and kind, painted once by Qt
// with the pin's image, moved or resized by the same steps to the server's answer. A server
// composing in software waits for each step behind its composition of the screen, whatever
// a program does; the pin's figures are read beside this one.
class BareWindow : public QWidget {
public:
    explicit BareWindow(QScreen* screen, bool translucent = false)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          image(pinImage()) {
        setAttribute(Qt::WA_TranslucentBackground, translucent);
        image.setDevicePixelRatio(screen->devicePixelRatio());
        setGeometry(QRect(screen->geometry().topLeft() + QPoint(40, 40),
                          (QSizeF(kPixels) / screen->devicePixelRatio()).toSize()));
    }

    int paints = 0;

    // Until the window has painted at its new size, or 200 ms.
    void waitForPaint(int before) {
        waitUntil([&] { return paints != before; });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter painter(this);
        painter.drawImage(rect(), image);
    }

private:
    QImage image;
};

struct BareSteps {
    double move = 0.0;
    double resize = 0.0;
};

// With a compositing manager a step is on screen only once the manager has drawn it: the pin's
// steps end there (its display waits for that drawing), so its floor is measured to there too.
// `refresh` is read once, outside the timed steps.
void waitComposed(const QWidget& window, std::chrono::microseconds refresh) {
    xcb_connection_t* connection = platform::x11::connection();
    const auto id = xcb_window_t(window.winId());
    const xcb_window_t top = platform::x11::topLevelOf(connection, platform::x11::rootWindow(), id);
    const std::atomic<bool> never{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    platform::x11::waitComposited({top ? top : id}, refresh, deadline, never);
}

BareSteps bareSteps(QScreen* screen, int repetitions, bool translucent = false,
                    bool composed = false) {
    BareWindow window(screen, translucent);
    const std::chrono::microseconds refresh =
        composed ? platform::x11::refreshPeriod(platform::x11::connection(),
                                                platform::x11::rootWindow())
                 : std::chrono::microseconds(0);
    window.show();
    window.waitForPaint(0);
    settle();
    const QSize size = window.size();
    BareSteps steps;
    int turn = 0;
    steps.move = bench::bestMilliseconds(repetitions, [&] {
        const int sign = turn++ % 2 == 0 ? 1 : -1;
        window.move(window.pos() + QPoint(3 * sign, 2 * sign));
        paintPending();
        if (composed)
            waitComposed(window, refresh);
    });
    turn = 0;
    steps.resize = bench::bestMilliseconds(repetitions, [&] {
        // A notch's worth, out and back.
        const int before = window.paints;
        window.resize(turn++ % 2 == 0 ? size * 0.9 : size);
        window.waitForPaint(before);
        paintPending();
        if (composed)
            waitComposed(window, refresh);
    });
    return steps;
}

long long residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong() * 1024;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    QTemporaryDir directory;
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" &&
        !testing::useOffscreenScreens(directory, {{QRect(0, 0, 4000, 2400), 1.0},
                                                  {QRect(4000, 0, 2000, 1200), 2.0}}))
        return 1;
    QApplication application(argc, argv);
    blocked.watch();
    // Private settings, and the display's own phase counters.
    QStandardPaths::setTestModeEnabled(true);
    const int repetitions = smoke ? 2 : 30;
    QList<QScreen*> screens = QGuiApplication::screens();
    if (onX11())
        screens = {QGuiApplication::primaryScreen()};
    std::printf("Pin of %dx%d pixels on %s; a 60 Hz frame is 16.7 ms\n", kPixels.width(),
                kPixels.height(), qPrintable(QGuiApplication::platformName()));
    for (QScreen* screen : screens) {
        const double ratio = screen->devicePixelRatio();
        const double blit = blitMilliseconds(ratio, repetitions);
        const BareSteps bare = bareSteps(screen, repetitions);
        const std::string bareScale = " at scale " + std::to_string(int(ratio));
        bench::printRatio("bare window of the pin's size, move step" + bareScale, bare.move, blit);
        bench::printRatio("bare window of the pin's size, resize step" + bareScale, bare.resize,
                          blit);
        // The same steps until the compositing manager has drawn them, for an opaque window
        // and for a translucent one as the pin's windows are.
        const bool composing = onX11() && platform::compositingActive();
        BareSteps drawn;
        if (composing) {
            const BareSteps opaque = bareSteps(screen, repetitions, false, true);
            drawn = bareSteps(screen, repetitions, true, true);
            bench::printRatio("  the same two steps until composed: move", opaque.move, blit);
            bench::printRatio("  resize", opaque.resize, blit);
            bench::printRatio("  translucent, until composed: move", drawn.move, blit);
            bench::printRatio("  resize", drawn.resize, blit);
        }
        std::unique_ptr<ui::Editor> editor(shownPin(screen));
        settle(editor.get());
        const std::string scale = " at scale " + std::to_string(int(ratio)) + ", " +
                                  paintingPath(editor.get()).toStdString();
        // Why a native display was given up, when it was: the figures are Qt's then.
        const QString error = editor->property("sorvaniPinDisplayError").toString();
        if (!error.isEmpty())
            std::printf("  the native display failed: %s\n", qPrintable(error));
        GuiSplit zoomSplit;
        const double zoom = zoomStepMilliseconds(editor.get(), repetitions, zoomSplit);
        bench::printRatio("wheel zoom step" + scale, zoom, blit);
        bench::printRatio("  the same beside the bare window's resize", zoom, bare.resize);
        if (composing)
            bench::printRatio("  the same beside the translucent one's, composed", zoom,
                              drawn.resize);
        printSplit("wheel zoom step", zoomSplit);
        bench::printRatio("wheel zoom run of 8 notches, mean step" + scale,
                          zoomRunMilliseconds(editor.get(), smoke ? 2 : 8), blit);
        GuiSplit moveSplit;
        const double move = moveStepMilliseconds(editor.get(), repetitions, moveSplit);
        bench::printRatio("move step" + scale, move, blit);
        bench::printRatio("  the same beside the bare window's", move, bare.move);
        if (composing)
            bench::printRatio("  the same beside the translucent one's, composed", move,
                              drawn.move);
        printSplit("move step", moveSplit);
        GuiSplit dragSplit;
        bench::printRatio("drag step" + scale,
                          dragStepMilliseconds(editor.get(), repetitions, dragSplit), blit);
        printSplit("drag step", dragSplit);
    }

    const int pins = smoke ? 2 : 10;
    const long long before = residentBytes();
    std::vector<std::unique_ptr<ui::Editor>> shown;
    for (int pin = 0; pin < pins; ++pin) {
        shown.emplace_back(shownPin(QGuiApplication::primaryScreen()));
        settle(shown.back().get());
    }
    const long long imageBytes = static_cast<long long>(kPixels.width()) * kPixels.height() * 4;
    const long long grown = residentBytes() - before;
    std::printf("%-56s %12.1f MiB  baseline %10.1f MiB  ratio %6.2f\n",
                (std::to_string(pins) + " pins: resident memory grown").c_str(),
                grown / 1048576.0, pins * imageBytes / 1048576.0,
                double(grown) / double(pins * imageBytes));
    std::printf("%-56s %12.1f MiB\n", "resident memory before the pins", before / 1048576.0);
    return 0;
}
