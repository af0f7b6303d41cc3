// Dragging the light toolbar over a 4K backdrop: every step moves the panel, so the frosted
// background is composed again from the screen snapshot and blurred anew. Each step (move,
// re-compose, repaint) is printed beside one plain blit of the same panel area from the same
// run. The goal is a step within one frame at 60 Hz (16.7 ms).
//
// Two 4K screens run side by side on the offscreen platform: 3840x2160 at ratio 1 and
// 1920x1080 logical at ratio 2. Full figures from a Release build:
//
//   build-release/bench/bench_toolbar_backdrop

#include "bench_support.h"

#include "ui/toolbar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace sorvani;

namespace {

// Busy screen content: blur and blit both see real work, not a flat fill.
QImage screenContent(const QRect& geometry, double ratio) {
    const QSize pixels(int(std::ceil(geometry.width() * ratio)),
                       int(std::ceil(geometry.height() * ratio)));
    QImage image(pixels, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, pixels.width(), pixels.height());
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(230, 200, 80));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QColor(20, 20, 20));
    for (int y = 0; y < pixels.height(); y += 24)
        painter.drawLine(0, y, pixels.width(), y + 300);
    painter.end();
    image.setDevicePixelRatio(ratio);
    return image;
}

// Counts the paint events of the object it filters.
class PaintCounter : public QObject {
    Q_OBJECT
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

struct DragFigures {
    double meanStep = 0.0;
    double slowestStep = 0.0;
    double blit = 0.0;
    double firstPaint = 0.0; // includes building the panel's shadows once
};

DragFigures dragAcross(ui::Toolbar& toolbar, QScreen* screen, int steps) {
    const QRect area = screen->geometry();
    const QRect selection(area.left() + 200, area.top() + 200, 900, 500);
    toolbar.hide();
    toolbar.setContext(quint64(area.left()) + 1);
    toolbar.setBackdropProvider([](const QRect& rect) {
        const QScreen* under = QGuiApplication::screenAt(rect.center());
        return screenContent(rect, under ? under->devicePixelRatio() : 1.0);
    });
    toolbar.prepareBackdrop(4'000'000'000LL);
    DragFigures figures;
    toolbar.positionNear(selection, area);
    QElapsedTimer timer;
    timer.start();
    toolbar.show();
    toolbar.refreshBackdrop(true);
    toolbar.repaint();
    QCoreApplication::processEvents();
    figures.firstPaint = timer.nsecsElapsed() / 1e6;

    double total = 0.0;
    PaintCounter paints;
    toolbar.installEventFilter(&paints);
    for (int step = 0; step < steps; ++step) {
        const int paintsBefore = paints.count;
        timer.start();
        // The move composes the source for the new place; the event loop then paints, blurring
        // anew, as it does for each pointer move of a real drag.
        toolbar.move(toolbar.pos() + QPoint(7, 3));
        QCoreApplication::processEvents();
        const double elapsed = timer.nsecsElapsed() / 1e6;
        total += elapsed;
        figures.slowestStep = std::max(figures.slowestStep, elapsed);
        if (paints.count == paintsBefore) {
            std::fprintf(stderr, "a drag step did not paint\n");
            std::exit(1);
        }
    }
    toolbar.removeEventFilter(&paints);
    figures.meanStep = total / std::max(1, steps);

    // Baseline: one blit of the panel's area from the same screen content.
    const double ratio = screen->devicePixelRatio();
    const QImage content = screenContent(area, ratio);
    const QSize panel(toolbar.width() - 160, toolbar.height() - 160);
    QImage target(
        QSize(int(std::ceil(panel.width() * ratio)), int(std::ceil(panel.height() * ratio))),
        QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(ratio);
    figures.blit = bench::bestMilliseconds(steps, [&] {
        QPainter painter(&target);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(panel)), content,
                          QRectF(QPointF(400 * ratio, 400 * ratio), QSizeF(panel) * ratio));
    });
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    QTemporaryDir directory;
    const QString configPath = directory.filePath(QStringLiteral("screens.json"));
    QFile config(configPath);
    if (!directory.isValid() || !config.open(QIODevice::WriteOnly))
        return 1;
    // The smoke run only shows that the drag works, on smaller screens (the panel shadows of a
    // ratio-2 screen take seconds to build in a sanitized build).
    config.write(smoke ? R"({"synchronousWindowSystemEvents": true, "screens": [
        {"name": "HD at 100%", "x": 0, "y": 0, "width": 1920, "height": 1080, "dpr": 1},
        {"name": "HD at 150%", "x": 1920, "y": 0, "width": 1280, "height": 720, "dpr": 1.5}]})"
                       : R"({"synchronousWindowSystemEvents": true, "screens": [
        {"name": "4K at 100%", "x": 0, "y": 0, "width": 3840, "height": 2160, "dpr": 1},
        {"name": "4K at 200%", "x": 3840, "y": 0, "width": 1920, "height": 1080, "dpr": 2}]})");
    config.close();
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + configPath.toUtf8());
    QApplication application(argc, argv);

    ui::Toolbar toolbar;
    toolbar.setAppearance(QStringLiteral("light"));
    toolbar.setState(Tool::Pen, defaultStyle(Tool::Pen), true, true, false, 1, false, false);
    const int steps = smoke ? 3 : 100;
    for (QScreen* screen : QGuiApplication::screens()) {
        const DragFigures figures = dragAcross(toolbar, screen, steps);
        const std::string name = screen->name().toStdString();
        bench::printRatio("drag step, mean, " + name, figures.meanStep, figures.blit);
        bench::printRatio("drag step, slowest, " + name, figures.slowestStep, figures.blit);
        bench::printFigure("first paint (shadows built once), " + name, figures.firstPaint);
    }
    std::printf("goal: every step within 16.7 ms\n");
    return 0;
}

#include "bench_toolbar_backdrop.moc"
