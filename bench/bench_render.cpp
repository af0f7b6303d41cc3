// Live painting costs, each beside one plain drawImage of the same source in the same run:
// the ratio says how many times the cost of just moving the pixels a repaint takes.

#include "bench_support.h"

#include "document/renderer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

using namespace sorvani;

namespace {

struct Scene {
    QImage source;
    // Image pixels per document unit.
    double s = 1.0;
    QSizeF size; // document units
};

// Rounds the pixel size up, so a fractional size still has pixels under its last edge. 1920 x 1080
// units at s 2 give 3840 x 2160 pixels.
Scene makeScene(QSizeF size, double s) {
    Scene scene;
    scene.s = s;
    scene.size = size;
    scene.source =
        QImage(static_cast<int>(std::ceil(size.width() * s)),
               static_cast<int>(std::ceil(size.height() * s)), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < scene.source.height(); ++y) {
        // qRgb sets full alpha, and an opaque colour is the same premultiplied or not, so the
        // values can be written straight into this format. Pixel (1, 0) becomes red 3, green 0,
        // blue 7.
        auto* line = reinterpret_cast<QRgb*>(scene.source.scanLine(y));
        for (int x = 0; x < scene.source.width(); ++x)
            line[x] = qRgb((x * 3) & 255, (y * 5) & 255, ((x ^ y) * 7) & 255);
    }
    scene.source.setDevicePixelRatio(s);
    return scene;
}

Annotation mark(Tool tool, Point first, Point last, Color colour, double width = 4.0) {
    Annotation result;
    result.id = 1;
    result.type = tool;
    result.points = {first, last};
    // Assigns the whole style, so the colour and width have to be set after it.
    result.style = defaultStyle(tool);
    result.style.color = colour;
    result.style.width = width;
    result.scale = 1.0;
    result.number = 1;
    return result;
}

Annotation penStroke(Point centre, double radius, int samples) {
    Annotation pen = mark(Tool::Pen, centre, centre, Color{0.1, 0.35, 0.85, 1.0}, 3.0);
    // Drops the two points mark put in; the stroke consists of the samples appended below.
    pen.points.clear();
    pen.points.reserve(static_cast<std::size_t>(samples));
    pen.penFlags.reserve(static_cast<std::size_t>(samples));
    for (int step = 0; step < samples; ++step) {
        // One turn of t takes 400 samples, so a 300-sample stroke covers about three quarters of a
        // turn and a million samples make 2500 turns. The radius swings slowly between 0.2 and 1.0
        // of the given one, and the factor 1.3 keeps x and y out of step, so a long stroke crosses
        // itself many times.
        const double t = step * 2.0 * std::numbers::pi / 400.0;
        const double r = radius * (0.6 + 0.4 * std::sin(step * 0.0007));
        appendPenSample(pen, Point{centre.x + r * std::cos(t), centre.y + r * std::sin(1.3 * t)});
    }
    return pen;
}

Content contentOf(const Scene& scene) {
    Content content;
    // The selection covers the whole scene in document units, not pixels, so it does not change
    // with s.
    content.selection = Rect{0, 0, scene.size.width(), scene.size.height()};
    return content;
}

// 50 strokes of every stroke kind, 10 texts and 10 markers spread over the image.
Content busyContent(const Scene& scene) {
    Content content = contentOf(scene);
    const double w = scene.size.width();
    const double h = scene.size.height();
    const Color red{230 / 255.0, 27 / 255.0, 27 / 255.0, 1.0};
    // Ten columns by five rows. On 1920 x 1080, index 23 is column 3, row 2, and starts at (586,
    // 442). The kind follows index % 5, which makes ten of each.
    for (int index = 0; index < 50; ++index) {
        const double x = (index % 10) * w / 10.0 + 10;
        const double y = (index / 10) * h / 5.0 + 10;
        const Point a{x, y};
        const Point b{x + w / 12.0, y + h / 7.0};
        switch (index % 5) {
        case 0:
            content.annotations.push_back(mark(Tool::Rectangle, a, b, red));
            break;
        case 1:
            content.annotations.push_back(mark(Tool::Ellipse, a, b, red));
            break;
        case 2:
            content.annotations.push_back(mark(Tool::Line, a, b, red));
            break;
        case 3:
            content.annotations.push_back(mark(Tool::Arrow, a, b, red));
            break;
        default:
            content.annotations.push_back(
                penStroke(Point{x + w / 24.0, y + h / 14.0}, h / 16.0, 300));
            break;
        }
    }
    for (int index = 0; index < 10; ++index) {
        // The two corners are placeholders until the text has been measured.
        Annotation text = mark(Tool::Text, {0, 0}, {1, 1}, Color{1, 1, 1, 1});
        text.text = "Annotation text " + std::to_string(index) + "\nsecond line";
        text.style.textSize = 20.0;
        text.style.background = Color{0.1, 0.35, 0.85, 1.0};
        const Point origin{(index % 5) * w / 5.0 + 20, (index / 5) * h / 2.0 + h / 4.0};
        // The size passed here has to match style.textSize above, or the box would not fit the
        // text as drawn.
        const Rect box = rendering::measureText(QString::fromStdString(text.text),
                                                QPointF(origin.x, origin.y), 20.0);
        text.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
        content.annotations.push_back(text);
    }
    for (int index = 0; index < 10; ++index) {
        const Point a{index * w / 10.0 + 30, h - 60};
        Annotation marker = mark(Tool::NumberedMarker, a, {a.x + 24, a.y + 24}, red);
        // Overrides the 1 that mark sets, so the markers count from 1 to 10.
        marker.number = index + 1;
        content.annotations.push_back(marker);
    }
    return content;
}

// The baseline: the one drawImage a repaint needs to show the source at all.
double drawImageMilliseconds(const Scene& scene, QImage& target, int repetitions) {
    // The painter is created and ended inside the timed part, here and in paintMilliseconds, so
    // its cost is in both figures. The scale maps document units to target pixels, one source
    // pixel to one target pixel when the size needed no rounding.
    return bench::bestMilliseconds(repetitions, [&] {
        QPainter painter(&target);
        painter.scale(scene.s, scene.s);
        painter.drawImage(QRectF(0, 0, scene.size.width(), scene.size.height()), scene.source);
    });
}

// Without a cache each run paints from scratch. A failed paint is reported on stderr and its time
// still counts, so a figure means little if that message appears.
double paintMilliseconds(const Scene& scene, const Content& content, QImage& target,
                         int repetitions, rendering::PreviewCache* cache = nullptr) {
    return bench::bestMilliseconds(repetitions, [&] {
        QPainter painter(&target);
        painter.scale(scene.s, scene.s);
        QString error;
        if (!rendering::paintAnnotations(painter, scene.source, content, scene.s, &error, cache))
            std::fprintf(stderr, "paint failed: %s\n", qPrintable(error));
    });
}

std::string pixels(const Scene& scene) {
    return std::to_string(scene.source.width()) + "x" + std::to_string(scene.source.height());
}

QImage targetFor(const Scene& scene) {
    QImage target(scene.source.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; filling it also touches its memory before any timing
    // starts.
    target.fill(Qt::white);
    return target;
}

// Times the baseline first, then the annotations on the same target. With a cache, one extra paint
// goes ahead and its time is thrown away, so the figure shows repeat paints only.
void compare(const std::string& name, const Scene& scene, const Content& content, int repetitions,
             rendering::PreviewCache* cache = nullptr) {
    QImage target = targetFor(scene);
    const double baseline = drawImageMilliseconds(scene, target, repetitions);
    if (cache)
        paintMilliseconds(scene, content, target, 1, cache); // fill the cache
    const double figure = paintMilliseconds(scene, content, target, repetitions, cache);
    bench::printRatio(name, figure, baseline);
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before the application object, which picks its platform plugin when constructed.
    // A platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const bool smoke = bench::smokeRun(argc, argv);
    const int repetitions = smoke ? 1 : 5;
    const QSizeF full = smoke ? QSizeF(320, 180) : QSizeF(1920, 1080);
    const int penSamples = smoke ? 10000 : 1000000;

    {
        const Scene scene = makeScene(full, 1.0);
        compare("50 strokes + 10 texts + 10 markers, " + pixels(scene) + ", s 1", scene,
                busyContent(scene), repetitions);
    }
    {
        // The same document size with four times the pixels. busyContent lays out in document
        // units, so the marks keep their places and only the pixel work grows.
        const Scene scene = makeScene(full, 2.0);
        compare("50 strokes + 10 texts + 10 markers, " + pixels(scene) + ", s 2", scene,
                busyContent(scene), repetitions);
    }
    const Scene scene = makeScene(full, 1.0);
    const double w = full.width();
    const double h = full.height();
    {
        Content content = contentOf(scene);
        content.annotations.push_back(penStroke(Point{w / 2, h / 2}, h / 3, penSamples));
        // A million-sample stroke takes seconds; two runs are enough to show it.
        compare("pen of " + std::to_string(penSamples) + " samples", scene, content,
                std::min(repetitions, 2));
    }
    {
        Content content = contentOf(scene);
        content.annotations.push_back(
            mark(Tool::Highlighter, {0, 0}, {w, h}, Color{1, 230 / 255.0, 0, 1}));
        compare("one whole-image highlighter, " + pixels(scene), scene, content, repetitions);
        for (int index = 0; index < 4; ++index) {
            // Copied out before the push_back, which may reallocate the vector and leave a
            // reference to back() dangling.
            Annotation next = content.annotations.back();
            // Set from index rather than from the previous copy, giving 0.9, 0.7, 0.5 and 0.3.
            next.style.opacity = 0.9 - 0.2 * index; // a group of its own each
            content.annotations.push_back(next);
        }
        compare("five whole-image highlighters (five groups)", scene, content, repetitions);
    }
    {
        const Annotation mosaic =
            mark(Tool::Mosaic, {w / 4, h / 4}, {w * 3 / 4, h * 3 / 4}, Color{1, 0, 0, 1});
        const Annotation rectangle =
            mark(Tool::Rectangle, {w / 8, h / 8}, {w * 5 / 8, h * 5 / 8}, Color{1, 0, 0, 1});
        // The two marks overlap, on 1920 x 1080 from (480, 270) to (1200, 675), so their order
        // matters: listed first, the mosaic has only the source beneath it; listed second, it also
        // has the rectangle's lines.
        Content leading = contentOf(scene);
        leading.annotations = {mosaic, rectangle};
        compare("leading mosaic (half the image)", scene, leading, repetitions);
        Content after = contentOf(scene);
        after.annotations = {rectangle, mosaic};
        compare("mosaic after a rectangle", scene, after, repetitions);
        // Starts empty and is filled by the untimed paint in compare. It has to live on until its
        // size is printed below.
        rendering::PreviewCache cache;
        compare("mosaic after a rectangle, cached", scene, after, repetitions, &cache);
        std::printf("%-56s %12llu bytes (cache holds %llu)\n", "  working image bytes, uncached",
                    static_cast<unsigned long long>(
                        rendering::previewImageBytes(after, scene.source, scene.s)),
                    static_cast<unsigned long long>(cache.bytes()));
    }
    return 0;
}
