// Writes one PNG that shows every kind of mark painted by the live renderer, so that anyone
// can look at the result.
//
//   sorvani-render-demo [output.png] [--scale S]
//
// S is the pixel scale (source pixels per document unit), 1 by default.

#include "document/renderer.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <numbers>

using namespace sorvani;

namespace {

// The backdrop, the selection and the coordinates of the marks all use this 640 by 400 space of
// document units; only the pixel scale turns it into an image size.
constexpr double kWidth = 640.0;
constexpr double kHeight = 400.0;

// Gives each mark its own id from a counter that lives as long as the program. The tool's default
// style is taken first, so that only colour and width differ from it, and callers then overwrite
// what their mark needs, such as opacity, text or number. The two points are the ends of a line or
// opposite corners of a box.
Annotation mark(Tool tool, Point first, Point last, Color colour, double width = 4.0) {
    static std::uint64_t nextId = 1;
    Annotation result;
    result.id = nextId++;
    result.type = tool;
    result.points = {first, last};
    result.style = defaultStyle(tool);
    result.style.color = colour;
    result.style.width = width;
    result.scale = 1.0;
    result.number = 1;
    return result;
}

// A backdrop with colour, fine detail and a caption, so that highlighter and mosaic show.
QImage backdrop(double s) {
    // Rounding up keeps a partly covered last column or row: at a scale of 0.33 the width is
    // 211.2, so the image gets 212 pixels.
    QImage image(static_cast<int>(std::ceil(kWidth * s)), static_cast<int>(std::ceil(kHeight * s)),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, this lets everything below be drawn in document units. At
    // scale 2 the image has 1280 by 800 pixels, yet the painter still sees 640 by 400.
    image.setDevicePixelRatio(s);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, kWidth, kHeight);
    gradient.setColorAt(0.0, QColor(0xf4, 0xf6, 0xfb));
    gradient.setColorAt(1.0, QColor(0xdc, 0xe6, 0xf2));
    painter.fillRect(QRectF(0, 0, kWidth, kHeight), gradient);
    painter.setPen(QColor(0x20, 0x27, 0x21));
    QFont font;
    font.setPixelSize(15);
    painter.setFont(font);
    for (int row = 0; row < 8; ++row) {
        painter.drawText(
            QPointF(24, 250 + row * 18),
            QStringLiteral("Quarterly figures, row %1: 4,217  3,980  5,102").arg(row + 1));
    }
    // Twelve hues 30 degrees apart go once round the colour circle. The 8-unit stripes start 16
    // units apart, from 420 to 596, and so lie under the mosaic, where their edges show the effect
    // of its cells.
    for (int stripe = 0; stripe < 12; ++stripe)
        painter.fillRect(QRectF(420 + stripe * 16, 250, 8, 130),
                         QColor::fromHsv(stripe * 30, 160, 230));
    return image;
}

Content demoContent() {
    const Color red{230 / 255.0, 27 / 255.0, 27 / 255.0, 1.0};
    const Color blue{0.10, 0.35, 0.85, 1.0};
    const Color green{0.10, 0.60, 0.30, 1.0};
    const Color ink{0x20 / 255.0, 0x27 / 255.0, 0x21 / 255.0, 1.0};
    Content content;
    content.selection = Rect{0, 0, kWidth, kHeight};
    auto& marks = content.annotations;

    marks.push_back(mark(Tool::Rectangle, {20, 20}, {150, 100}, red));
    marks.push_back(mark(Tool::Ellipse, {170, 20}, {300, 100}, blue));
    marks.push_back(mark(Tool::Line, {320, 30}, {450, 90}, green, 5.0));
    marks.push_back(mark(Tool::Arrow, {470, 95}, {610, 25}, red, 4.0));

    // A freehand loop, sampled the way the editor samples the pointer.
    Annotation pen = mark(Tool::Pen, {0, 0}, {0, 0}, blue, 3.0);
    // The two points given to mark() are only placeholders; left in, they would start the stroke
    // at the origin.
    pen.points.clear();
    // Both ends of the range are included, so 121 samples close the loop: steps 0 and 120 both
    // fall on (95, 170), while step 30 gives (155, 170).
    for (int step = 0; step <= 120; ++step) {
        const double t = step / 120.0 * 2.0 * std::numbers::pi;
        const Point sample{95 + 70 * std::sin(t) + 10 * std::sin(3 * t),
                           170 + 40 * std::sin(2 * t)};
        if (!appendPenSample(pen, sample))
            pen.points.push_back(sample);
    }
    // A sharp zig-zag, sampled densely as a pointer would be, keeps rounded corners.
    const Point corners[] = {{200, 140}, {230, 200}, {260, 140}, {290, 200}};
    // Each leg stops at t = 0.95, because its end is the first sample of the next leg and would
    // otherwise be added twice. Halfway along the first leg, step 10 gives (215, 170).
    for (std::size_t leg = 0; leg + 1 < std::size(corners); ++leg) {
        for (int step = 0; step < 20; ++step) {
            const double t = step / 20.0;
            appendPenSample(pen, Point{std::lerp(corners[leg].x, corners[leg + 1].x, t),
                                       std::lerp(corners[leg].y, corners[leg + 1].y, t)});
        }
    }
    // No leg follows the last corner, so it has to be added by itself.
    appendPenSample(pen, corners[3]);
    marks.push_back(pen);

    Annotation text = mark(Tool::Text, {320, 130}, {321, 131}, Color{1, 1, 1, 1});
    text.text = "Text with background\nsecond line";
    text.style.textSize = 20.0;
    text.style.background = Color{0.10, 0.35, 0.85, 1.0};
    // The box depends on the text and its size, so both are set before measuring. The result
    // replaces the one-unit placeholder box as two opposite corners.
    const Rect box = rendering::measureText(QString::fromStdString(text.text), QPointF(320, 130),
                                            text.style.textSize);
    text.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    marks.push_back(text);

    Annotation plain = mark(Tool::Text, {330, 200}, {331, 201}, ink);
    plain.text = "Plain text 中文";
    plain.style.textSize = 18.0;
    marks.push_back(plain);

    // Two highlighters of one colour overlap without darkening; the grey one is laid over.
    Annotation yellow = mark(Tool::Highlighter, {20, 244}, {380, 262}, Color{1, 230 / 255.0, 0, 1});
    yellow.style.opacity = 1.0;
    marks.push_back(yellow);
    Annotation yellow2 =
        mark(Tool::Highlighter, {200, 244}, {400, 280}, Color{1, 230 / 255.0, 0, 1});
    yellow2.style.opacity = 1.0;
    marks.push_back(yellow2);
    Annotation grey = mark(Tool::Highlighter, {20, 316}, {300, 334}, Color{0.5, 0.5, 0.5, 1});
    grey.style.opacity = 0.4;
    marks.push_back(grey);

    // The mosaic comes after a stroke that crosses it, so it pixelates that stroke too.
    marks.push_back(mark(Tool::Line, {430, 270}, {600, 370}, red, 6.0));
    // The line before it runs from (430, 270) to (600, 370). It enters this box at its left edge
    // near y = 276 and leaves through the bottom near x = 583, so both of its ends stay sharp
    // beside the pixelated middle.
    Annotation mosaic = mark(Tool::Mosaic, {440, 260}, {600, 360}, red);
    mosaic.style.mosaicCell = 12.0;
    marks.push_back(mosaic);

    // One, two and three digits show how the number fits a marker of the same 30-unit box.
    // Starting 40 units apart, the boxes leave gaps of 10.
    const struct {
        double x;
        int number;
        Color colour;
    } markers[] = {{500, 1, red}, {540, 10, Color{1, 0.85, 0.1, 1}}, {580, 100, blue}};
    for (const auto& marker : markers) {
        Annotation numbered =
            mark(Tool::NumberedMarker, {marker.x, 200}, {marker.x + 30, 230}, marker.colour);
        numbered.number = marker.number;
        marks.push_back(numbered);
    }
    return content;
}

} // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen when the application object is constructed, so the default
    // must be in place before that. It lets the program run without a display, and a value set by
    // the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QString output = QStringLiteral("render-demo.png");
    double s = 1.0;
    const QStringList arguments = application.arguments();
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        if (arguments[index] == QLatin1String("--scale") && index + 1 < arguments.size())
            s = arguments[++index].toDouble();
        else
            output = arguments[index];
    }
    if (!std::isfinite(s) || s <= 0.0) {
        std::fprintf(stderr, "The scale must be a positive number.\n");
        return 2;
    }

    // The source stays free of marks and is handed to the renderer beside the canvas that receives
    // them, which is a separate deep copy.
    const QImage source = backdrop(s);
    QImage canvas = source.copy();
    // The copy inherits the pixel ratio of the backdrop. If it stayed, it would multiply with the
    // painter's own scale, and at scale 2 one document unit would cover 4 pixels instead of 2.
    canvas.setDevicePixelRatio(1.0);
    QPainter painter(&canvas);
    painter.scale(s, s);
    QString error;
    const bool painted = rendering::paintAnnotations(painter, source, demoContent(), s, &error);
    painter.end();
    if (!painted) {
        std::fprintf(stderr, "Painting failed: %s\n", qPrintable(error));
        return 1;
    }
    if (!canvas.save(output, "PNG")) {
        std::fprintf(stderr, "Could not write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s\n", qPrintable(output));
    return 0;
}
