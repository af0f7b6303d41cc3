#pragma once

// The clipboard's images and file lists, read within a byte budget. On X11 every read is a
// selection transfer of CLIPBOARD on a private connection (the budget is checked before any
// byte of a reply is read); when this process owns the clipboard, its own mime data is read
// under the same rules, since a transfer to ourselves would wait for our own blocked thread.

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QMimeData;

namespace sorvani::platform {

struct ClipboardImageMetadata {
    QSize size{-1, -1};
    qint64 encodedBytes = 0;
};

/// The clipboard's image representations, prepared one at a time: `next()` fetches the next
/// one within the budget and reads its header, `metadata()` describes it, `decode` decodes it
/// once, `error()` holds the last failure.
class ClipboardImageSource {
public:
    virtual ~ClipboardImageSource() = default;
    virtual bool next() = 0;
    virtual ClipboardImageMetadata metadata() const = 0;
    virtual QImage decode(QString* error = nullptr) = 0;
    virtual QString error() const = 0;
};

/// How long one wait for the clipboard's owner may take.
inline constexpr std::chrono::milliseconds clipboardTransferTimeout{2000};

/// The current clipboard's images: "image/png", then the BMP types. Never null.
std::unique_ptr<ClipboardImageSource> clipboardImageSource(qint64 budget);
std::unique_ptr<ClipboardImageSource>
clipboardImageSourceWithTimeout(qint64 budget, std::chrono::milliseconds timeout);

/// The images of mime data this process holds (its own clipboard). The source keeps what it
/// needs of `data`; `data` may go away afterwards. Never null.
std::unique_ptr<ClipboardImageSource> prepareClipboardImageSource(const QMimeData* data,
                                                                  qint64 budget);

struct ClipboardFileList {
    bool present = false; // the clipboard offers a file list, also when it could not be read
    QStringList paths;    // absolute local paths, in list order; empty whenever `error` is set
    QString error;
};

/// The clipboard's file list from "text/uri-list" or "x-special/gnome-copied-files". Every
/// accepted path costs 512 + 8 × its length in UTF-16 units of `budget`, which also bounds the
/// fetched bytes.
ClipboardFileList clipboardFileList(qint64 budget);
ClipboardFileList clipboardFileListWithTimeout(qint64 budget, std::chrono::milliseconds timeout);

/// The file list of mime data this process holds (its own clipboard).
ClipboardFileList prepareClipboardFileList(const QMimeData* data, qint64 budget);

/// Parses the bytes of a "text/uri-list" (or, with `gnomeCopiedFiles`, of
/// "x-special/gnome-copied-files"): local file URLs only, strict UTF-8, nothing partial.
ClipboardFileList parseClipboardFileList(const QByteArray& bytes, bool gnomeCopiedFiles,
                                         qint64 budget);

/// Whether a path text is an absolute local path: one leading "/", no NUL, and its cleaned
/// form still absolute.
bool fullyQualifiedClipboardPath(const QString& path);

} // namespace sorvani::platform
