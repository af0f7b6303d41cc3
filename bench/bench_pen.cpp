// Pen sampling and the pen stroke walk on long strokes. Appending must stay linear in the
// number of samples, and bounds and hit tests of a long pen must cost a few plain passes.

#include "bench_support.h"

#include "document/model.h"
#include "document/model_private.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

using sorvani::Annotation;
using sorvani::Point;

volatile double sink = 0.0;

// A zig-zag with a sharp corner every 100 samples, about 1.4 display pixels between samples,
// so every sample is kept and corner flags and rounded turns occur all along the stroke.
std::vector<Point> zigZag(std::size_t count) {
    std::vector<Point> points;
    points.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t phase = index % 200;
        const double height = phase < 100 ? double(phase) : double(200 - phase);
        points.push_back({double(index), height});
    }
    return points;
}

Annotation emptyPen() {
    Annotation mark;
    mark.type = sorvani::Tool::Pen;
    mark.style = sorvani::defaultStyle(sorvani::Tool::Pen);
    mark.scale = 1.0;
    return mark;
}

// As the editor does: grow capacity ahead in doubling steps, then append one sample.
void reserveAhead(Annotation& mark) {
    if (mark.points.size() == mark.points.capacity()) {
        const std::size_t next = std::max<std::size_t>(64, mark.points.capacity() * 2);
        mark.points.reserve(next);
        mark.penFlags.reserve(next);
    }
}

Annotation drawStroke(const std::vector<Point>& samples) {
    Annotation mark = emptyPen();
    for (const Point& sample : samples) {
        reserveAhead(mark);
        if (!sorvani::appendPenSample(mark, sample))
            throw std::logic_error("sample refused");
    }
    return mark;
}

double timeAppend(const std::vector<Point>& samples, int repetitions) {
    return sorvani::bench::bestMilliseconds(repetitions, [&] {
        const Annotation mark = drawStroke(samples);
        sink = sink + mark.points.back().x;
    });
}

double timePlainPush(const std::vector<Point>& samples, int repetitions) {
    return sorvani::bench::bestMilliseconds(repetitions, [&] {
        std::vector<Point> points;
        std::vector<std::uint8_t> flags;
        for (const Point& sample : samples) {
            if (points.size() == points.capacity()) {
                const std::size_t next = std::max<std::size_t>(64, points.capacity() * 2);
                points.reserve(next);
                flags.reserve(next);
            }
            points.push_back(sample);
            flags.push_back(0);
        }
        sink = sink + points.back().x + flags.back();
    });
}

} // namespace

int main(int argc, char** argv) {
    using sorvani::bench::bestMilliseconds;
    using sorvani::bench::printRatio;
    const bool smoke = sorvani::bench::smokeRun(argc, argv);
    const std::size_t small = smoke ? 10000 : 100000;
    const std::size_t large = smoke ? 20000 : 1000000;
    const int repetitions = smoke ? 1 : 5;

    const std::vector<Point> smallSamples = zigZag(small);
    const std::vector<Point> largeSamples = zigZag(large);

    const double appendSmall = timeAppend(smallSamples, repetitions);
    const double pushSmall = timePlainPush(smallSamples, repetitions);
    const double appendLarge = timeAppend(largeSamples, repetitions);
    const double pushLarge = timePlainPush(largeSamples, repetitions);
    char name[96];
    std::snprintf(name, sizeof name, "appendPenSample x %zu (baseline: vector push)", small);
    printRatio(name, appendSmall, pushSmall);
    std::snprintf(name, sizeof name, "appendPenSample x %zu (baseline: vector push)", large);
    printRatio(name, appendLarge, pushLarge);
    std::snprintf(name, sizeof name, "append growth %zu / %zu samples (linear: %.0f)", large, small,
                  double(large) / double(small));
    printRatio(name, appendLarge, appendSmall);

    const Annotation stroke = drawStroke(largeSamples);
    std::size_t corners = 0;
    for (std::uint8_t flag : stroke.penFlags)
        corners += flag == 2 ? 1 : 0;
    std::printf("stroke of %zu samples, %zu corner flags\n", stroke.points.size(), corners);

    // Baselines: one pass over the samples for the box, one pass of segment distances for the
    // hit test (the cost of testing the unsmoothed polyline).
    const double boxPass = bestMilliseconds(repetitions, [&] {
        double left = stroke.points.front().x;
        double right = left;
        double top = stroke.points.front().y;
        double bottom = top;
        for (const Point& point : stroke.points) {
            left = std::min(left, point.x);
            right = std::max(right, point.x);
            top = std::min(top, point.y);
            bottom = std::max(bottom, point.y);
        }
        sink = sink + left + right + top + bottom;
    });
    const double bounds = bestMilliseconds(repetitions, [&] {
        const sorvani::Rect box = stroke.bounds();
        sink = sink + box.width + box.height;
    });
    printRatio("pen bounds (baseline: one pass over the samples)", bounds, boxPass);

    // Inside the box, far from every piece: the whole stroke must be walked.
    const Point miss{double(large) * 0.5, 50.0};
    const double reach = 1.5;
    const double segmentPass = bestMilliseconds(repetitions, [&] {
        bool hit = false;
        for (std::size_t index = 1; index < stroke.points.size() && !hit; ++index)
            hit = sorvani::segmentDistance(miss, stroke.points[index - 1], stroke.points[index]) <=
                  reach;
        sink = sink + (hit ? 1.0 : 0.0);
    });
    bool missed = true;
    const double hitTest = bestMilliseconds(repetitions, [&] {
        missed = !stroke.hitTest(miss, reach);
        sink = sink + (missed ? 0.0 : 1.0);
    });
    printRatio("pen hit test, miss (baseline: polyline distance pass)", hitTest, segmentPass);
    printRatio("pen hit test, miss (baseline: one pass over the samples)", hitTest, boxPass);
    if (!missed) {
        std::fprintf(stderr, "the probe point unexpectedly hit the stroke\n");
        return 1;
    }
    return 0;
}
