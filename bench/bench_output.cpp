// Compose and save an annotated capture as PNG and JPEG, split into composition, encoding and
// commit, each beside a bare QImageWriter save of the same composed pixels to the same folder,
// committed the same way.

#include "bench_support.h"

#include "document/output.h"
#include "document/renderer.h"

#include <QGuiApplication>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QSaveFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace sorvani;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Something like a desktop: flat areas, window frames, gradients and lines of text, so the
// encoders see what they see in real captures.
QImage captureLike(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient wallpaper(0, 0, width, height);
    wallpaper.setColorAt(0, QColor(40, 70, 120));
    wallpaper.setColorAt(1, QColor(150, 90, 60));
    painter.fillRect(image.rect(), wallpaper);
    const int windowWidth = width / 3;
    const int windowHeight = height / 2;
    QFont font;
    // The text grows with the picture but never drops below 10 pixels: a height of 1080 gives 13,
    // 4320 gives 54 and 180 gives 10.
    font.setPixelSize(std::max(10, height / 80));
    painter.setFont(font);
    // Each window starts a fifth of the width and a ninth of the height after the last, so they
    // overlap. At 1920 wide the fourth spans 1312 to 1952, and the image edge cuts off its last 32
    // pixels.
    for (int window = 0; window < 4; ++window) {
        const QRect frame(width / 12 + window * width / 5, height / 10 + window * height / 9,
                          windowWidth, windowHeight);
        painter.fillRect(frame, QColor(248, 248, 248));
        painter.fillRect(QRect(frame.topLeft(), QSize(frame.width(), font.pixelSize() * 2)),
                         QColor(32, 39, 33));
        painter.setPen(QColor(30, 30, 30));
        for (int line = 3; line * font.pixelSize() * 3 / 2 < frame.height(); ++line) {
            painter.drawText(frame.left() + 12, frame.top() + line * font.pixelSize() * 3 / 2,
                             QStringLiteral("Quarterly report %1: revenue, costs and the "
                                            "forecast for the next period")
                                 .arg(line * 37 + window));
        }
    }
    painter.end();
    return image;
}

// The id is taken from the tool, so ids stay unique only while a document holds one mark of each
// tool, as annotated() does.
Annotation mark(Tool tool, Point from, Point to) {
    Annotation annotation;
    annotation.id = static_cast<std::uint64_t>(tool);
    annotation.type = tool;
    annotation.points = {from, to};
    annotation.style = defaultStyle(tool);
    annotation.number = 1;
    annotation.scale = 1.0;
    return annotation;
}

// Marks are placed as fractions of the picture, so the area they cover grows with it; the text
// size and the marker's 24 pixel box stay fixed. The selection spans the whole picture.
Content annotated(int width, int height) {
    const double w = width;
    const double h = height;
    Content content;
    content.selection = Rect{0, 0, w, h};
    content.annotations.push_back(mark(Tool::Mosaic, {0.62 * w, 0.1 * h}, {0.8 * w, 0.3 * h}));
    content.annotations.push_back(mark(Tool::Rectangle, {0.1 * w, 0.1 * h}, {0.45 * w, 0.5 * h}));
    content.annotations.push_back(mark(Tool::Ellipse, {0.5 * w, 0.55 * h}, {0.7 * w, 0.8 * h}));
    content.annotations.push_back(mark(Tool::Arrow, {0.9 * w, 0.9 * h}, {0.55 * w, 0.6 * h}));
    content.annotations.push_back(mark(Tool::Line, {0.05 * w, 0.95 * h}, {0.6 * w, 0.95 * h}));
    content.annotations.push_back(
        mark(Tool::Highlighter, {0.12 * w, 0.3 * h}, {0.42 * w, 0.33 * h}));
    // Starts with two equal points because the box depends on the text and its style; once
    // measured, the box replaces them.
    Annotation text = mark(Tool::Text, {0.15 * w, 0.6 * h}, {0.15 * w, 0.6 * h});
    text.text = "Check these figures";
    const Rect box = rendering::measureText(QString::fromStdString(text.text),
                                            QPointF(0.15 * w, 0.6 * h), text.style.textSize);
    text.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    content.annotations.push_back(text);
    Annotation marker =
        mark(Tool::NumberedMarker, {0.3 * w, 0.7 * h}, {0.3 * w + 24, 0.7 * h + 24});
    content.annotations.push_back(marker);
    return content;
}

// Milliseconds of the run with the lowest total. Composition is the exception: it is timed on its
// own beforehand and is the same for every run.
struct Split {
    double composition = 0.0;
    double encoding = 0.0;
    double commit = 0.0;
};

// Prints the figures for one size and format. Returns false, after printing the reason, as soon as
// a composition or a save fails. `format` serves both as file suffix and as the name given to the
// writer.
bool runCase(int width, int height, const QString& format, int repetitions,
             const QTemporaryDir& folder) {
    const QImage source = captureLike(width, height);
    const Content content = annotated(width, height);
    QString error;
    // Composed once outside the timing, both to catch a failure early and to give the bare writers
    // the same pixels to encode.
    const QImage composed = rendering::composite(source, content, 1.0, &error);
    if (composed.isNull()) {
        std::printf("composition failed: %s\n", qPrintable(error));
        return false;
    }

    const double composition = bench::bestMilliseconds(
        repetitions, [&] { (void)rendering::composite(source, content, 1.0); });

    // Ours and the bare save alternate, so that a busy machine slows both alike; the best run
    // of each counts.
    const QString target = folder.filePath(QStringLiteral("shot.") + format);
    const QString bare = folder.filePath(QStringLiteral("bare.") + format);
    Split best;
    // A negative value means that nothing has been measured yet, so the first run is always taken.
    double bestTotal = -1.0;
    double baseline = -1.0;
    double plain = -1.0;
    for (int run = 0; run < std::max(1, repetitions); ++run) {
        // Set by the callback handed to prepareOutput; it splits a run into composing and encoding
        // before it and the commit after it.
        Clock::time_point written;
        const Clock::time_point start = Clock::now();
        const application::OutputResult result = application::prepareOutput(
            source, content, 1.0, target, format, std::make_shared<std::atomic<int>>(0),
            [&] { written = Clock::now(); });
        const Clock::time_point stop = Clock::now();
        if (!result.saved) {
            std::printf("save failed: %s\n", qPrintable(result.error));
            return false;
        }
        const double total = milliseconds(start, stop);
        if (bestTotal < 0.0 || total < bestTotal) {
            bestTotal = total;
            best.composition = composition;
            // The callback marks no boundary between composing and encoding, so encoding is what
            // remains after the separately timed composition. If `written` comes 60 ms after the
            // start and composition took 15, encoding is 45. The clamp covers a run that composed
            // faster than that separate figure.
            best.encoding = std::max(0.0, milliseconds(start, written) - composition);
            best.commit = milliseconds(written, stop);
        }

        // The bare writer commits its file as a save does: a temporary file, synced and renamed.
        const Clock::time_point bareStart = Clock::now();
        {
            // QSaveFile writes to a temporary file and replaces the target only on commit, so a
            // failed write leaves the previous bare file in place.
            QSaveFile file(bare);
            QImageWriter writer(&file, format.toLatin1());
            // Quality is set for JPEG only; PNG keeps the writer's default.
            if (format == QLatin1String("jpg"))
                writer.setQuality(92);
            if (!file.open(QIODevice::WriteOnly) || !writer.write(composed) || !file.commit()) {
                std::printf("bare save failed: %s\n", qPrintable(writer.errorString()));
                return false;
            }
        }
        const double bareTotal = milliseconds(bareStart, Clock::now());
        baseline = baseline < 0.0 ? bareTotal : std::min(baseline, bareTotal);

        // And straight into the file, with no commit, for comparison.
        const Clock::time_point plainStart = Clock::now();
        {
            // Given a file name, the writer opens the file itself and closes it when destroyed.
            // The enclosing block ends before the clock is read, so closing the file is part of
            // the time.
            QImageWriter writer(bare, format.toLatin1());
            if (format == QLatin1String("jpg"))
                writer.setQuality(92);
            if (!writer.write(composed)) {
                std::printf("plain save failed: %s\n", qPrintable(writer.errorString()));
                return false;
            }
        }
        const double plainTotal = milliseconds(plainStart, Clock::now());
        plain = plain < 0.0 ? plainTotal : std::min(plain, plainTotal);
    }

    const std::string name =
        std::to_string(width) + "x" + std::to_string(height) + " " + format.toStdString();
    // Every row but the last is divided by the committed bare save, so the composition, encoding
    // and commit ratios can be compared and added up; the last row uses the uncommitted write.
    bench::printRatio(name + " composition", best.composition, baseline);
    bench::printRatio(name + " encoding", best.encoding, baseline);
    bench::printRatio(name + " commit", best.commit, baseline);
    bench::printRatio(name + " save (encoding + commit)", best.encoding + best.commit, baseline);
    bench::printRatio(name + " compose + save", bestTotal, baseline);
    bench::printRatio(name + " compose + save (baseline: no commit)", bestTotal, plain);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    // Drawing and measuring text needs a QGuiApplication, so it exists before any picture is made.
    QGuiApplication app(argc, argv);
    // The directory and the files saved in it are removed when main returns.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;

    struct Size {
        int width;
        int height;
    };
    const std::vector<Size> sizes =
        smoke ? std::vector<Size>{{320, 180}}
              : std::vector<Size>{{1920, 1080}, {3840, 2160}, {7680, 4320}};
    // Small cases take a few milliseconds, so they run more often to see past the machine's
    // noise; ours and the bare save always run the same number of times.
    const auto repetitionsFor = [smoke](const Size& size) {
        if (smoke)
            return 1;
        const qint64 pixels = qint64(size.width) * size.height;
        // Up to 1920 by 1080 runs 25 times, up to 3840 by 2160 runs 10 times, and anything larger,
        // such as 7680 by 4320, runs 5 times.
        return pixels <= 1920 * 1080 ? 25 : pixels <= 3840 * 2160 ? 10 : 5;
    };
    std::printf("baseline: a bare QImageWriter save of the same composed pixels, same folder,\n"
                "committed as a save commits (QSaveFile); the last line of each case compares\n"
                "with a write straight into the file instead\n");
    for (const Size& size : sizes) {
        for (const QString& format : {QStringLiteral("png"), QStringLiteral("jpg")}) {
            // The first failing case ends the whole benchmark with exit code 1, and the remaining
            // sizes are not tried.
            if (!runCase(size.width, size.height, format, repetitionsFor(size), folder))
                return 1;
        }
    }
    return 0;
}
