// Twenty 1920 × 1080 PNGs handed over as a command line's files, to every pin of the batch
// mapped and exposed, beside decoding the same files with QImageReader alone; and the longest
// stall of the GUI event loop while the batch runs, beside the same stall of bare windows of
// the pins' size shown one per turn (what the server and the window manager alone cost). Ten
// pins is the most that may exist, so the batch pins ten and leaves ten unprocessed: the
// figures are given for the ten pinned.

#include "bench_support.h"

#include "application/controller.h"
#include "application/main_instance.h"
#include "ui/editor.h"

#include <QApplication>
#include <QDir>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace sorvani::application {

struct ControllerProbe {
    Controller& c;
    bool batchRunning() const { return c.importRequest_ != 0 || c.outputRunning_; }
    std::vector<QPointer<ui::Editor>>& editors() { return c.editors_; }
    int pinned() const { return c.importPinned_; }
    QObject* watcher() { return &c.importWatcher_; }
};

} // namespace sorvani::application

using namespace sorvani;
using namespace sorvani::application;
using Clock = std::chrono::steady_clock;

namespace {

// A desktop-like picture, different for every seed so no two files share pixels.
QImage desktopLike(QSize size, int seed) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient wallpaper(0, 0, size.width(), size.height());
    wallpaper.setColorAt(0, QColor(40 + seed * 7 % 200, 70, 120));
    wallpaper.setColorAt(1, QColor(150, 90 + seed * 11 % 150, 60));
    painter.fillRect(image.rect(), wallpaper);
    for (int window = 0; window < 6; ++window) {
        const QRect frame(window * size.width() / 8 + seed, window * size.height() / 9,
                          size.width() / 3, size.height() / 2);
        painter.fillRect(frame, QColor(240, 240, 236));
        painter.setPen(QColor(40, 40, 40));
        for (int line = 0; line < 20; ++line)
            painter.drawText(frame.adjusted(12, 30 + line * 18, -12, 0),
                             QStringLiteral("Quarterly figures %1 · row %2").arg(seed).arg(line));
    }
    return image;
}

double decodeAll(const QStringList& paths) {
    return bench::bestMilliseconds(3, [&] {
        for (const QString& path : paths) {
            QImageReader reader(path);
            const QImage image = reader.read();
            if (image.isNull())
                std::fprintf(stderr, "decode failed: %s\n", qPrintable(path));
        }
    });
}

// Times every event the GUI thread delivers while `watching`, by who took it: the import
// queue's own steps (the controller and its read watcher) or the windows (paints, exposes,
// layouts of pins and messages).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool watching = false;
    QObject* queue = nullptr;
    QObject* watcher = nullptr;
    double longestQueueEvent = 0.0;
    double longestWindowEvent = 0.0;
    // The events delivered since the loop's last pulse, outermost only: what a stall is made of.
    struct Step {
        QEvent::Type type;
        QByteArray receiver;
        double milliseconds;
    };
    std::vector<Step> turn;
    // The longest outermost event of each receiver class and event type over every batch.
    std::map<std::pair<QByteArray, int>, double> longestByKind;
    int depth = 0;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!watching)
            return QApplication::notify(receiver, event);
        const bool queueStep = receiver == queue || receiver == watcher;
        // Taken first: a deferred delete ends the receiver inside notify.
        const QEvent::Type type = event->type();
        const QByteArray name = receiver->metaObject()->className();
        const Clock::time_point start = Clock::now();
        ++depth;
        const bool result = QApplication::notify(receiver, event);
        --depth;
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double& longest = queueStep ? longestQueueEvent : longestWindowEvent;
        longest = std::max(longest, elapsed);
        if (depth == 0) {
            double& kind = longestByKind[{name, int(type)}];
            kind = std::max(kind, elapsed);
            if (elapsed >= 0.5)
                turn.push_back({type, name, elapsed});
        }
        return result;
    }
};

struct BatchFigures {
    double milliseconds = 0.0;
    double longestStall = 0.0;
    int pinned = 0;
    std::vector<TimedApplication::Step> stallSteps;
};

BatchFigures importBatch(TimedApplication& application, Controller& controller,
                         const QStringList& paths, const QString& folder, QSize* pinSize) {
    ControllerProbe probe{controller};
    CommandTarget target;
    target.importFiles = [&controller](const QStringList& files) { controller.importFiles(files); };
    // The loop's pulse: any gap between two ticks is time the GUI thread was not free.
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(1);
    Clock::time_point lastTick = Clock::now();
    double longest = 0.0;
    std::vector<TimedApplication::Step> longestSteps;
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - lastTick).count();
        if (gap > longest) {
            longest = gap;
            longestSteps = application.turn;
        }
        application.turn.clear();
        lastTick = now;
    });
    const auto shown = [&] {
        if (probe.batchRunning())
            return false;
        for (const QPointer<ui::Editor>& editor : probe.editors()) {
            if (editor && (!editor->windowHandle() || !editor->windowHandle()->isExposed()))
                return false;
        }
        return true;
    };
    pulse.start();
    application.turn.clear();
    lastTick = Clock::now();
    const Clock::time_point start = Clock::now();
    dispatchCommand(commandMessage(paths, folder, false), false, target);
    while (!shown())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const Clock::time_point end = Clock::now();
    pulse.stop();
    BatchFigures figures;
    figures.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
    figures.longestStall = longest;
    figures.pinned = probe.pinned();
    figures.stallSteps = longestSteps;
    for (QPointer<ui::Editor>& editor : probe.editors()) {
        if (editor)
            *pinSize = editor->size();
        delete editor.data();
    }
    probe.editors().clear();
    return figures;
}

// The floor the server and the window manager set: as many bare windows of the pins' size as
// were pinned, each painting its image already decoded and scaled, one shown per turn as the
// queue shows its pins, and the longest stall of the loop until all are exposed.
class BareWindow : public QWidget {
public:
    explicit BareWindow(QImage image)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          image(std::move(image)) {
        resize(this->image.size());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(0, 0, image);
    }

private:
    QImage image;
};

double bareWindowsStall(const QStringList& paths, QSize size) {
    std::vector<QImage> images;
    for (const QString& path : paths)
        images.push_back(QImageReader(path).read().scaled(size, Qt::IgnoreAspectRatio,
                                                          Qt::SmoothTransformation));
    std::vector<std::unique_ptr<BareWindow>> windows;
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(1);
    Clock::time_point lastTick = Clock::now();
    double longest = 0.0;
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest,
                           std::chrono::duration<double, std::milli>(now - lastTick).count());
        lastTick = now;
    });
    std::function<void()> showNext = [&] {
        auto window = std::make_unique<BareWindow>(std::move(images[windows.size()]));
        window->move(QPoint(40, 40) + QPoint(24, 24) * int(windows.size()));
        window->show();
        windows.push_back(std::move(window));
        if (windows.size() < images.size())
            QTimer::singleShot(0, showNext);
    };
    pulse.start();
    lastTick = Clock::now();
    QTimer::singleShot(0, showNext);
    const auto exposed = [&] {
        if (windows.size() < images.size())
            return false;
        for (const auto& window : windows) {
            if (!window->windowHandle() || !window->windowHandle()->isExposed())
                return false;
        }
        return true;
    };
    while (!exposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    pulse.stop();
    return longest;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    QTemporaryDir folders;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        qputenv(name, QFile::encodeName(folders.filePath(QLatin1String(name))));
    TimedApplication application(argc, argv);

    const int files = smoke ? 3 : 20;
    const QSize size = smoke ? QSize(320, 180) : QSize(1920, 1080);
    QStringList paths;
    for (int index = 0; index < files; ++index) {
        const QString path = folders.filePath(QStringLiteral("desktop-%1.png").arg(index));
        desktopLike(size, index).save(path, "PNG");
        paths.append(path);
    }
    const double decodeEvery = decodeAll(paths);
    const int limit = std::min(files, int(Controller::pinLimit));
    const double decodePinned = decodeAll(paths.mid(0, limit));

    Controller controller(true, nullptr);
    application.queue = &controller;
    application.watcher = ControllerProbe{controller}.watcher();
    application.watching = true;
    BatchFigures best;
    QSize pinSize;
    for (int run = 0; run < (smoke ? 1 : 3); ++run) {
        const BatchFigures figures =
            importBatch(application, controller, paths, folders.path(), &pinSize);
        if (run == 0 || figures.milliseconds < best.milliseconds)
            best.milliseconds = figures.milliseconds;
        if (figures.longestStall > best.longestStall) {
            best.longestStall = figures.longestStall;
            best.stallSteps = figures.stallSteps;
        }
        best.pinned = figures.pinned;
    }
    std::printf("%d PNG files of %dx%d, %d pinned (the pin limit), the rest left unprocessed\n",
                files, size.width(), size.height(), best.pinned);
    bench::printRatio("command line to every pin shown (best of runs)", best.milliseconds,
                      decodePinned);
    bench::printFigure("QImageReader decode of all files alone", decodeEvery);
    bench::printRatio("per pinned file", best.milliseconds / std::max(1, best.pinned),
                      decodePinned / limit);
    bench::printRatio("longest GUI event-loop stall (goal: one frame)", best.longestStall,
                      1000.0 / 60.0);
    application.watching = false;
    double bare = 0.0;
    for (int run = 0; run < (smoke ? 1 : 3) && pinSize.isValid(); ++run)
        bare = std::max(bare, bareWindowsStall(paths.mid(0, best.pinned), pinSize));
    bench::printRatio("  the same showing " + std::to_string(best.pinned) + " bare windows of " +
                          std::to_string(pinSize.width()) + "x" +
                          std::to_string(pinSize.height()),
                      bare, 1000.0 / 60.0);
    bench::printRatio("longest single step of the import queue", application.longestQueueEvent,
                      1000.0 / 60.0);
    bench::printRatio("longest single window event (paint, expose, layout)",
                      application.longestWindowEvent, 1000.0 / 60.0);
    std::printf("events of the longest stall (0.5 ms and over):\n");
    for (const TimedApplication::Step& step : best.stallSteps)
        std::printf("  %-28s event %4d %9.3f ms\n", step.receiver.constData(), int(step.type),
                    step.milliseconds);
    std::vector<std::pair<double, std::pair<QByteArray, int>>> kinds;
    for (const auto& [kind, milliseconds] : application.longestByKind)
        kinds.push_back({milliseconds, kind});
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("longest event of each kind (1 ms and over):\n");
    for (const auto& [milliseconds, kind] : kinds) {
        if (milliseconds >= 1.0)
            std::printf("  %-28s event %4d %9.3f ms\n", kind.first.constData(), kind.second,
                        milliseconds);
    }
    return 0;
}
