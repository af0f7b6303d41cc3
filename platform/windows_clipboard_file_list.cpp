/*
 * Reads a list of local files from the clipboard, by an X selection transfer from another program
 * or from this process's own mime data; both ways end in parseClipboardFileList. The parser works
 * within a budget and fails the whole list at the first file entry it cannot accept. Results fall
 * into distinct cases: no file list offered gives an empty result without an error, a list that
 * was offered but refused has `present` and an error, and a clipboard that could not be asked has
 * an error without `present`.
 */
#include "platform/windows_clipboard_image.h"

#include "platform/clipboard_encoded_data.h"
#include "platform/x11/x11_selection.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace sorvani::platform {
namespace {

constexpr const char* uriListTarget = "text/uri-list";
constexpr const char* gnomeCopiedFilesTarget = "x-special/gnome-copied-files";
// What a comment, an empty line or a link costs against the budget besides its length.
constexpr qint64 skippedLineCost = 16;

// Reports a list that is there but unusable, which callers can tell from a clipboard without
// files; the paths stay empty.
ClipboardFileList failedList(const QString& text) {
    return {true, {}, text};
}

QString invalidPathText() {
    return QStringLiteral("Clipboard file list contains a relative or invalid path.");
}

QString invalidUtf8Text() {
    return QStringLiteral("Clipboard file list contains invalid UTF-8.");
}

// Stateless makes a sequence cut off at the end count as an error instead of being kept for a next
// call. The decoder converts only when its result becomes a QString, so hasError() has to be asked
// after that.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The whole bytes of a fetched target; the device is a buffer over them.
QByteArray bytesOf(QIODevice& device) {
    if (auto* buffer = qobject_cast<QBuffer*>(&device))
        return buffer->data();
    device.seek(0);
    return device.readAll();
}

} // namespace

bool fullyQualifiedClipboardPath(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(u'\0')))
        return false;
    // Exactly one leading slash: "/home/a" passes, "home/a" and "//server/a" do not.
    const auto absolute = [](const QString& text) {
        return text.startsWith(u'/') && !text.startsWith(QLatin1String("//"));
    };
    return absolute(path) && absolute(QDir::cleanPath(path));
}

ClipboardFileList parseClipboardFileList(const QByteArray& bytes, bool gnomeCopiedFiles,
                                         qint64 budget) {
    if (!QByteArrayView(bytes).isValidUtf8())
        return failedList(invalidUtf8Text());
    // Line by line off the bytes: a list of millions of short lines never becomes a list of
    // strings, and every line, comments too, is paid for as it is read.
    qsizetype start = 0;
    // Gives the next line without its LF and moves `start` past it. A last line without LF is
    // still given, and a final LF adds no empty line: "a\nb\n" yields "a" and "b".
    const auto nextLine = [&bytes, &start](QString* line) {
        if (start >= bytes.size())
            return false;
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        *line = QString::fromUtf8(bytes.constData() + start, end - start);
        start = end + 1;
        return true;
    };
    QString line;
    // This form opens with a line that names the operation. It is checked but not passed on, so
    // copy and cut give the same result.
    if (gnomeCopiedFiles) {
        const QString action = nextLine(&line) ? line.trimmed() : QString();
        if (action != QLatin1String("copy") && action != QLatin1String("cut"))
            return failedList(QStringLiteral("Clipboard file list has no copy or cut action."));
    }
    const auto overBudget = [] {
        return failedList(
            QStringLiteral("Clipboard file list metadata exceeds the available resource budget."));
    };
    ClipboardFileList list{true, {}, {}};
    qint64 accepted = 0;
    bool otherScheme = false;
    // A line that names no file still costs its length and a little more.
    const auto skip = [&](const QString& entry) {
        // A comment of 20 characters costs 16 + 20 = 36. The line is charged untrimmed, so padding
        // with blanks is paid for too.
        accepted += skippedLineCost + qint64(entry.size());
        return accepted <= budget;
    };
    while (nextLine(&line)) {
        const QString entry = line.trimmed(); // also drops the CR of a CRLF line end
        if (entry.isEmpty() || entry.startsWith(u'#')) {
            if (!skip(line))
                return overBudget();
            continue;
        }
        // Strict mode rejects a malformed URL instead of repairing it. A bare path such as /home/a
        // parses but has no scheme, so it is refused here as well.
        const QUrl url(entry, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty())
            return failedList(invalidPathText());
        if (url.scheme() != QLatin1String("file")) {
            otherScheme = true;
            if (!skip(line))
                return overBudget();
            continue;
        }
        const QString host = url.host();
        if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return failedList(
                QStringLiteral("Clipboard file list contains a file of another host."));
        // Only the path is kept, so these parts would be lost silently. A "?" or "#" that belongs
        // to a file name has to arrive percent-encoded.
        if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty() || url.port() != -1)
            return failedList(invalidPathText());
        // Decode the path's bytes ourselves: a file name that is not UTF-8 must not turn into
        // another name through replacement characters.
        const std::optional<QString> path =
            strictUtf8(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
        if (!path)
            return failedList(invalidUtf8Text());
        // Together the two tests mean that 512 + 8 × length still fits, without computing a sum
        // that could overflow. With 1000 left, (1000 - 512) / 8 = 61, so a path of 61 units is
        // accepted and uses up exactly 1000.
        const qint64 free = budget - accepted;
        if (free <= 511 || qint64(path->size()) > (free - 512) / 8)
            return overBudget();
        // Tested on the decoded text, because decoding can bring in a NUL from %00 or turn
        // /%2Fserver into //server.
        if (!fullyQualifiedClipboardPath(*path))
            return failedList(invalidPathText());
        accepted += 512 + 8 * qint64(path->size());
        list.paths.append(*path);
    }
    // Decided after the loop, since a link is harmless or not depending on whether a file stands
    // anywhere in the list, before or after it.
    if (otherScheme) {
        // Links to web pages are no file list; a list that mixes them with files is refused
        // whole rather than read in part.
        if (list.paths.isEmpty())
            return {};
        return failedList(
            QStringLiteral("Clipboard file list contains an entry that is not a local file."));
    }
    // Also reached when there were only comments or empty lines: the list is then present, with no
    // paths and no error.
    return list;
}

// When both formats are held, text/uri-list is taken, and a failure there is final. `encoded`
// serves only for the budget check and its error text; the parser reads `bytes`.
ClipboardFileList prepareClipboardFileList(const QMimeData* data, qint64 budget) {
    if (!data)
        return {};
    const bool uriList = data->hasFormat(QString::fromLatin1(uriListTarget));
    const bool gnome = data->hasFormat(QString::fromLatin1(gnomeCopiedFilesTarget));
    if (!uriList && !gnome)
        return {};
    EncodedData encoded;
    QString error;
    const QByteArray bytes =
        data->data(QString::fromLatin1(uriList ? uriListTarget : gnomeCopiedFilesTarget));
    if (!encoded.prepare(bytes, budget, &error))
        return failedList(error);
    return parseClipboardFileList(bytes, !uriList, budget);
}

ClipboardFileList clipboardFileList(qint64 budget) {
    return clipboardFileListWithTimeout(budget, clipboardTransferTimeout);
}

ClipboardFileList clipboardFileListWithTimeout(qint64 budget, std::chrono::milliseconds timeout) {
    QString error;
    std::unique_ptr<x11::SelectionTransfer> transfer =
        x11::SelectionTransfer::open("CLIPBOARD", timeout, &error);
    // Nothing is known about the contents yet, so `present` stays false beside the error.
    if (!transfer)
        return {false, {}, error};
    if (transfer->owner() == XCB_WINDOW_NONE)
        return {};
    if (transfer->ownedByThisProcess()) {
        if (!onApplicationThread())
            return failedList(ownClipboardThreadText());
        // If Qt's clipboard does not own the selection after all, null is passed on and the result
        // is an empty one.
        QClipboard* clipboard = QGuiApplication::clipboard();
        return prepareClipboardFileList(clipboard && clipboard->ownsClipboard()
                                            ? clipboard->mimeData(QClipboard::Clipboard)
                                            : nullptr,
                                        budget);
    }
    bool failed = false;
    QString reason;
    const std::optional<std::vector<xcb_atom_t>> offered = transfer->targets(&failed, &reason);
    if (failed)
        return {false, {}, clipboardStepError(QStringLiteral("Clipboard TARGETS"), reason)};
    if (!offered)
        return {};
    const std::vector<xcb_atom_t> wanted =
        x11::atoms(transfer->connection(), {uriListTarget, gnomeCopiedFilesTarget});
    bool present = false;
    // The index follows the order of `wanted`: 0 is text/uri-list, 1 the GNOME form. A target that
    // cannot be fetched gives way to the next, but once bytes have arrived the parser's result
    // stands, even if it is an error.
    for (std::size_t index = 0; index < wanted.size(); ++index) {
        if (wanted[index] == XCB_ATOM_NONE ||
            std::find(offered->begin(), offered->end(), wanted[index]) == offered->end())
            continue;
        present = true;
        EncodedData encoded;
        if (!encoded.prepare(*transfer, wanted[index], budget, &error))
            continue;
        return parseClipboardFileList(bytesOf(*encoded.device), index == 1, budget);
    }
    if (!present)
        return {};
    return failedList(error.isEmpty()
                          ? QStringLiteral("Clipboard file list is present but cannot be read.")
                          : error);
}

} // namespace sorvani::platform
