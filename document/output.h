#pragma once

#include "document/model.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvani::application {

// The outcome of one copy or save attempt. The composed image stays set after composition
// succeeded, whatever happened to the file, so a caller can still copy or show it.
struct OutputResult {
    QImage image;
    QString error;
    bool saved = false;
    bool canceled = false;
};

// Values of the cancellation state shared by the owner and the worker. The owner cancels by
// storing any value other than outputCommitting (the controller uses outputCanceled); the
// worker moves it from outputProceed to outputCommitting by compare-and-swap when it decides to
// commit. Whoever leaves outputProceed first wins.
inline constexpr int outputProceed = 0;
inline constexpr int outputCanceled = 1;
inline constexpr int outputCommitting = 2;

// Called on the worker thread once the encoded image is written to the temporary file and
// before the commit is decided: the target is not replaced yet, and a cancellation that
// arrives now (or arrived while encoding) still discards the write.
using WrittenNotCommitted = std::function<void()>;

// Composes the selection of `content` over `source` (pixel scale s: source pixels per document
// unit). With an empty path that is all. Otherwise writes the image as `format` ("png" or
// "jpg"; "jpeg" and any letter case are the same as "jpg") through a save file and replaces
// the file at path atomically, unless the owner cancelled through `state` before the commit.
// A null state cannot be cancelled. Runs on a worker thread; uses only its arguments.
OutputResult prepareOutput(const QImage& source, const Content& content, double s,
                           const QString& path, const QString& format,
                           const std::shared_ptr<std::atomic<int>>& state,
                           const WrittenNotCommitted& onWrittenNotCommitted);

// Bytes that one prepareOutput call allocates beyond its arguments, at most: the composition
// canvas or the selection copy, the crop, the JPEG canvas, the encoder's conversion and the
// renderer's path and highlight reserves. Giving the result device pixel ratio 1 copies the
// whole source even when the selection is all of it and nothing is painted; that copy is
// counted too. Saturating, like every estimate; add it to the budget before the output runs.
std::uint64_t outputWorkingBytes(const QImage& source, const Content& content, double s,
                                 const QString& format);

} // namespace sorvani::application
