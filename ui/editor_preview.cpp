// The background preview of a document revision and the editor's byte accounting.

#include "ui/editor.h"
#include "ui/editor_handles.h"

#include "document/renderer.h"
#include "platform/windows_pin_display.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace sorvani::ui {

namespace {

// Renders the current document revision on a worker pool and adds up the memory the editor holds.
// requestPreview estimates the cost, asks for admission and starts one job; previewFinished
// publishes its image if the revision still matches, then starts one more job when edits arrived
// meanwhile. previewRevision tells which revision previewImage shows, while renderingRevision and
// renderingBytes describe the job in flight. Failures to start and failures to render both reach
// reportRenderFailure, which puts off its message and the gesture cancel to a later event. Byte
// sums are capped at the signed maximum, as the admission callback takes a long long.
constexpr std::uint64_t kSignedMax =
    static_cast<std::uint64_t>(std::numeric_limits<long long>::max());

// Runs on a pool thread. Running out of memory becomes a null image, which previewFinished treats
// as a failed render.
QImage renderPreview(const QImage& source, const Content& content, double ratio) {
    try {
        return rendering::composite(source, content, ratio);
    } catch (const std::bad_alloc&) {
        return QImage();
    } catch (const std::length_error&) {
        return QImage();
    }
}

} // namespace

// The image of an older revision stays in place while a newer one renders, so a non-null image
// alone does not prove that it is current.
bool Editor::previewCurrent() const {
    return !previewImage.isNull() && previewRevision &&
           *previewRevision == session->document->revision;
}

void Editor::requestPreview() {
    const Content& content = currentContent();
    if (!atLeastOneUnit(content.selection) || !previewPool)
        return;
    const std::uint64_t revision = session->document->revision;
    // A no-op gesture must neither render again nor put a usable preview at risk.
    if (previewCurrent())
        return;
    // A job for this same revision will deliver what is wanted. For another revision a flag is
    // enough: edits to revisions 6, 7 and 8 during the render of 5 lead to one follow-up, which
    // renders 8.
    if (previewRunning) {
        if (renderingRevision != revision)
            previewPending = true;
        return;
    }
    std::uint64_t estimate =
        multiplyResourceBytes(static_cast<std::uint64_t>(session->source.sizeInBytes()), 2);
    estimate = addResourceBytes(estimate, session->document->estimatedBytes());
    estimate = addResourceBytes(estimate, rendering::pathWorkingBytes(content));
    estimate = addResourceBytes(estimate, rendering::rasterWorkingBytes(content));
    estimate = std::min(estimate, kSignedMax);
    // A refusal drops the old image as well, so previewCurrent stays false and a later request
    // tries again. Without a callback the job starts unasked.
    if (reserveAvailable && !reserveAvailable(static_cast<long long>(estimate))) {
        previewImage = QImage();
        previewRevision.reset();
        return;
    }
    renderingBytes = estimate;
    renderingRevision = revision;
    try {
        // The lambda owns copies, so the worker does not read the session while the interface
        // thread goes on editing it.
        previewWatcher.setFuture(QtConcurrent::run(
            previewPool, [source = session->source, shown = content,
                          ratio = session->devicePixelRatio] {
                return renderPreview(source, shown, ratio);
            }));
        // Set after the start succeeded; if run throws, the flag stays false and the next request
        // can start a job.
        previewRunning = true;
    } catch (const std::bad_alloc&) {
        renderingBytes = 0;
        reportRenderFailure();
    } catch (const std::length_error&) {
        renderingBytes = 0;
        reportRenderFailure();
    }
}

void Editor::previewFinished() {
    const QFuture<QImage> future = previewWatcher.future();
    // A future that ended without a result counts as a null image.
    const QImage result = future.isResultReadyAt(0) ? future.resultAt(0) : QImage();
    previewRunning = false;
    renderingBytes = 0;
    const bool current = session->document->revision == renderingRevision;
    // A good image of an outdated revision matches neither branch and leaves the shown preview
    // alone. A null result clears the preview in either case, but is reported only for the current
    // revision.
    if (current && !result.isNull()) {
        previewImage = result;
        previewRevision = renderingRevision;
        failureReportedRevision.reset();
    } else if (result.isNull()) {
        previewImage = QImage();
        previewRevision.reset();
        if (current)
            reportRenderFailure();
    }
    if (closing) {
        // The owner already agreed to this close; asking again could strand a hidden window.
        closing = false;
        closeApproved = true;
        close();
        return;
    }
    if (pinDisplay && pinDisplay->cached())
        pinDisplay->request(true);
    update();
    if (previewPending) {
        previewPending = false;
        requestPreview();
    }
}

void Editor::refresh() {
    requestPreview();
    update();
    notify();
}

void Editor::reportRenderFailure() {
    const std::uint64_t revision = session->document->revision;
    const std::uint64_t serial = gestureSerial;
    const bool suppressed = failureMessageQueued ||
                            (failureReportedRevision && *failureReportedRevision == revision);
    bool withMessage = true;
    // Without a gesture, a queued message or one already given for this revision ends the matter.
    // With a gesture, the failure must still cancel it, so the suppressed case goes on silently,
    // once for each gesture serial.
    if (gesture == GestureKind::None) {
        if (suppressed)
            return;
    } else if (suppressed) {
        if (failedGesture && *failedGesture == serial)
            return;
        failedGesture = serial;
        withMessage = false;
    } else {
        failedGesture = serial;
    }
    if (withMessage) {
        failureReportedRevision = revision;
        failureMessageQueued = true;
    }
    // After the current event: a failure inside a paint must not re-enter the gesture code.
    QTimer::singleShot(0, this, [this, serial, withMessage] {
        // The failed gesture may have ended and another begun before the timer fires; comparing
        // serials spares the new one.
        if (gestureSerial == serial && gesture != GestureKind::None)
            cancelGesture();
        if (!withMessage)
            return;
        // Cleared before the callback, so that a failure at a later revision can queue its own
        // message while this one is being shown.
        failureMessageQueued = false;
        if (onMessage)
            onMessage(QStringLiteral(
                "标注预览所需资源不足或超出支持范围；原图片和已提交标注已保留。"));
    });
}

unsigned long long Editor::workingBytes() const {
    std::uint64_t bytes = addResourceBytes(renderingBytes,
                                           static_cast<std::uint64_t>(previewImage.sizeInBytes()));
    bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(displayImage.sizeInBytes()));
    bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(dimmedImage.sizeInBytes()));
    bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(scaledImage.sizeInBytes()));
    bytes = addResourceBytes(bytes, scalingBytes);
    if (pinDisplay)
        bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(
                                            std::max(0LL, pinDisplay->workingBytes())));
    // The watcher keeps its finished result. After a success it shares its pixels with
    // previewImage, and equal cache keys keep them from being counted twice.
    const QFuture<QImage> future = previewWatcher.future();
    if (future.isResultReadyAt(0)) {
        const QImage held = future.resultAt(0);
        if (held.cacheKey() != previewImage.cacheKey())
            bytes = addResourceBytes(bytes, static_cast<std::uint64_t>(held.sizeInBytes()));
    }
    bytes = addResourceBytes(bytes, contentBytes(gestureBase));
    const Content& drawn = liveContent ? *liveContent : currentContent();
    if (liveContent)
        bytes = addResourceBytes(bytes, contentBytes(*liveContent));
    bytes = addResourceBytes(bytes, rendering::pathWorkingBytes(drawn));
    bytes = addResourceBytes(bytes, rendering::rasterWorkingBytes(drawn));
    bytes = addResourceBytes(bytes, textWorkingBytes());
    return std::min(bytes, kSignedMax);
}

bool Editor::captureFrameReady() {
    return !pinDisplay || !pinDisplay->active() || pinDisplay->captureFrameReady();
}

} // namespace sorvani::ui
