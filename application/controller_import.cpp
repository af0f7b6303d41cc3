// The image import queue: a batch of paths checked, read on the pool and pinned one at a time.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "platform/windows_integration.h"
#include "ui/editor.h"

#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent>

#include <limits>
#include <new>

namespace sorvani::application {

namespace {

// Turns a batch of image files into pins one file at a time, with the decoding on the pool and the
// rest in short turns of the event loop. startImport reserves memory for the paths, drops
// duplicates and takes the output lock; importNext checks the head of the queue and starts a read;
// finishImportRead creates the pin, and showImportedPin brings it up before the next file. Queue,
// counters and details are shared controller state, so two batches must not overlap. A batch that
// took the lock ends in endImport, which releases it and reports the totals.
constexpr qint64 pathBytesPerUnit = 16;
// A flat charge on top of the length: a path of 100 characters costs (100 + 32) * 16 = 2112 bytes.
constexpr qint64 pathOverheadUnits = 32;
// Charged from the start of a read until it finishes: 4000 by 3000 pixels count as 144,000,000
// bytes.
constexpr qint64 readBytesPerPixel = 12;

bool supportedFormat(const QByteArray& format) {
    return format == "png" || format == "jpg" || format == "jpeg";
}

// Two paths are one item only when they lead to the same file: case matters on this system.
QString importKey(const QString& path) {
    const QFileInfo info(path);
    // The canonical path is empty for a missing file; such a path is keyed by its absolute form,
    // so it still reaches the queue and gets reported there.
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

// Clamps instead of wrapping, because a huge estimate turned negative would pass the budget
// comparisons.
qint64 saturated(std::uint64_t bytes) {
    return bytes > std::uint64_t(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : qint64(bytes);
}

} // namespace

// Judges by the suffix alone; the readers below look at the content, so a renamed file of another
// format gets past here but not past them.
bool imagePath(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("png") || suffix == QLatin1String("jpg") ||
           suffix == QLatin1String("jpeg");
}

// Runs on a pool thread and works from its arguments without touching the controller. Failures
// come back as a null image with a text, including running out of memory, so no bad_alloc reaches
// the future.
ImportResult readImportFile(const QString& path, const QByteArray& identity,
                            const QSize& expectedSize) {
    try {
        const QFileInfo before(path);
        const qint64 size = before.size();
        const QDateTime modified = before.fileTime(QFileDevice::FileModificationTime);
        const QString canonical = before.canonicalFilePath();

        // The allocation limit is process-wide and set once at start-up, never from here.
        QImageReader reader(path);
        reader.setDecideFormatFromContent(true);
        // Orientation is applied while reading, whereas size() keeps reporting the stored
        // dimensions. The size check below therefore compares like with like, even if a 3000 by
        // 2000 photo comes out as 2000 by 3000.
        reader.setAutoTransform(true);
        if (!supportedFormat(reader.format()))
            return {QImage(), QStringLiteral("仅支持 PNG、JPEG，或图片无法读取。")};
        // Admission and the memory charge were based on the expected size, so other dimensions are
        // refused before anything is decoded.
        if (reader.size() != expectedSize)
            return {QImage(), QStringLiteral("读取期间文件尺寸发生变化，请重新选择。")};
        if (reader.supportsAnimation() || reader.imageCount() > 1)
            return {QImage(), QStringLiteral("不支持动图或多页图片。")};
        ImportResult result;
        if (!reader.read(&result.image)) {
            result.image = QImage();
            result.error = reader.errorString();
        } else {
            // The conversion returns a null image when it cannot allocate, which has to be told
            // apart from a successful read.
            result.image = result.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (result.image.isNull())
                return {QImage(), QStringLiteral("图片资源不足。")};
        }

        QFileInfo after(path);
        after.refresh();
        // This also runs after a failed decode, so a file rewritten during the read is reported as
        // changed rather than as broken. An empty identity means there is nothing to compare, and
        // the other three checks decide.
        if (!after.exists() || after.size() != size ||
            after.fileTime(QFileDevice::FileModificationTime) != modified ||
            after.canonicalFilePath() != canonical ||
            (!identity.isEmpty() && platform::fileIdentity(path) != identity))
            return {QImage(), QStringLiteral("读取期间文件发生变化，请重新选择。")};
        return result;
    } catch (const std::bad_alloc&) {
        return {QImage(), QStringLiteral("图片资源不足。")};
    }
}

// True means only that the batch was handed over: pins appear later, and a refusal over the budget
// is reported through feedback.
bool Controller::importFiles(const QStringList& paths) {
    if (!entryAvailable())
        return false;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return false;
    feedbackArea_ = availableAt(QCursor::pos());
    startImport(paths, std::nullopt, request, QStringLiteral("file"));
    return true;
}

void Controller::openFiles() {
    if (!entryAvailable())
        return;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;
    feedbackArea_ = availableAt(QCursor::pos());
    heldSnapshot_.reset();
    // The file dialog runs a nested event loop, so the flag must be up and the guards refreshed
    // before it opens, or hotkeys could fire over it.
    promptOpen_ = true;
    refreshGuards();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QFileInfo desktop(folder);
    if (folder.isEmpty() || !desktop.isDir() || !desktop.isReadable()) {
        feedback(QStringLiteral("桌面位置暂时无法访问，请在文件选择窗口中选择其他文件夹。"), true,
                 true);
        folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    }
    const QStringList chosen =
        QFileDialog::getOpenFileNames(nullptr, QStringLiteral("打开图片并置顶"), folder,
                                      QStringLiteral("图片 (*.png *.jpg *.jpeg)"));
    promptOpen_ = false;
    refreshGuards();
    if (chosen.isEmpty()) {
        recordOperation(QStringLiteral("pin"), QStringLiteral("file"), QStringLiteral("cancel"), -1,
                        QString());
        finishFeedbackRequest(request);
        return;
    }
    startImport(chosen, std::nullopt, request, QStringLiteral("file"));
}

void Controller::startImport(const QStringList& paths, std::optional<quint64> clipboardSequence,
                             quint64 request, const QString& trigger) {
    importTrigger_ = trigger;
    importTimer_.start();
    qint64 reserved = 0;
    bool fits = true;
    for (const QString& path : paths) {
        const qint64 cost = saturated(multiplyResourceBytes(
            std::uint64_t(path.size() + pathOverheadUnits), pathBytesPerUnit));
        // Written as a subtraction because adding a saturated cost to the reserved sum could
        // overflow.
        if (budget_ - reserved < cost) {
            fits = false;
            break;
        }
        reserved += cost;
    }
    // A refusal leaves before the queue, the counters and the lock are touched, so there is
    // nothing to undo.
    if (!fits || resourceBytes() > budget_ - reserved) {
        feedback(
            QStringLiteral("文件列表或结果详情超过资源预算，本批未处理，请减少所选文件后重试。"),
            true, true, nullptr, {}, feedbackArea_, QString(), request);
        return;
    }
    // The path reservation goes on top of what the feedback request already holds. A negative
    // holding counts as zero, since the sum is made in unsigned numbers.
    qint64& held = requests_[request];
    held = saturated(
        addResourceBytes(std::uint64_t(std::max<qint64>(held, 0)), std::uint64_t(reserved)));

    importRequest_ = request;
    importSequence_ = clipboardSequence;
    importDetails_.clear();
    importPinned_ = importSkipped_ = importFailed_ = importUnprocessed_ = 0;
    importQueue_.clear();
    importIdentities_.clear();
    QSet<QString> keys;
    // The first of several equal paths keeps its place in the queue; with a.png and ./a.png the
    // second counts as skipped.
    for (const QString& path : paths) {
        if (keys.contains(importKey(path))) {
            ++importSkipped_;
            continue;
        }
        keys.insert(importKey(path));
        importQueue_.append(path);
    }
    importArea_ = feedbackArea_.isValid() ? feedbackArea_ : availableAt(QCursor::pos());
    // The import borrows the output lock without naming an editor, so copy and save answer busy
    // until endImport calls unlock.
    outputRunning_ = true;
    refreshGuards();
    toolbar_.hide();
    importNext();
}

// Only a batch from the clipboard carries a sequence number. When the number has moved on, the
// remaining paths are counted and listed as unprocessed, and the sequence is dropped so that this
// happens once; pins already made stay.
bool Controller::importSourceCurrent() {
    if (importQueue_.isEmpty() || !importSequence_ ||
        clipboardSequenceReader_() == *importSequence_)
        return true;
    importUnprocessed_ += int(importQueue_.size());
    importDetails_.append(
        QStringLiteral("剪贴板文件列表在本次读取期间发生变化，已接收图片保留，剩余项目未处理。") +
        QStringLiteral("\n未处理：") + importQueue_.join(QLatin1Char('\n')));
    importQueue_.clear();
    importSequence_.reset();
    return false;
}

// Going through the event loop instead of calling importNext directly keeps a long run of skipped
// files from deepening the stack and lets other events in between.
void Controller::queueImportNext() {
    QTimer::singleShot(0, this, [this] { importNext(); });
}

void Controller::importNext() {
    // The result can be ignored: a stale batch has just had its queue emptied and falls into the
    // ending below.
    importSourceCurrent();
    if (importQueue_.isEmpty()) {
        endImport();
        return;
    }
    const QString path = importQueue_.takeFirst();
    const QFileInfo info(path);
    const QString name = info.fileName();
    const auto failed = [&](const QString& text) {
        ++importFailed_;
        importDetails_.append(name + QStringLiteral("：") + text);
    };
    const auto queuedLine = [this] {
        return importQueue_.isEmpty() ? QString()
                                      : QLatin1Char('\n') + importQueue_.join(QLatin1Char('\n'));
    };
    // Skipped items are only counted, while failed ones also get a line in the details.
    if (!platform::isRecognizedImagePath(path) || info.isDir()) {
        ++importSkipped_;
        queueImportNext();
        return;
    }
    if (!imagePath(path)) {
        failed(QStringLiteral("仅支持 PNG、JPEG"));
        queueImportNext();
        return;
    }
    if (!info.isFile()) {
        failed(QStringLiteral("文件不存在或无法读取"));
        queueImportNext();
        return;
    }
    const QByteArray identity = platform::fileIdentity(path);
    // A second duplicate check, for different paths that share one file identity. An empty
    // identity proves nothing, so such a file goes on.
    if (!identity.isEmpty() && !importIdentities_.insert(identity).second) {
        ++importSkipped_;
        queueImportNext();
        return;
    }
    if (pinCount() >= pinLimit) {
        // The current path has already left the queue, hence the extra one: with four paths still
        // waiting, five are unprocessed.
        importUnprocessed_ += int(importQueue_.size()) + 1;
        importDetails_.append(QStringLiteral("已达到最多置顶 10 张图片；未处理：") + path +
                              queuedLine());
        importQueue_.clear();
        queueImportNext();
        return;
    }
    QSize size;
    {
        // Asks for the format and dimensions without decoding, so that an image too large for the
        // budget is refused before its pixels take memory.
        QImageReader reader(path);
        reader.setDecideFormatFromContent(true);
        const QByteArray format = reader.format();
        if (!format.isEmpty() && !supportedFormat(format)) {
            failed(QStringLiteral("仅支持 PNG、JPEG"));
            queueImportNext();
            return;
        }
        size = reader.size();
    }
    QString refusal;
    if (!admit(size.width(), size.height(), &refusal)) {
        failed(refusal);
        // Only the wording tells the two refusals apart: a text with the word for budget stops the
        // whole batch, another one costs just this file. Changing that message elsewhere changes
        // the flow here.
        if (refusal.contains(QStringLiteral("预算"))) {
            importUnprocessed_ += int(importQueue_.size());
            if (!importQueue_.isEmpty())
                importDetails_.append(QStringLiteral("未处理：") +
                                      importQueue_.join(QLatin1Char('\n')));
            importQueue_.clear();
        }
        queueImportNext();
        return;
    }
    readBytes_ = saturated(multiplyResourceBytes(
        multiplyResourceBytes(std::uint64_t(size.width()), std::uint64_t(size.height())),
        readBytesPerPixel));
    // Connected before the future is set, so a quick finish is not missed, and for one shot only,
    // so this path is not handed over again when the next read ends.
    connect(
        &importWatcher_, &QFutureWatcherBase::finished, this,
        [this, path] { finishImportRead(path); }, Qt::SingleShotConnection);
    importWatcher_.setFuture(QtConcurrent::run(&pool_, &readImportFile, path, identity, size));
}

void Controller::finishImportRead(const QString& path) {
    QFuture<ImportResult> future = importWatcher_.future();
    // A future without a result yields an empty one, whose null image takes the failure path
    // below.
    ImportResult result = future.resultCount() > 0 ? future.result() : ImportResult{};
    importWatcher_.setFuture(QFuture<ImportResult>());
    readBytes_ = 0;
    if (importSequence_ && clipboardSequenceReader_() != *importSequence_) {
        // The path goes back to the head so that it is counted and listed with the rest: two
        // waiting paths and this one make three unprocessed.
        importQueue_.prepend(path);
        importSourceCurrent();
        queueImportNext();
        return;
    }
    QString refusal;
    ui::Editor* pin = nullptr;
    // Admission is repeated with the real image, because orientation may have swapped its sides
    // and other work may have used memory during the read.
    if (!result.image.isNull() && admit(result.image.width(), result.image.height(), &refusal)) {
        pin = createPin(result.image, Origin::ImageFile, visibleArea(importArea_), importPinned_);
        // If a pin is still allowed, its creation failed for lack of resources; otherwise
        // pinAvailable supplies the reason for the refusal.
        if (!pin && pinAvailable())
            refusal = QStringLiteral("图片资源不足。");
        else if (!pin)
            pinAvailable(&refusal);
    }
    if (pin) {
        recordOperation(QStringLiteral("pin"), importTrigger_, QStringLiteral("success"),
                        importTimer_.elapsed(), QString());
        ++importPinned_;
        showImportedPin(pin);
        return;
    }
    ++importFailed_;
    importDetails_.append(QFileInfo(path).fileName() + QStringLiteral("：") +
                          (result.image.isNull() ? result.error : refusal));
    queueImportNext();
}

// A pin's windows are built one a turn after the pin itself, and shown in a turn of their own:
// each native window costs round trips to the display server, and no turn holds more than one
// of them. The queue moves on only once the pin is up.
void Controller::showImportedPin(const QPointer<ui::Editor>& pin) {
    QTimer::singleShot(0, this, [this, pin] {
        // Closed or deleted meanwhile (the program quitting): nothing is left to show.
        if (!pin || pin->closing) {
            queueImportNext();
        } else if (pin->prepareWindows()) {
            showImportedPin(pin);
        } else {
            pin->show();
            queueImportNext();
        }
    });
}

void Controller::endImport() {
    importIdentities_.clear();
    // Copied before the member is cleared, since the closing feedback still needs the number.
    const quint64 request = importRequest_;
    importRequest_ = 0;
    importSequence_.reset();
    unlock();
    // Failures are recorded here, one for each failed file; successes were recorded as their pins
    // were made.
    for (int item = 0; item < importFailed_; ++item)
        recordOperation(QStringLiteral("pin"), importTrigger_, QStringLiteral("failure"), -1,
                        QStringLiteral("image_read"));
    const QString summary = QStringLiteral("已置顶 %1 张，失败 %2 项，跳过 %3 项，未处理 %4 项。")
                                .arg(importPinned_)
                                .arg(importFailed_)
                                .arg(importSkipped_)
                                .arg(importUnprocessed_);
    // With details, or with nothing pinned, the request passes to the feedback. A batch that
    // pinned images and has no details finishes its request first and shows only the totals.
    if (!importDetails_.isEmpty()) {
        feedback(summary, true, true, nullptr, {}, importArea_,
                 importDetails_.join(QLatin1Char('\n')), request);
    } else if (importPinned_ > 0) {
        finishFeedbackRequest(request);
        feedback(summary, false, false, nullptr, {}, importArea_);
    } else {
        feedback(summary, true, true, nullptr, {}, importArea_, QString(), request);
    }
    importDetails_.clear();
}

} // namespace sorvani::application
