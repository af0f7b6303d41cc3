#pragma once

// What the user had selected in a file manager when asking to pin, file identity and the
// image-type predicate.
//
// No file manager on X11 tells other programs its selection, so the selection reader here
// answers "no source" (status 0) and the controller goes on to the clipboard, where copied
// files arrive. The snapshot around it (request numbers, clipboard sequence, origin) is
// complete, and every OS question it asks goes through a replaceable `SelectionEnvironment`.

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace sorvani::platform {

struct SelectionResult {
    enum Status : int {
        NoSource = 0, // the window is no file manager window and not the desktop
        NothingUsable = 1,
        ImagesFound = 2, // `paths` holds every selected item
        Failed = 3,      // `error` says why
    };
    Status status = Failed;
    QStringList paths;
    QString error;
};

struct SelectionSnapshot {
    SelectionResult::Status status = SelectionResult::Failed;
    QStringList paths;
    QString error;
    QPoint origin;      // where pins appear, in logical global coordinates
    quint64 source = 0; // the window the snapshot was taken for
    quint64 clipboardSequence = 0;
    quint64 request = 0; // process-wide, from 1
};

/// A window's frame and its monitor in physical pixels (right and bottom exclusive), with the
/// Qt screen that shows the monitor.
struct PhysicalWindowPlacement {
    int left = 0, top = 0, right = 0, bottom = 0;
    int monitorLeft = 0, monitorTop = 0;
    QRect screenGeometry; // logical
    double devicePixelRatio = 0.0;
};

/// The OS side of a snapshot. The default form answers from X11; tests replace members.
struct SelectionEnvironment {
    std::function<quint64()> foregroundWindow;
    std::function<QPoint()> cursorPosition;
    std::function<quint64()> clipboardSequence;
    /// The placement of the source's top-level window when it is a file manager window whose
    /// selection can be read; nullopt for every other window (then pins appear at the cursor).
    std::function<std::optional<PhysicalWindowPlacement>(quint64 source)> fileManagerWindow;
    /// The selection read itself.
    std::function<SelectionResult(quint64 source)> readSelection;
};

SelectionEnvironment defaultSelectionEnvironment();

/// The snapshot for `source` (0: the current foreground window). Never fails as a call.
SelectionSnapshot snapshotSelection(quint64 source);
SelectionSnapshot snapshotSelection(quint64 source, const SelectionEnvironment& environment);

/// The selection read of the default environment: status 0, as no file manager on X11 offers
/// its selection.
SelectionResult selectedImagesForForeground(quint64 source);

/// The window centre for statuses 2 and 3 when one is known, else the cursor position.
QPoint selectionOrigin(SelectionResult::Status status, QPoint cursor,
                       std::optional<QPoint> windowCentre);

/// The exact middle of the window frame mapped to logical coordinates of its screen, rounded
/// half away from zero; nullopt for a ratio that is not finite and positive.
std::optional<QPoint> windowCentre(const PhysicalWindowPlacement& placement);

/// "<device>:<inode>" in lower-case hexadecimal: equal for the same file under any path (hard
/// links, symbolic links). Empty for a directory or a path that cannot be examined. The file
/// is never opened, so FIFOs and devices are safe.
QByteArray fileIdentity(const QString& path);

/// Whether a path names an image file worth trying, by its name alone (suffix set, then Qt's
/// MIME database). Directories are never images.
bool isRecognizedImagePath(const QString& path);

} // namespace sorvani::platform
