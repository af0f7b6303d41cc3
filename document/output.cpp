#include "document/output.h"

#include "document/renderer.h"

#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include <new>

namespace sorvani::application {

namespace {

// "JPG" and "jpeg" name the same format; missing either would save transparent areas black.
bool isJpeg(const QString& format) {
    return format.compare(QLatin1String("jpg"), Qt::CaseInsensitive) == 0 ||
           format.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0;
}

bool canceled(const std::shared_ptr<std::atomic<int>>& state) {
    return state && state->load() != outputProceed;
}

// Claims the commit; false when the owner cancelled first.
bool claimCommit(const std::shared_ptr<std::atomic<int>>& state) {
    if (!state)
        return true;
    int expected = outputProceed;
    return state->compare_exchange_strong(expected, outputCommitting);
}

// Bytes of a freshly allocated image of that size and bit depth, rows padded to 32 bits as
// QImage pads them.
std::uint64_t imageBytes(QSize size, int depth) {
    if (size.width() <= 0 || size.height() <= 0)
        return 0;
    const std::uint64_t rowBits = multiplyResourceBytes(static_cast<std::uint64_t>(size.width()),
                                                        static_cast<std::uint64_t>(depth));
    const std::uint64_t rowBytes = addResourceBytes(rowBits, 31) / 32 * 4;
    return multiplyResourceBytes(rowBytes, static_cast<std::uint64_t>(size.height()));
}

// Formats the PNG encoder writes as they are; it converts every other one to a 32-bit copy.
bool pngWritesDirectly(QImage::Format format) {
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
        return true;
    default:
        return false;
    }
}

void writeFile(const QImage& composed, bool opaque, const QString& path, const QString& format,
               const std::shared_ptr<std::atomic<int>>& state,
               const WrittenNotCommitted& onWrittenNotCommitted, OutputResult& result) {
    const bool jpeg = isJpeg(format);
    QImage out = composed;
    if (jpeg && !opaque) {
        // JPEG has no alpha: lay the image over white so transparent areas do not turn black.
        QImage flattened(composed.size(), QImage::Format_RGB32);
        if (flattened.isNull()) {
            result.error = QStringLiteral("图片资源不足。");
            return;
        }
        flattened.fill(Qt::white);
        QPainter painter(&flattened);
        painter.drawImage(0, 0, composed);
        painter.end();
        out = flattened;
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return;
    }
    QImageWriter writer(&file, jpeg ? QByteArrayLiteral("jpg") : format.toLatin1());
    if (jpeg)
        writer.setQuality(92);
    if (!writer.write(out)) {
        // The encoders say only "Unknown error" when the file refused their bytes. Flushing
        // the refused rest into the discarded temporary file makes the file say why (a full
        // disk, a size limit), which is what the user can act on.
        result.error = writer.errorString();
        if (file.error() != QFileDevice::NoError && !file.flush())
            result.error = file.errorString();
        file.cancelWriting();
        return;
    }
    out = QImage();
    // QSaveFile::commit renames even when its final flush was refused, which would put a
    // truncated file in place of the old one and call it saved; so flush here, where a
    // refusal still discards the write.
    if (!file.flush()) {
        result.error = file.errorString();
        file.cancelWriting();
        return;
    }

    if (onWrittenNotCommitted)
        onWrittenNotCommitted();

    // The commit is decided here and nowhere earlier: a cancellation that arrived while the
    // encoder ran, or during the hook, still wins.
    if (!claimCommit(state)) {
        file.cancelWriting();
        result.canceled = true;
        return;
    }
    if (file.commit())
        result.saved = true;
    else
        result.error = file.errorString();
}

} // namespace

OutputResult prepareOutput(const QImage& source, const Content& content, double s,
                           const QString& path, const QString& format,
                           const std::shared_ptr<std::atomic<int>>& state,
                           const WrittenNotCommitted& onWrittenNotCommitted) {
    OutputResult result;
    if (canceled(state)) {
        result.canceled = true;
        return result;
    }
    try {
        result.image = rendering::composite(source, content, s, &result.error);
        if (result.image.isNull() || !result.error.isEmpty())
            return result;
        if (canceled(state)) {
            result.canceled = true;
            return result;
        }
        if (path.isEmpty())
            return result;
        // Marks are laid over their ground and never clear it, so a source without alpha (every
        // screen capture) composes to an opaque image, which encodes as JPEG the same without
        // a white canvas beneath it.
        const bool opaque = !source.hasAlphaChannel() || !result.image.hasAlphaChannel();
        writeFile(result.image, opaque, path, format, state, onWrittenNotCommitted, result);
    } catch (const std::bad_alloc&) {
        result.error = QStringLiteral("图片资源不足，请关闭部分图片后重试。");
    }
    return result;
}

std::uint64_t outputWorkingBytes(const QImage& source, const Content& content, double s,
                                 const QString& format) {
    if (source.isNull())
        return 0;
    const QSize selected = rendering::selectionPixelSize(source, content.selection, s);
    const bool whole = selected == source.size();
    const bool marked = !content.annotations.empty();

    std::uint64_t bytes = 0;
    QImage::Format composedFormat = source.format();
    if (!marked) {
        // The whole image is shared, but giving it device pixel ratio 1 detaches all of it.
        if (!whole)
            bytes = imageBytes(selected, source.depth());
        else if (source.devicePixelRatio() != 1.0)
            bytes = static_cast<std::uint64_t>(source.sizeInBytes());
    } else {
        composedFormat = QImage::Format_ARGB32;
        bytes = imageBytes(source.size(), 32);
        if (!whole)
            bytes = addResourceBytes(bytes, imageBytes(selected, 32));
        bytes = addResourceBytes(bytes, rendering::pathWorkingBytes(content));
        bytes = addResourceBytes(
            bytes, multiplyResourceBytes(rendering::rasterWorkingBytes(content),
                                         rendering::compositeBands(imageBytes(source.size(), 32))));
    }

    if (isJpeg(format)) {
        if (source.hasAlphaChannel())
            bytes = addResourceBytes(bytes, imageBytes(selected, 32));
    } else if (!pngWritesDirectly(composedFormat))
        bytes = addResourceBytes(bytes, imageBytes(selected, 32));
    return bytes;
}

} // namespace sorvani::application
