/*
 * Turns one clipboard target into an in-memory, read-only device without exceeding a byte budget.
 * A conversion's reply takes one of two paths: a plain reply has its length checked and is then
 * read in one go, while an incremental one is wrapped in a stream and copied chunk by chunk. Bytes
 * the process already holds skip the conversion but pass the same length check. Whichever path
 * runs, the caller's device is replaced only after the whole fetch has succeeded.
 */
#include "platform/clipboard_encoded_data.h"

#include <QBuffer>

#include <algorithm>
#include <limits>

namespace sorvani::platform {
namespace {

constexpr qint64 streamReadBytes = 16 * 1024;

QString budgetText() {
    return QStringLiteral("Clipboard encoded data exceeds the available resource budget.");
}

std::unique_ptr<QIODevice> openBuffer(const QByteArray& bytes, QString* error) {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    if (!buffer->open(QIODevice::ReadOnly)) {
        *error = buffer->errorString();
        return nullptr;
    }
    return buffer;
}

// The INCR reply of a conversion, read through the transfer that made it.
class IncrementalStream final : public ClipboardStream {
public:
    // Holds only a reference, so the transfer must outlive the stream. In this code the stream
    // lives inside one `prepare` call, which has copied all the data before it returns.
    explicit IncrementalStream(x11::SelectionTransfer& transfer)
        : transfer(transfer) {}
    qint64 read(char* buffer, qint64 maximum, QString* error) override {
        QString reason;
        const std::int64_t count = transfer.readIncremental(buffer, maximum, &reason);
        if (count < 0)
            *error = clipboardStepError(QStringLiteral("Clipboard stream Read"), reason);
        return count;
    }

private:
    x11::SelectionTransfer& transfer;
};

} // namespace

QString ownClipboardThreadText() {
    return QStringLiteral(
        "This program's own clipboard can be read only on its application thread.");
}

QString clipboardStepError(const QString& step, const QString& reason) {
    // Both values go in with one `arg` call, so a "%2" inside the step text is not taken for a
    // placeholder.
    return QStringLiteral("%1 failed (%2).").arg(step, reason);
}

bool encodedLengthAllowed(quint64 length, qint64 budget, QString* error) {
    // The upper bound keeps later casts to signed sizes from turning negative.
    if (length == 0 || length > quint64(std::numeric_limits<qint64>::max())) {
        *error = QStringLiteral("Clipboard data has an invalid encoded length.");
        return false;
    }
    // The sign is tested first because a negative budget cast to unsigned would become a huge
    // allowance.
    if (budget <= 0 || quint64(budget) < length) {
        *error = budgetText();
        return false;
    }
    return true;
}

std::unique_ptr<QIODevice> bufferedStream(ClipboardStream& stream, qint64 budget, QString* error) {
    if (budget < 1) {
        *error = budgetText();
        return nullptr;
    }
    QByteArray bytes;
    char scratch[streamReadBytes];
    for (;;) {
        // Example with a budget of 20000 and full reads: 16384 bytes are requested, then 3616,
        // then 1. That last read must return 0; one more byte fails the whole copy.
        const qint64 room = budget - qint64(bytes.size());
        // With the budget used up, one byte more tells whether the data goes on past it.
        const qint64 request = room <= 1 ? 1 : std::min(room, streamReadBytes);
        QString readError;
        const qint64 count = stream.read(scratch, request, &readError);
        if (count < 0) {
            *error = readError;
            return nullptr;
        }
        // A count above the request would make the append below read past the end of `scratch`.
        if (count > request) {
            *error = QStringLiteral("Clipboard stream Read returned an invalid byte count.");
            return nullptr;
        }
        if (count == 0)
            break;
        if (count > room) {
            *error = budgetText();
            return nullptr;
        }
        const qint64 needed = qint64(bytes.size()) + count;
        if (needed > qint64(bytes.capacity())) {
            const qint64 capacity = qint64(bytes.capacity());
            // Capacity doubles to keep copying rare but is capped at the budget. Comparing with
            // half the budget first also keeps `capacity * 2` from overflowing.
            const qint64 grown =
                capacity > budget / 2 ? budget : std::min(budget, std::max(needed, capacity * 2));
            bytes.reserve(qsizetype(grown));
        }
        bytes.append(scratch, qsizetype(count));
    }
    if (bytes.isEmpty()) {
        *error = QStringLiteral("Clipboard stream contains no encoded data.");
        return nullptr;
    }
    bytes.squeeze();
    return openBuffer(bytes, error);
}

bool EncodedData::prepare(x11::SelectionTransfer& transfer, xcb_atom_t target, qint64 budget,
                          QString* error) {
    error->clear();
    const QString step = QStringLiteral("Clipboard image GetData");
    const x11::SelectionTransfer::Conversion conversion = transfer.convert(target);
    if (conversion.outcome == x11::SelectionTransfer::Outcome::Refused) {
        *error = clipboardStepError(step, QStringLiteral("the owner refused the conversion"));
        return false;
    }
    if (conversion.outcome == x11::SelectionTransfer::Outcome::Failed) {
        *error = clipboardStepError(step, conversion.reason);
        return false;
    }
    std::unique_ptr<QIODevice> fetched;
    // `encodedLengthAllowed` is not used for this branch because it refuses 0, which is acceptable
    // as an announced lower bound.
    if (conversion.incremental) {
        // The owner's announced size is a lower bound: beyond the budget, no chunk is worth
        // waiting for.
        if (budget <= 0 || conversion.length > quint64(budget)) {
            *error = budgetText();
            return false;
        }
        IncrementalStream stream(transfer);
        fetched = bufferedStream(stream, budget, error);
    } else {
        if (!encodedLengthAllowed(conversion.length, budget, error))
            return false;
        QByteArray bytes;
        QString reason;
        if (!transfer.readValue(&bytes, &reason)) {
            *error = clipboardStepError(step, reason);
            return false;
        }
        fetched = openBuffer(bytes, error);
    }
    if (!fetched)
        return false;
    // Assigned last, so a failed fetch leaves an earlier device as it was.
    device = std::move(fetched);
    error->clear();
    return true;
}

bool EncodedData::prepare(const QByteArray& bytes, qint64 budget, QString* error) {
    error->clear();
    if (!encodedLengthAllowed(quint64(bytes.size()), budget, error))
        return false;
    std::unique_ptr<QIODevice> fetched = openBuffer(bytes, error);
    if (!fetched)
        return false;
    device = std::move(fetched);
    return true;
}

} // namespace sorvani::platform
