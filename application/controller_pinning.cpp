// The pin command: the file manager's selection, else the clipboard's files, else its image.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "platform/windows_clipboard_image.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QMimeData>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace sorvani::application {

namespace {

// Decoding reserves this much for each pixel, on top of the encoded bytes. A 1000 x 1000 image
// with 500,000 encoded bytes needs 24,500,000 free before decode() runs.
constexpr qint64 clipboardBytesPerPixel = 24;

// The local path of a file URL taken from mime data, through the same rules as a clipboard
// file list (localhost, strict UTF-8, absolute path), never a bare `toLocalFile`.
std::optional<QString> fileUrlPath(const QUrl& url, qint64 budget) {
    if (!url.isValid())
        return std::nullopt;
    // The URL is written back as a one-line list. toEncoded() percent-encodes line breaks, so a
    // file name holding one can't split into two entries.
    const platform::ClipboardFileList parsed =
        platform::parseClipboardFileList(url.toEncoded() + "\r\n", false, budget);
    if (!parsed.error.isEmpty() || parsed.paths.size() != 1 ||
        !platform::fullyQualifiedClipboardPath(parsed.paths.front()))
        return std::nullopt;
    return parsed.paths.front();
}

} // namespace

// One factor scales both sides, so the aspect ratio holds, and the 1.0 keeps small images from
// being enlarged. For 3000 x 1000 in a 1920 x 1080 area the candidates are 1.0, 0.416 and 0.702,
// which gives 1248 x 416. A null area gives scale 0 and so a 1 x 1 pin.
QSize initialPinSize(const QSize& image, const QRect& area) {
    if (image.width() <= 0 || image.height() <= 0)
        return QSize(1, 1);
    const double scale =
        std::min({1.0, 0.65 * double(area.right() - area.left() + 1) / image.width(),
                  0.65 * double(area.bottom() - area.top() + 1) / image.height()});
    // Very flat images would round to zero: a height of 3 at scale 0.1 is 0.3, lifted here to 1.
    const auto side = [scale](int length) {
        return std::max(1, int(std::lround(double(length) * scale)));
    };
    return QSize(side(image.width()), side(image.height()));
}

void Controller::pinError(const QString& text, quint64 request, const QString& detail) {
    feedback(text, true, true, nullptr, {}, feedbackArea_, detail, request);
}

ui::Editor* Controller::showPin(const QImage& image, Origin origin, const QRect& area,
                                std::optional<int> cascade) {
    ui::Editor* editor = createPin(image, origin, area, cascade);
    if (editor)
        editor->show();
    return editor;
}

ui::Editor* Controller::createPin(const QImage& image, Origin origin, const QRect& area,
                                  std::optional<int> cascade) {
    // The pin belongs to the screen of the area it is placed in; asking where the pointer is
    // would wait on the server, once a pin of a batch.
    ui::Editor* editor = createEditor(
        makeSession(image, 1.0, origin,
                    area.isValid() ? std::optional<QPoint>(area.center()) : std::nullopt),
        false);
    if (!editor)
        return nullptr;

    const QSize size = initialPinSize(image.size(), area);
    int left = (area.left() + area.right()) / 2 - size.width() / 2;
    int top = (area.top() + area.bottom()) / 2 - size.height() / 2;
    if (cascade) {
        // Later pins of a batch step down and right, but never leave the area.
        const auto clamped = [](int target, int start, int room) {
            // room is the slack between area and pin, and free counts the possible positions. With
            // 672 of slack the pin stays between 8 and 664 from the start, so an offset of 815
            // lands on 664. Tighter areas shrink the margin, and a pin larger than the area sits
            // at its start.
            const int free = room + 1;
            const int margin = free > 15 ? 8 : free >= 2 ? free / 2 : 0;
            return std::min(std::max(target, start + margin), start + std::max(room, 0) - margin);
        };
        left = clamped(left + 24 * *cascade, area.left(), area.width() - size.width());
        top = clamped(top + 24 * *cascade, area.top(), area.height() - size.height());
    }
    editor->resize(size);
    editor->move(left, top);
    return editor;
}

// Settles which selection the command works on and passes it to pinFromSnapshot. The two early
// returns come before the code that uses up heldSnapshot_ and pinSourceWindow_.
void Controller::pinFromSource(const QString& trigger) {
    if (!entryAvailable())
        return;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;
    platform::SelectionSnapshot snapshot;
    if (heldSnapshot_) {
        // A held snapshot serves one command. Left in place, it would make the next pin use an old
        // selection.
        snapshot = *heldSnapshot_;
        heldSnapshot_.reset();
    } else {
        snapshot = platform::snapshotSelection(pinSourceWindow_);
    }
    pinSourceWindow_ = 0;
    pinFromSnapshot(snapshot, request, trigger);
}

// The snapshot's clipboard sequence number is compared again after the clipboard reads below, so
// content copied while the command runs is reported as a change and not pinned.
void Controller::pinFromSnapshot(const platform::SelectionSnapshot& snapshot, quint64 request,
                                 const QString& trigger) {
    // Set before the first possible failure, because pinError shows its message in this area.
    feedbackArea_ = availableAt(snapshot.origin);
    if (snapshot.status == platform::SelectionResult::Failed) {
        pinError(snapshot.error, request);
        return;
    }
    if (snapshot.status == platform::SelectionResult::ImagesFound) {
        startImport(snapshot.paths, std::nullopt, request, trigger);
        return;
    }
    const quint64 sequence = snapshot.clipboardSequence;
    const auto clipboardChanged = [this, sequence] {
        return clipboardSequenceReader_() != sequence;
    };
    const QString listChanged = QStringLiteral("剪贴板文件列表已变化，请重新置顶。");
    if (clipboardChanged()) {
        pinError(QStringLiteral("剪贴板在本次操作开始后发生变化，请重新执行置顶。"), request);
        return;
    }

    platform::ClipboardFileList list;
    outputRunning_ = true;
    refreshGuards();
    // All free budget is held while the list is read, because its size isn't known yet. The max
    // covers use that is already over budget; the reader itself gets an eighth of what is free.
    const qint64 free = std::max<qint64>(0, budget_ - resourceBytes());
    readBytes_ = free;
    try {
        list = clipboardFileListReader_(free / 8);
    } catch (const std::bad_alloc&) {
        readBytes_ = 0;
        unlock();
        pinError(QStringLiteral("文件列表资源不足，请减少所选文件后重试。"), request);
        return;
    }
    readBytes_ = 0;
    unlock();
    if (clipboardChanged()) {
        pinError(listChanged, request);
        return;
    }
    if (!list.error.isEmpty()) {
        pinError(QStringLiteral("剪贴板文件列表无效或无法读取，请重新复制本地图片文件。"), request,
                 list.error);
        return;
    }

    QStringList candidates;
    bool invalidEntry = false;
    bool fileUrlSeen = false;
    // A list that is present but empty stays in this branch and ends in the error below; it
    // doesn't fall through to the URLs or the image.
    if (list.present) {
        candidates = list.paths;
    } else if (const QMimeData* data = clipboardMimeReader_ ? clipboardMimeReader_() : nullptr;
               data && data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            // Web links are passed over without being counted as errors, so an image copied along
            // with its web address can still be pinned.
            if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
                continue;
            fileUrlSeen = true;
            if (const std::optional<QString> path = fileUrlPath(url, free / 8))
                candidates.append(*path);
            else
                invalidEntry = true;
        }
    }
    // fileUrlSeen is tested, not candidates, so a file URL that failed to parse leads to the list
    // error and not to pinning an image from the same clipboard.
    if (!list.present && !fileUrlSeen) {
        pinClipboardImage(request, trigger, sequence);
        return;
    }
    if (clipboardChanged()) {
        pinError(listChanged, request);
        return;
    }
    if (invalidEntry || candidates.isEmpty()) {
        pinError(QStringLiteral("剪贴板文件列表为空或无效，请重新复制本地图片文件。"), request);
        return;
    }
    startImport(candidates, sequence, request, trigger);
}

// Steps through what the clipboard source offers until one entry decodes. A clipboard change, a
// refused size or a lack of budget ends the search; a failed decode moves on to the next entry.
void Controller::pinClipboardImage(quint64 request, const QString& trigger, quint64 sequence) {
    if (QString full; !pinAvailable(&full)) {
        pinError(full, request);
        return;
    }
    const QString changed = QStringLiteral("读取期间剪贴板已变化，请重新置顶。");
    const QString overBudget = QStringLiteral("图片资源预算不足，请先关闭部分置顶图片。");
    outputRunning_ = true;
    refreshGuards();
    // One exit for every path below: the reservation and the lock end with the command.
    QString failure;
    QString detail;
    try {
        const qint64 free = std::max<qint64>(0, budget_ - resourceBytes());
        readBytes_ = free;
        std::unique_ptr<platform::ClipboardImageSource> source = clipboardImageReader_(free / 2);
        QImage image;
        QString decodeError;
        while (source && failure.isEmpty()) {
            // next() runs under the full reservation because the size is unknown until metadata()
            // answers. The figure then drops to zero for the budget test and rises to need for the
            // decode.
            readBytes_ = free;
            if (!source->next())
                break;
            const platform::ClipboardImageMetadata metadata = source->metadata();
            readBytes_ = 0;
            if (clipboardSequenceReader_() != sequence) {
                failure = changed;
                break;
            }
            const qint64 width = metadata.size.width();
            const qint64 height = metadata.size.height();
            if (!admit(width, height, &failure))
                break;
            const std::uint64_t pixels =
                multiplyResourceBytes(std::uint64_t(width), std::uint64_t(height));
            // A negative byte count or a sum beyond qint64 must not pass as a small number: the
            // first becomes kSaturatedBytes, the second -1, and the test below refuses both.
            const std::uint64_t needed = addResourceBytes(
                metadata.encodedBytes < 0 ? kSaturatedBytes : std::uint64_t(metadata.encodedBytes),
                multiplyResourceBytes(clipboardBytesPerPixel, pixels));
            const qint64 need =
                needed > std::uint64_t(std::numeric_limits<qint64>::max()) ? -1 : qint64(needed);
            // need is compared with budget_ before it is subtracted, so the difference can't be
            // negative. With a budget of 100, need 30 and 75 in use, 75 > 70 refuses.
            if (metadata.encodedBytes < 0 || metadata.encodedBytes > budget_ || need < 0 ||
                need > budget_ || resourceBytes() > budget_ - need) {
                failure = overBudget;
                break;
            }
            readBytes_ = need;
            QString error;
            QImage decoded = source->decode(&error);
            if (!error.isEmpty())
                decodeError = error;
            if (clipboardSequenceReader_() != sequence) {
                failure = changed;
                break;
            }
            if (!decoded.isNull()) {
                if (decoded.size() != metadata.size) {
                    failure = QStringLiteral("剪贴板图片尺寸在读取期间发生变化，请重新复制。");
                    break;
                }
                image = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                // Conversion returns null when it can't allocate the new image; throwing joins the
                // out-of-memory path below.
                if (image.isNull())
                    throw std::bad_alloc();
                break;
            }
            readBytes_ = 0;
        }
        if (failure.isEmpty() && image.isNull()) {
            failure = QStringLiteral("剪贴板中没有可用图片，或图片无法读取。");
            // The source's own error must be read before reset(). Without a source the empty
            // decodeError is used.
            detail = decodeError.isEmpty() && source ? source->error() : decodeError;
        }
        // The source goes first, so its memory stays covered by the reservation until it is
        // released.
        source.reset();
        readBytes_ = 0;
        if (failure.isEmpty() && clipboardSequenceReader_() != sequence)
            failure = changed;
        if (failure.isEmpty())
            admit(image.width(), image.height(), &failure);
        // When no pin is made, pinAvailable both decides and reports: at the limit it returns
        // false and has already put its message in failure, otherwise the resource message is set.
        if (failure.isEmpty() &&
            !showPin(image, Origin::ClipboardImage, visibleArea(feedbackArea_), std::nullopt) &&
            pinAvailable(&failure))
            failure = QStringLiteral("图片资源不足，请先关闭部分置顶图片后重试。");
        if (failure.isEmpty()) {
            recordOperation(QStringLiteral("pin"), trigger, QStringLiteral("success"), -1,
                            QString());
            finishFeedbackRequest(request);
        }
    } catch (const std::bad_alloc&) {
        failure = QStringLiteral("图片资源不足，请先关闭部分置顶图片后重试。");
        detail.clear();
    }
    // An exception can skip the earlier reset, so the reservation is cleared here for both ways
    // out.
    readBytes_ = 0;
    unlock();
    if (!failure.isEmpty())
        pinError(failure, request, detail);
}

} // namespace sorvani::application
