// Live painting as a whole: when a working copy is made, what a later mosaic sees, what a
// failure leaves on the caller's device, and the cache that spares repeated paints.
//
// This program replaces the global operator new so that it can count allocations and make
// one chosen allocation fail; nothing else in it depends on that.

#include "document/renderer.h"

#include <QGuiApplication>
#include <QPainter>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

using namespace sorvani;

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocationCount{0};
// An allocation of exactly this many bytes throws once; 0 disarms.
std::atomic<std::size_t> failingAllocationSize{0};

void* allocate(std::size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed))
        allocationCount.fetch_add(1, std::memory_order_relaxed);
    std::size_t armed = size;
    if (size != 0 && failingAllocationSize.compare_exchange_strong(armed, 0))
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

const Color kRed{1.0, 0.0, 0.0, 1.0};

Annotation boxMark(Tool tool, QRectF box, Color colour = kRed, double width = 6.0) {
    Annotation mark;
    mark.id = 3;
    mark.type = tool;
    mark.points = {{box.left(), box.top()}, {box.right(), box.bottom()}};
    mark.style.color = colour;
    mark.style.width = width;
    mark.style.opacity = 1.0;
    mark.style.textSize = 20.0;
    mark.style.mosaicCell = 8.0;
    mark.scale = 1.0;
    return mark;
}

Content contentOf(std::vector<Annotation> marks) {
    Content content;
    content.selection = Rect{0.0, 0.0, 120.0, 80.0};
    content.annotations = std::move(marks);
    return content;
}

QImage gradientSource(double s, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(int(std::ceil(120 * s)), int(std::ceil(80 * s)), format);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * 7) % 256, (y * 11) % 256, 200));
    }
    return image;
}

struct Painted {
    QImage image;
    bool ok = false;
    QString error;
};

// Paints like the editor: the source, a dimmed outside, then the marks clipped to `clip`.
Painted paintClipped(const QImage& source, const Content& content, double s, QRectF clip,
                     rendering::PreviewCache* cache = nullptr) {
    Painted result;
    result.image = QImage(source.size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result.image);
    painter.scale(s, s);
    painter.drawImage(QRectF(0, 0, source.width() / s, source.height() / s), source);
    QPainterPath outside;
    outside.addRect(QRectF(0, 0, 120, 80));
    outside.addRect(clip);
    painter.fillPath(outside, QColor(0, 0, 0, 120));
    painter.setClipRect(clip);
    result.ok = rendering::paintAnnotations(painter, source, content, s, &result.error, cache);
    painter.end();
    return result;
}

Painted paintWhole(const QImage& source, const Content& content, double s,
                   rendering::PreviewCache* cache = nullptr) {
    return paintClipped(source, content, s, QRectF(0, 0, 120, 80), cache);
}

// What the caller's device held before the marks: source, dimmed outside the clip.
QImage before(const QImage& source, double s, QRectF clip) {
    return paintClipped(source, contentOf({}), s, clip).image;
}

Annotation manyLineText(int lines) {
    Annotation text = boxMark(Tool::Text, QRectF(30, 5, 10, 10), Color{0, 0, 0, 1});
    text.text.clear();
    for (int line = 0; line < lines; ++line)
        text.text += line == 0 ? "x" : "\nx";
    return text;
}

} // namespace

class RenderPreviewTest : public QObject {
    Q_OBJECT

private slots:
    void emptyContentPaintsNothing();
    void workingCopyOnlyWhenAMosaicMustSeeMarks();
    void laterMosaicPixelatesEarlierStrokes_data();
    void laterMosaicPixelatesEarlierStrokes();
    void mosaicOutsideTheSourceIsSkipped();
    void markCheckRunsBeforeAnyAllocation();
    void failedPaintLeavesTheSource_data();
    void failedPaintLeavesTheSource();
    void cachedPaintMatchesUncached_data();
    void cachedPaintMatchesUncached();
    void cacheRebuildsWhenMarksBeneathChange();
};

void RenderPreviewTest::emptyContentPaintsNothing() {
    const QImage source = gradientSource(1.0);
    const Painted result = paintWhole(source, contentOf({}), 1.0);
    QVERIFY(result.ok);
    QCOMPARE(result.image, before(source, 1.0, QRectF(0, 0, 120, 80)));
    QCOMPARE(rendering::previewImageBytes(contentOf({}), source, 1.0), std::uint64_t{0});
}

void RenderPreviewTest::workingCopyOnlyWhenAMosaicMustSeeMarks() {
    const QImage source = gradientSource(2.0);
    const std::uint64_t fullCopy = std::uint64_t{240} * 160 * 4;
    const Annotation mosaic = boxMark(Tool::Mosaic, QRectF(10, 10, 20, 10));
    const Annotation rectangle = boxMark(Tool::Rectangle, QRectF(5, 5, 50, 50));
    Annotation none = rectangle;
    none.type = Tool::None;
    const std::uint64_t region = std::uint64_t{40} * 20 * 4;

    QCOMPARE(rendering::previewImageBytes(contentOf({rectangle}), source, 2.0), std::uint64_t{0});
    QCOMPARE(rendering::previewImageBytes(contentOf({none, mosaic, rectangle}), source, 2.0),
             region);
    QCOMPARE(rendering::previewImageBytes(contentOf({mosaic, rectangle}),
                                          gradientSource(2.0, QImage::Format_RGB32), 2.0),
             2 * region);
    QCOMPARE(rendering::previewImageBytes(contentOf({rectangle, mosaic}), source, 2.0), fullCopy);
    QCOMPARE(rendering::previewImageBytes(contentOf({mosaic, mosaic}), source, 2.0), fullCopy);
    rendering::PreviewCache cache;
    QVERIFY(rendering::previewImageBytes(contentOf({rectangle, mosaic}), source, 2.0, &cache) >
            fullCopy);
}

void RenderPreviewTest::laterMosaicPixelatesEarlierStrokes_data() {
    QTest::addColumn<double>("s");
    QTest::newRow("s 1") << 1.0;
    QTest::newRow("s 1.5") << 1.5;
}

void RenderPreviewTest::laterMosaicPixelatesEarlierStrokes() {
    QFETCH(double, s);
    QImage source(int(120 * s), int(80 * s), QImage::Format_ARGB32);
    source.fill(Qt::white);
    const Annotation rectangle = boxMark(Tool::Rectangle, QRectF(20, 20, 60, 40));
    Annotation mosaic = boxMark(Tool::Mosaic, QRectF(10, 10, 40, 40));
    mosaic.style.mosaicCell = 32.0;

    // Under the mosaic the stroke is averaged into the blocks: no pure red, no pure white
    // where the stroke crossed a block.
    const Painted after = paintWhole(source, contentOf({rectangle, mosaic}), s);
    QVERIFY(after.ok);
    const QRgb block = after.image.pixel(int(25 * s), int(25 * s));
    QVERIFY2(qRed(block) == 255 && qGreen(block) > 60 && qGreen(block) < 230,
             qPrintable(QString::number(block, 16)));
    QCOMPARE(after.image.pixel(int(12 * s), int(12 * s)), block);
    // Outside the mosaic the stroke is untouched.
    QCOMPARE(after.image.pixel(int(60 * s), int(20 * s)), qRgb(255, 0, 0));

    // A highlighter beneath a mosaic is averaged into its blocks as well.
    Annotation highlighter = boxMark(Tool::Highlighter, QRectF(10, 10, 20, 40), Color{0, 0, 1, 1});
    const Painted highlighted = paintWhole(source, contentOf({highlighter, mosaic}), s);
    QVERIFY(highlighted.ok);
    const QRgb mixed = highlighted.image.pixel(int(12 * s), int(12 * s));
    QVERIFY2(qBlue(mixed) == 255 && qRed(mixed) > 60 && qRed(mixed) < 230,
             qPrintable(QString::number(mixed, 16)));

    // A leading mosaic sees only the source: the stroke above it is crisp.
    const Painted leading = paintWhole(source, contentOf({mosaic, rectangle}), s);
    QVERIFY(leading.ok);
    QCOMPARE(leading.image.pixel(int(30 * s), int(20 * s)), qRgb(255, 0, 0));
    QCOMPARE(leading.image.pixel(int(12 * s), int(12 * s)), qRgb(255, 255, 255));
}

void RenderPreviewTest::mosaicOutsideTheSourceIsSkipped() {
    const QImage source = gradientSource(1.0);
    for (const QRectF box : {QRectF(200, 10, 20, 20), QRectF(-50, -50, 20, 20)}) {
        const Content content =
            contentOf({boxMark(Tool::Line, QRectF(0, 0, 10, 10)), boxMark(Tool::Mosaic, box)});
        const Painted result = paintWhole(source, content, 1.0);
        QVERIFY(result.ok);
        QVERIFY(result.error.isEmpty());
    }
}

void RenderPreviewTest::markCheckRunsBeforeAnyAllocation() {
    // A mosaic after a rectangle would need a full working copy; a bad last mark must refuse
    // the whole content before anything is allocated or painted.
    const QImage source = gradientSource(1.0);
    Annotation bad = boxMark(Tool::NumberedMarker, QRectF(10, 10, 20, 21));
    bad.number = 4;
    Content content = contentOf({boxMark(Tool::Rectangle, QRectF(5, 5, 50, 50)),
                                 boxMark(Tool::Mosaic, QRectF(0, 0, 60, 60)), bad});
    QImage target = before(source, 1.0, QRectF(0, 0, 120, 80));
    const QImage untouched = target;
    QPainter painter(&target);
    QString error;
    allocationCount = 0;
    countingAllocations = true;
    const bool ok = rendering::paintAnnotations(painter, source, content, 1.0, &error);
    countingAllocations = false;
    painter.end();
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("An annotation exceeds supported geometry or stroke limits."));
    QCOMPARE(allocationCount.load(), std::size_t{0});
    QCOMPARE(target, untouched);

    // Without the bad mark the same call does allocate (the working copy among others).
    content.annotations.pop_back();
    painter.begin(&target);
    allocationCount = 0;
    countingAllocations = true;
    QVERIFY(rendering::paintAnnotations(painter, source, content, 1.0, &error));
    countingAllocations = false;
    QVERIFY(allocationCount.load() > 0);
}

void RenderPreviewTest::failedPaintLeavesTheSource_data() {
    QTest::addColumn<double>("s");
    QTest::addColumn<bool>("withWorkingCopy");
    QTest::newRow("direct at 1") << 1.0 << false;
    QTest::newRow("direct at 1.5") << 1.5 << false;
    QTest::newRow("working copy at 1") << 1.0 << true;
    QTest::newRow("working copy at 1.5") << 1.5 << true;
}

void RenderPreviewTest::failedPaintLeavesTheSource() {
    // Memory runs out while the third mark is laid out, after the first marks were painted:
    // the caller's device must show the source, not a partial set of marks, and the outside
    // of the caller's clip stays as the caller left it.
    QFETCH(double, s);
    QFETCH(bool, withWorkingCopy);
    const QImage source = gradientSource(s);
    const QRectF clip(0, 0, 100, 70);
    const int lines = 777; // its layouts' list is the one allocation of this size
    std::vector<Annotation> marks = {boxMark(Tool::Rectangle, QRectF(5, 5, 90, 60)),
                                     boxMark(Tool::Line, QRectF(0, 0, 110, 75))};
    if (withWorkingCopy)
        marks.push_back(boxMark(Tool::Mosaic, QRectF(40, 30, 30, 30)));
    marks.push_back(manyLineText(lines));
    const Content content = contentOf(marks);

    const Painted good = paintClipped(source, content, s, clip);
    QVERIFY(good.ok);
    QVERIFY(good.image != before(source, s, clip));

    failingAllocationSize = lines * sizeof(void*);
    const Painted failed = paintClipped(source, content, s, clip);
    const bool injected = failingAllocationSize.exchange(0) == 0;
    QVERIFY2(injected, "the failing allocation was never made");
    QVERIFY(!failed.ok);
    QCOMPARE(failed.error, QStringLiteral("Insufficient memory for annotation preview."));
    QCOMPARE(failed.image, before(source, s, clip));
}

void RenderPreviewTest::cachedPaintMatchesUncached_data() {
    QTest::addColumn<double>("s");
    QTest::addColumn<bool>("leading");
    QTest::newRow("after marks at 1") << 1.0 << false;
    QTest::newRow("after marks at 1.5") << 1.5 << false;
    QTest::newRow("leading at 1.5") << 1.5 << true;
}

void RenderPreviewTest::cachedPaintMatchesUncached() {
    QFETCH(double, s);
    QFETCH(bool, leading);
    const QImage source = gradientSource(s);
    std::vector<Annotation> marks;
    if (!leading)
        marks.push_back(boxMark(Tool::Rectangle, QRectF(20, 20, 60, 40)));
    marks.push_back(boxMark(Tool::Mosaic, QRectF(10, 10, 40, 40)));
    marks.push_back(boxMark(Tool::Highlighter, QRectF(30, 5, 40, 60), Color{1, 1, 0, 1}));
    if (!leading)
        marks.push_back(boxMark(Tool::Mosaic, QRectF(60, 30, 30, 30)));
    marks.push_back(boxMark(Tool::Line, QRectF(0, 0, 110, 70)));
    Content content = contentOf(marks);
    const QImage expected = paintWhole(source, content, s).image;

    rendering::PreviewCache cache;
    QVERIFY(!cache.holds(source, content, s));
    allocationCount = 0;
    countingAllocations = true;
    const Painted first = paintWhole(source, content, s, &cache);
    const std::size_t firstAllocations = allocationCount.exchange(0);
    const Painted second = paintWhole(source, content, s, &cache);
    const std::size_t secondAllocations = allocationCount.exchange(0);
    countingAllocations = false;
    QVERIFY(first.ok && second.ok);
    QCOMPARE(first.image, expected);
    QCOMPARE(second.image, expected);
    QVERIFY(cache.holds(source, content, s));
    QVERIFY(cache.bytes() >= std::uint64_t{40} * 40 * 4 * s * s);
    QCOMPARE(rendering::previewImageBytes(content, source, s, &cache), std::uint64_t{0});
    QVERIFY2(secondAllocations < firstAllocations,
             qPrintable(QStringLiteral("%1 then %2").arg(firstAllocations).arg(secondAllocations)));

    // A mark drawn above the last mosaic keeps the cache usable.
    content.annotations.push_back(boxMark(Tool::Ellipse, QRectF(5, 40, 30, 30)));
    QVERIFY(cache.holds(source, content, s));
    const Painted third = paintWhole(source, content, s, &cache);
    QVERIFY(third.ok);
    QCOMPARE(third.image, paintWhole(source, content, s).image);

    cache.clear();
    QCOMPARE(cache.bytes(), std::uint64_t{0});
    QVERIFY(!cache.holds(source, content, s));
}

void RenderPreviewTest::cacheRebuildsWhenMarksBeneathChange() {
    const double s = 1.0;
    QImage source = gradientSource(s);
    Content content = contentOf({boxMark(Tool::Rectangle, QRectF(20, 20, 60, 40)),
                                 boxMark(Tool::Mosaic, QRectF(10, 10, 40, 40))});
    rendering::PreviewCache cache;
    QVERIFY(paintWhole(source, content, s, &cache).ok);
    QVERIFY(cache.holds(source, content, s));

    // The rectangle beneath the mosaic moves: the cache no longer applies and the paint
    // shows the moved stroke pixelated.
    Content moved = content;
    moved.annotations[0] = moved.annotations[0].moved(Point{5, 5});
    QVERIFY(!cache.holds(source, moved, s));
    const Painted repainted = paintWhole(source, moved, s, &cache);
    QCOMPARE(repainted.image, paintWhole(source, moved, s).image);
    QVERIFY(cache.holds(source, moved, s));

    // A changed source or scale does not match either.
    QVERIFY(!cache.holds(source, moved, 2.0));
    source.setPixel(0, 0, qRgb(1, 2, 3));
    QVERIFY(!cache.holds(source, moved, s));
    QCOMPARE(paintWhole(source, moved, s, &cache).image, paintWhole(source, moved, s).image);
    // Only the id differs: the pixels are the same, so the cache still applies.
    Content renumbered = moved;
    renumbered.annotations[0].id = 99;
    QVERIFY(cache.holds(source, renumbered, s));
}

QTEST_MAIN(RenderPreviewTest)
#include "tst_render_preview.moc"
