#pragma once

// The worker-pool read of one image file for the import queue.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace sorvani::application {

struct ImportResult {
    QImage image; // premultiplied ARGB32; null on failure
    QString error;
};

/// Reads a PNG or JPEG file decided by its content, expecting the pixel size its header gave
/// and, when `identity` is not empty, the same file identity afterwards. Touches no shared
/// state, so it may run on any thread.
ImportResult readImportFile(const QString& path, const QByteArray& identity,
                            const QSize& expectedSize);

/// Whether the path's suffix names a PNG or JPEG file.
bool imagePath(const QString& path);

} // namespace sorvani::application
