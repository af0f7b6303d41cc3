/*
 * Presents the clipboard's images as candidates to be tried in turn. The factory functions at the
 * end collect candidates, from the targets another program offers or from our own mime data, and
 * fetch nothing from the other program yet. Each next() drops the current representation and
 * prepares candidates until the header of one is acceptable; metadata() and decode() then work on
 * that one. After a failed decode a caller can go on with next() to reach another format. Failures
 * before any candidate exists are delivered as a source too, one that has only an error text.
 */
#include "platform/windows_clipboard_image.h"

#include "platform/clipboard_encoded_data.h"
#include "platform/x11/x11_selection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <vector>

namespace sorvani::platform {
namespace {

// Tried in this order; the BMP types carry a whole BMP file.
constexpr const char* pngTarget = "image/png";
// clipboardImageSourceWithTimeout names these four by index, so a further entry has to be added
// there as well.
constexpr const char* bmpTargets[] = {"image/bmp", "image/x-bmp", "image/x-MS-bmp",
                                      "image/x-win-bitmap"};

// One possible image, not yet checked. It takes one of three forms: a target to fetch through the
// transfer, encoded bytes of our own (`own` with a reader format), or a decoded image of our own
// (`own` with an empty format).
struct ImageCandidate {
    xcb_atom_t target = XCB_ATOM_NONE; // a target of the X transfer
    QByteArray readerFormat;           // "png" or "bmp"; empty for a held image
    QByteArray ownBytes;               // encoded bytes of our own clipboard
    QImage ownImage;                   // an image our own clipboard holds decoded
    bool own = false;
};

// A candidate that passed next(). Either `reader` works on the device in `data`, or `held` has the
// finished image and `reader` is null.
struct ImageRepresentation {
    EncodedData data;
    // Declared after `data`, so the reader goes before the device it reads.
    std::unique_ptr<QImageReader> reader;
    QImage held;
    QSize size{-1, -1};
    qint64 encodedBytes = 0;
    // Set by the first attempt to decode, whether it succeeds or not.
    bool decoded = false;
};

// The reader's (-1, -1) for an unreadable header fails on the width. The smallest int is refused
// because its absolute value, taken in next(), does not fit an int. A size of 100 × -50 passes for
// a bitmap but not for a PNG.
bool validHeaderSize(const QSize& size, const QByteArray& readerFormat) {
    const int width = size.width();
    const int height = size.height();
    if (width <= 0 || height == 0 || height == std::numeric_limits<int>::min())
        return false;
    // A top-down bitmap reports a negative height.
    return height > 0 || readerFormat == "bmp";
}

// Whether `size` is past what the image reader may allocate.
bool pastAllocationLimit(const QSize& size) {
    const int limitMiB = QImageReader::allocationLimit();
    // A limit of 0 means that the reader has none.
    if (limitMiB <= 0 || size.width() <= 0 || size.height() <= 0)
        return false;
    // Counts four bytes a pixel. Under a limit of 256 MiB, 10000 × 10000 needs 400,000,000 bytes
    // and is past the 268,435,456 allowed.
    return qint64(size.width()) * size.height() * 4 > qint64(limitMiB) * 1024 * 1024;
}

// The size a bitmap's header claims: the reader gives none for a size past its limits.
QSize claimedBitmapSize(QIODevice* device) {
    if (!device->seek(0))
        return {};
    // 26 bytes reach exactly to the end of the height: 14 of file header, then 4 each for the info
    // header's size, the width and the height. Peeking leaves the device at its start.
    const QByteArray header = device->peek(26);
    if (header.size() < 26 || !header.startsWith("BM"))
        return {};
    const auto* bytes = header.constData();
    const quint32 infoSize = qFromLittleEndian<quint32>(bytes + 14);
    // The 12-byte info header stores both sizes as unsigned 16-bit numbers; headers of 40 bytes
    // and more use signed 32-bit ones.
    if (infoSize == 12)
        return QSize(qFromLittleEndian<quint16>(bytes + 18),
                     qFromLittleEndian<quint16>(bytes + 20));
    if (infoSize < 40)
        return {};
    const qint32 width = qFromLittleEndian<qint32>(bytes + 18);
    const qint32 height = qFromLittleEndian<qint32>(bytes + 22);
    if (height == std::numeric_limits<qint32>::min())
        return {};
    return QSize(width, std::abs(height));
}

class X11ClipboardImageSource final : public ClipboardImageSource {
public:
    explicit X11ClipboardImageSource(qint64 budget)
        : budget(budget) {}

    bool next() override;
    ClipboardImageMetadata metadata() const override;
    QImage decode(QString* error) override;
    QString error() const override { return lastError; }

    // Set only when another program owns the clipboard. It has to live as long as the source,
    // because next() fetches through it.
    std::unique_ptr<x11::SelectionTransfer> transfer;
    qint64 budget = 0;
    std::vector<ImageCandidate> candidates;
    // Only moves forward, so a candidate that was rejected or used is not tried again.
    std::size_t nextCandidate = 0;
    std::unique_ptr<ImageRepresentation> current;
    // Why the last step failed; empty again after a successful next() or decode().
    QString lastError;
};

bool X11ClipboardImageSource::next() {
    // Released before the next fetch, so that the encoded data of two representations is not held
    // at once.
    current.reset();
    while (nextCandidate < candidates.size()) {
        const ImageCandidate& candidate = candidates[nextCandidate++];
        auto representation = std::make_unique<ImageRepresentation>();
        if (candidate.own && candidate.readerFormat.isEmpty()) {
            // Our own clipboard holds the image decoded; its pixel bytes stand for the encoded
            // ones.
            const QImage& image = candidate.ownImage;
            if (image.isNull()) {
                lastError = QStringLiteral("Clipboard image metadata is invalid: %1")
                                .arg(QStringLiteral("the image is empty"));
                continue;
            }
            // The size counted is that of the pixels in memory: 100 × 50 at 32 bits a pixel is
            // 20,000 bytes.
            if (!encodedLengthAllowed(quint64(image.sizeInBytes()), budget, &lastError))
                continue;
            representation->held = image;
            representation->size = image.size();
            representation->encodedBytes = qint64(image.sizeInBytes());
            lastError.clear();
            current = std::move(representation);
            return true;
        }
        const bool prepared =
            candidate.own
                ? representation->data.prepare(candidate.ownBytes, budget, &lastError)
                : representation->data.prepare(*transfer, candidate.target, budget, &lastError);
        if (!prepared)
            continue;
        representation->encodedBytes = representation->data.device->size();
        representation->reader = std::make_unique<QImageReader>(representation->data.device.get(),
                                                                candidate.readerFormat);
        // With both kinds of detection off, the bytes are read only as the format their target
        // announced, not as whatever else they resemble. Auto-transform stays off because a
        // rotation stored in the file could swap width and height, and decode() compares the
        // result with the header's size.
        representation->reader->setAutoDetectImageFormat(false);
        representation->reader->setDecideFormatFromContent(false);
        representation->reader->setAutoTransform(false);
        const QSize header = representation->reader->size();
        if (!validHeaderSize(header, candidate.readerFormat)) {
            // Chooses only the message; the candidate is rejected in both cases.
            const bool tooLarge =
                candidate.readerFormat == "bmp" &&
                pastAllocationLimit(claimedBitmapSize(representation->data.device.get()));
            lastError = tooLarge ? QStringLiteral("Clipboard image is too large.")
                                 : QStringLiteral("Clipboard image metadata is invalid: %1")
                                       .arg(representation->reader->errorString());
            continue;
        }
        // The -50 of a top-down bitmap becomes 50, the height of the decoded image.
        representation->size = QSize(header.width(), std::abs(header.height()));
        lastError.clear();
        current = std::move(representation);
        return true;
    }
    // The reason of the last rejected candidate is kept; this text serves when there is none, as
    // with an empty candidate list.
    if (lastError.isEmpty())
        lastError = QStringLiteral("Clipboard has no supported image representation.");
    return false;
}

ClipboardImageMetadata X11ClipboardImageSource::metadata() const {
    if (!current)
        return {};
    return {current->size, current->encodedBytes};
}

QImage X11ClipboardImageSource::decode(QString* error) {
    QImage image;
    QString text;
    if (!current) {
        text = QStringLiteral("No clipboard image representation was prepared.");
    } else if (current->decoded) {
        text = QStringLiteral("Clipboard image representation was already decoded.");
    } else {
        // Marked before reading, so a failed attempt uses up the representation too.
        current->decoded = true;
        QImage read = current->reader ? current->reader->read() : current->held;
        // An image of another size than metadata() announced is refused, so decisions a caller
        // based on the metadata hold for the pixels it gets.
        if (read.isNull() || read.size() != current->size) {
            text = QStringLiteral("Clipboard image decode failed: %1")
                       .arg(current->reader ? current->reader->errorString()
                                            : QStringLiteral("the image is empty"));
        } else {
            image = std::move(read);
        }
    }
    // After a success this is empty and clears an earlier failure.
    lastError = text;
    if (error)
        *error = text;
    return image;
}

// With no candidates, next() returns false at once and leaves this text in place, so the factories
// can report a failure without returning null.
std::unique_ptr<ClipboardImageSource> errorOnlySource(qint64 budget, const QString& text) {
    auto source = std::make_unique<X11ClipboardImageSource>(budget);
    source->lastError = text;
    return source;
}

} // namespace

std::unique_ptr<ClipboardImageSource> clipboardImageSource(qint64 budget) {
    return clipboardImageSourceWithTimeout(budget, clipboardTransferTimeout);
}

std::unique_ptr<ClipboardImageSource>
clipboardImageSourceWithTimeout(qint64 budget, std::chrono::milliseconds timeout) {
    QString error;
    std::unique_ptr<x11::SelectionTransfer> transfer =
        x11::SelectionTransfer::open("CLIPBOARD", timeout, &error);
    if (!transfer)
        return errorOnlySource(budget, error);
    auto source = std::make_unique<X11ClipboardImageSource>(budget);
    // The source is left without candidates or error, and next() supplies the message.
    if (transfer->owner() == XCB_WINDOW_NONE)
        return source;
    if (transfer->ownedByThisProcess()) {
        // QClipboard may be used only on the application's GUI thread.
        if (!onApplicationThread())
            return errorOnlySource(budget, ownClipboardThreadText());
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Null when Qt's clipboard does not own the selection; the call below turns that into an
        // error source.
        const QMimeData* own = clipboard && clipboard->ownsClipboard()
                                   ? clipboard->mimeData(QClipboard::Clipboard)
                                   : nullptr;
        return prepareClipboardImageSource(own, budget);
    }
    bool failed = false;
    QString reason;
    const std::optional<std::vector<xcb_atom_t>> offered = transfer->targets(&failed, &reason);
    if (failed)
        return errorOnlySource(budget,
                               clipboardStepError(QStringLiteral("Clipboard TARGETS"), reason));
    if (offered) {
        const std::vector<xcb_atom_t> wanted =
            x11::atoms(transfer->connection(),
                       {pngTarget, bmpTargets[0], bmpTargets[1], bmpTargets[2], bmpTargets[3]});
        // Candidates keep the order of `wanted`, so PNG at index 0 is tried before the bitmaps.
        // Only the names are compared here.
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            if (wanted[index] == XCB_ATOM_NONE ||
                std::find(offered->begin(), offered->end(), wanted[index]) == offered->end())
                continue;
            ImageCandidate candidate;
            candidate.target = wanted[index];
            candidate.readerFormat = index == 0 ? QByteArray("png") : QByteArray("bmp");
            source->candidates.push_back(std::move(candidate));
        }
    }
    source->transfer = std::move(transfer);
    return source;
}

std::unique_ptr<ClipboardImageSource> prepareClipboardImageSource(const QMimeData* data,
                                                                  qint64 budget) {
    if (!data)
        return errorOnlySource(budget, QStringLiteral("Clipboard data object is unavailable."));
    auto source = std::make_unique<X11ClipboardImageSource>(budget);
    // The bytes and the image are implicitly shared with `data`: nothing is copied here.
    const auto addBytes = [&](const char* format, const char* readerFormat) {
        const QString name = QString::fromLatin1(format);
        if (!data->hasFormat(name))
            return;
        ImageCandidate candidate;
        candidate.own = true;
        candidate.readerFormat = readerFormat;
        candidate.ownBytes = data->data(name);
        source->candidates.push_back(std::move(candidate));
    };
    addBytes(pngTarget, "png");
    for (const char* bmp : bmpTargets)
        addBytes(bmp, "bmp");
    // Comes last, so encoded bytes are preferred. The reader format stays empty, which is how
    // next() recognises a decoded image; one that does not convert to QImage is null and is
    // rejected there.
    if (data->hasImage()) {
        ImageCandidate candidate;
        candidate.own = true;
        candidate.ownImage = qvariant_cast<QImage>(data->imageData());
        source->candidates.push_back(std::move(candidate));
    }
    return source;
}

} // namespace sorvani::platform
