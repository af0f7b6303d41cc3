/*
 * Times document edits against a plain deep copy of the same content, so the figures read as
 * numbers of copies. One case works on a thousand small marks with a filled history and measures
 * an edit, an undo and a copy of the whole document; the other commits one very long pen stroke
 * three times and follows the size estimate. Both change the document through applyDocumentEdit,
 * with hooks that accept whatever they are asked. The timed copies add to a shared counter that
 * main reads at the end.
 */
#include "bench_support.h"

#include "document/model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Edits copy the whole document, history included; these figures show that nothing else
// grows with the history: an edit costs a few copies of the content, and the estimate stays
// the content plus a bounded history.

using namespace sorvani;

namespace {

Annotation rectangleMark(std::uint64_t id, double x, double y) {
    Annotation mark;
    mark.id = id;
    mark.type = Tool::Rectangle;
    mark.points = {Point{x, y}, Point{x + 12.0, y + 8.0}};
    mark.style = defaultStyle(Tool::Rectangle);
    return mark;
}

// The samples circle (100, 100) at radius 80, about 628 to a turn, while x drifts slowly so that
// later turns do not retrace earlier ones: a million samples reach t = 10,000 and a drift of 10.
// Each sample gets one entry in penFlags.
Annotation penMark(std::size_t samples) {
    Annotation pen;
    pen.id = 1;
    pen.type = Tool::Pen;
    pen.style = defaultStyle(Tool::Pen);
    pen.points.reserve(samples);
    for (std::size_t index = 0; index < samples; ++index) {
        const double t = static_cast<double>(index) * 0.01;
        pen.points.push_back(
            Point{100.0 + 80.0 * std::cos(t) + t * 0.001, 100.0 + 80.0 * std::sin(t)});
    }
    pen.penFlags.assign(samples, 0);
    return pen;
}

// Moves only the first annotation, one unit to the right, and copies the rest unchanged. The
// content must hold at least one annotation.
Content nudged(const Content& content) {
    Content next = content;
    next.annotations[0] = next.annotations[0].moved(Point{1.0, 0.0});
    return next;
}

// Keeps the copies of the baselines from being optimised away.
std::size_t sink = 0;

// A fresh deep copy, allocated and released as the edit's copies are.
void copyContent(const Content& content) {
    const Content copy = content;
    // back() needs a non-empty list; both benchmarks add their marks before they copy.
    sink += copy.annotations.size() + copy.annotations.back().points.size();
}

const EditAdmissionHook admitAll = [](std::size_t) { return true; };
const EditAccountingHook acceptAll = [](std::size_t, std::size_t) { return true; };

// Exits on a refused edit, because the figures that follow would describe a document in the wrong
// state. The builder holds a reference to `content`, which lives until this call returns.
void commitOrDie(Document& document, const Content& content) {
    EditRequest request;
    request.bytes = contentBytes(content);
    request.build = [&content]() { return content; };
    if (applyDocumentEdit(document, request, admitAll, acceptAll) != EditResult::Applied) {
        std::fprintf(stderr, "edit refused\n");
        std::exit(1);
    }
}

void printBytes(const std::string& name, std::size_t bytes, std::size_t baselineBytes) {
    // A baseline of zero bytes prints a ratio of 0 instead of dividing by zero.
    const double ratio =
        baselineBytes > 0 ? static_cast<double>(bytes) / static_cast<double>(baselineBytes) : 0.0;
    std::printf("%-56s %12zu B   baseline %12zu B  ratio %6.2f\n", name.c_str(), bytes,
                baselineBytes, ratio);
}

void benchManyMarks(int repetitions) {
    Document document(Rect{0, 0, 1920, 1080}, Origin::ScreenCapture);
    Content content = document.current;
    // Lays the marks out on a grid with a pitch of 18 by 12, wider than their 12 by 8, so they do
    // not overlap: id 250 lands at x = 50 * 18 = 900, y = 2 * 12 = 24.
    for (std::uint64_t id = 1; id <= 1000; ++id)
        content.annotations.push_back(rectangleMark(id, static_cast<double>(id % 100) * 18.0,
                                                    static_cast<double>(id / 100) * 12.0));
    commitOrDie(document, content);
    // Fill the history with ordinary one-mark steps; the first, big step falls out.
    for (int edit = 0; edit < 60; ++edit)
        commitOrDie(document, nudged(document.current));

    const double copyMs =
        bench::bestMilliseconds(repetitions, [&]() { copyContent(document.current); });
    // Unlike the content copy above, this one takes the undo history along.
    const double documentCopyMs = bench::bestMilliseconds(repetitions, [&]() {
        const Document copy = document;
        sink += copy.undoSteps.size();
    });

    EditRequest edit;
    edit.bytes = 2 * contentBytes(document.current);
    // Reads document.current when the edit runs, so the one request can be repeated and each
    // repetition moves the mark on from where the last one left it.
    edit.build = [&document]() { return nudged(document.current); };
    const double editMs = bench::bestMilliseconds(repetitions, [&]() {
        if (applyDocumentEdit(document, edit, admitAll, acceptAll) != EditResult::Applied)
            std::exit(1);
    });
    std::printf("1000 marks, %zu undo steps\n", document.undoSteps.size());
    // Both sizes are taken before the undo runs, while the document is as the edits left it.
    const std::size_t documentBytes = document.estimatedBytes();
    const std::size_t historyBytes = document.historyBytes;
    const EditRequest undo{kEditUndo, 0, {}};
    const EditRequest redo{kEditRedo, 0, {}};
    // The redo puts back what each undo took away, so repeated runs measure the same step instead
    // of walking down the history.
    const double undoMs = bench::bestMilliseconds(
        repetitions,
        [&]() {
            if (applyDocumentEdit(document, undo, admitAll, acceptAll) != EditResult::Applied)
                std::exit(1);
        },
        [&]() { applyDocumentEdit(document, redo, admitAll, acceptAll); });

    bench::printRatio("edit (commit one moved mark) vs content copy", editMs, copyMs);
    bench::printRatio("undo vs content copy", undoMs, copyMs);
    bench::printRatio("document deep copy vs content copy", documentCopyMs, copyMs);
    printBytes("document estimate vs content estimate", documentBytes,
               contentBytes(document.current));
    printBytes("history estimate vs content estimate", historyBytes,
               contentBytes(document.current));
}

void benchLongPen(std::size_t samples, int repetitions) {
    Content withPen;
    withPen.selection = Rect{0, 0, 1920, 1080};
    withPen.annotations.push_back(penMark(samples));
    const double copyMs = bench::bestMilliseconds(repetitions, [&]() { copyContent(withPen); });
    // Nudging moves the points without changing their number, so this one figure serves as the
    // baseline for all three commits.
    const std::size_t penBytes = contentBytes(withPen);

    // Checking a pen walks its smoothed stroke; this is most of a commit's own work.
    const double boundsMs = bench::bestMilliseconds(repetitions, [&]() {
        sink += static_cast<std::size_t>(withPen.annotations[0].bounds().width);
    });

    std::printf("pen of %zu samples\n", samples);
    bench::printRatio("pen bounds vs content copy", boundsMs, copyMs);
    Document document(Rect{0, 0, 1920, 1080}, Origin::ScreenCapture);
    Content next = withPen;
    for (int commit = 1; commit <= 3; ++commit) {
        // Timed once only, since each commit changes the document and adds to its history, which
        // is what the three rows compare.
        const double commitMs = bench::bestMilliseconds(1, [&]() { commitOrDie(document, next); });
        // Built after the commit, so the step count includes the step just made.
        const std::string label = "commit " + std::to_string(commit) + " (" +
                                  std::to_string(document.undoSteps.size()) +
                                  " undo steps) vs content copy";
        bench::printRatio(label, commitMs, copyMs);
        printBytes("  document estimate vs content estimate", document.estimatedBytes(), penBytes);
        next = nudged(document.current);
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    benchManyMarks(smoke ? 1 : 20);
    benchLongPen(smoke ? 100000 : 1000000, smoke ? 1 : 5);
    // Every content copy adds at least its annotation count, so a zero here means the timed copies
    // never ran.
    return sink == 0 ? 1 : 0;
}
