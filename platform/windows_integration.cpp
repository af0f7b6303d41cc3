/*
 * Answers what the user had selected when asking to pin, and tells images and identical files
 * apart by path. A snapshot fills the gaps of the given environment from the default one, then
 * asks it for the foreground window, the cursor, the clipboard sequence and the window placement
 * before it reads the selection, because the read may take time in which these change. The status
 * of the read then decides whether pins appear at the window centre or at the cursor. The request
 * counter is the one mutable state that calls share.
 */
#include "platform/windows_integration.h"

#include "platform/windows_platform.h"

#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace sorvani::platform {
namespace {

// Starts at 1, so a snapshot still holding 0 was not numbered yet. Being atomic, it gives calls on
// different threads different numbers.
std::atomic<quint64> nextRequest{1};

// Lower case and without the dot: the lookup compares exactly, so callers lower-case the suffix
// first.
const QSet<QString>& imageExtensions() {
    static const QSet<QString> extensions = {
        QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"),
        QStringLiteral("jpe"),  QStringLiteral("gif"),  QStringLiteral("webp"),
        QStringLiteral("bmp"),  QStringLiteral("dib"),  QStringLiteral("tif"),
        QStringLiteral("tiff"), QStringLiteral("ico"),  QStringLiteral("cur"),
        QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("avif"),
        QStringLiteral("apng"), QStringLiteral("svg"),  QStringLiteral("svgz"),
        QStringLiteral("jxl"),  QStringLiteral("jp2"),  QStringLiteral("j2k"),
        QStringLiteral("psd"),  QStringLiteral("raw"),  QStringLiteral("dng"),
    };
    return extensions;
}

bool imageTypeName(const QString& name) {
    return name.startsWith(QLatin1String("image/"), Qt::CaseInsensitive);
}

// The types registered for a suffix, as the system's type registry knows them: an image when
// any of them, or a type it derives from, is an image type. Aliases are left out: some are
// historical misnomers ("image/pdf" for PDF documents).
bool suffixRegisteredAsImage(const QMimeDatabase& database, const QString& suffix) {
    // The made-up name gives the database something to match its patterns against; no file of that
    // name has to exist.
    const QList<QMimeType> types = database.mimeTypesForFileName(QStringLiteral("x.") + suffix);
    for (const QMimeType& type : types) {
        if (imageTypeName(type.name()))
            return true;
        for (const QString& ancestor : type.allAncestors()) {
            if (imageTypeName(ancestor))
                return true;
        }
    }
    return false;
}

std::optional<int> roundedCoordinate(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    const double rounded = std::round(value); // half away from zero
    // Both limits of int are exact as doubles, so the comparison is exact too. Converting a double
    // outside them to int would be undefined. 2.5 gives 3 and -2.5 gives -3.
    if (rounded < double(std::numeric_limits<int>::min()) ||
        rounded > double(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(rounded);
}

} // namespace

SelectionEnvironment defaultSelectionEnvironment() {
    SelectionEnvironment environment;
    environment.foregroundWindow = [] { return quint64(foregroundWindow()); };
    environment.cursorPosition = [] { return QCursor::pos(); };
    environment.clipboardSequence = [] { return clipboardSequence(); };
    environment.fileManagerWindow = [](quint64) {
        return std::optional<PhysicalWindowPlacement>();
    };
    environment.readSelection = selectedImagesForForeground;
    return environment;
}

SelectionSnapshot snapshotSelection(quint64 source) {
    return snapshotSelection(source, defaultSelectionEnvironment());
}

SelectionSnapshot snapshotSelection(quint64 source, const SelectionEnvironment& given) {
    // The caller's environment is const, so the missing members are filled in a copy; tests can
    // replace a single member and keep the rest.
    SelectionEnvironment environment = given;
    const SelectionEnvironment fallback = defaultSelectionEnvironment();
    if (!environment.foregroundWindow)
        environment.foregroundWindow = fallback.foregroundWindow;
    if (!environment.cursorPosition)
        environment.cursorPosition = fallback.cursorPosition;
    if (!environment.clipboardSequence)
        environment.clipboardSequence = fallback.clipboardSequence;
    if (!environment.fileManagerWindow)
        environment.fileManagerWindow = fallback.fileManagerWindow;
    if (!environment.readSelection)
        environment.readSelection = fallback.readSelection;

    SelectionSnapshot snapshot;
    snapshot.request = nextRequest.fetch_add(1);
    // Source may still be 0 after this when there is no foreground window; the placement is then
    // not asked for, but the read still runs.
    if (source == 0)
        source = environment.foregroundWindow();
    snapshot.source = source;
    const QPoint cursor = environment.cursorPosition();
    snapshot.origin = cursor;
    snapshot.clipboardSequence = environment.clipboardSequence();

    // The window may move once the read has begun; its centre is taken first.
    std::optional<QPoint> centre;
    if (source != 0) {
        // A placement that cannot be mapped counts as the cursor position, not as a missing
        // centre.
        if (const std::optional<PhysicalWindowPlacement> placement =
                environment.fileManagerWindow(source))
            centre = windowCentre(*placement).value_or(cursor);
    }
    SelectionResult result = environment.readSelection(source);
    snapshot.status = result.status;
    snapshot.paths = std::move(result.paths);
    snapshot.error = std::move(result.error);
    snapshot.origin = selectionOrigin(snapshot.status, cursor, centre);
    return snapshot;
}

SelectionResult selectedImagesForForeground(quint64) {
    return {SelectionResult::NoSource, {}, {}};
}

QPoint selectionOrigin(SelectionResult::Status status, QPoint cursor,
                       std::optional<QPoint> windowCentre) {
    if ((status == SelectionResult::ImagesFound || status == SelectionResult::Failed) &&
        windowCentre)
        return *windowCentre;
    return cursor;
}

std::optional<QPoint> windowCentre(const PhysicalWindowPlacement& placement) {
    const double ratio = placement.devicePixelRatio;
    if (!std::isfinite(ratio) || ratio <= 0.0)
        return std::nullopt;
    // The exact middle, not the integer one.
    const double middleX = (double(placement.left) + double(placement.right)) * 0.5;
    const double middleY = (double(placement.top) + double(placement.bottom)) * 0.5;
    // With a frame from 1920 to 2920, a monitor starting at 1920, ratio 2 and a logical screen x
    // of 960, the middle 2420 gives 500 / 2 = 250, and the result is 1210.
    const std::optional<int> x = roundedCoordinate((middleX - placement.monitorLeft) / ratio);
    const std::optional<int> y = roundedCoordinate((middleY - placement.monitorTop) / ratio);
    if (!x || !y)
        return std::nullopt;
    return QPoint(*x + placement.screenGeometry.x(), *y + placement.screenGeometry.y());
}

QByteArray fileIdentity(const QString& path) {
    if (path.isEmpty())
        return {};
    const QByteArray native = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat status {};
    // stat follows symbolic links, so a dangling one fails here. Two empty results do not mean the
    // same file. Device 2049 with inode 255 gives "801:ff".
    if (::stat(native.constData(), &status) != 0 || S_ISDIR(status.st_mode))
        return {};
    return QByteArray::number(quint64(status.st_dev), 16) + ':' +
           QByteArray::number(quint64(status.st_ino), 16);
}

bool isRecognizedImagePath(const QString& path) {
    const QFileInfo info(path);
    // A path that does not exist is no directory either, so it can still be recognised by its
    // suffix.
    if (info.isDir())
        return false;
    const QString suffix = info.suffix().toLower();
    if (suffix.isEmpty())
        return false;
    if (imageExtensions().contains(suffix))
        return true;
    const QMimeDatabase database;
    // The best match by name is tried first; the slower search below also accepts any other type
    // registered for the suffix and its ancestors.
    if (database.mimeTypeForFile(path, QMimeDatabase::MatchExtension)
            .name()
            .startsWith(QLatin1String("image/")))
        return true;
    return suffixRegisteredAsImage(database, suffix);
}

} // namespace sorvani::platform
