#pragma once

// The desktop services the editor, toolbar and controller read the screen and the windows
// through: capture in physical pixels, exclusion from capture, the z-order of our own windows,
// the windows a capture offers for selection, and a few system facts. All of it runs on the GUI
// thread. On X11 the work is done by platform/x11/; elsewhere every call answers "not available"
// (an error text, a null image, an empty list or false).

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QRegion;
class QScreen;
class QWidget;

namespace sorvani::platform {

// ---- Screen capture ---------------------------------------------------------------------------

struct CapturedScreen {
    QImage image;                  // Format_RGB32, opaque, device pixel ratio set; null on failure
    QRect geometry;                // captured area in Qt's logical global coordinates
    double devicePixelRatio = 1.0; // the screen's
    QString error;                 // empty on success
};

/// One monitor, or the part of it inside `area` (logical; an invalid rectangle means all of it),
/// in physical pixels, as the desktop shows it now.
CapturedScreen captureScreen(QScreen* screen, const QRect& area);

/// The image behind a logical rectangle composed from every screen it touches, at the pixel
/// ratio of the screen under its centre; null on any failure.
QImage captureBackdrop(const QRect& area);

/// Keeps one of our top-level windows out of captures. X11 cannot hide a window from another
/// program's capture: the window is marked (`sorvaniCaptureExcluded` and an X property) so our
/// captures and window lists leave it out. Failures only log a warning.
void excludeFromCapture(QWidget* window);

/// Total physical memory; 8 GiB when it cannot be read.
quint64 physicalMemoryBytes();

/// True when the desktop's theme is a high-contrast one.
bool highContrastEnabled();

/// True when a compositing manager runs, so translucent windows blend with what lies below.
/// Without one, translucent pixels show as black: callers take their opaque path.
bool compositingActive();

/// Limits the part of a created top-level window that takes pointer input to `region` (the
/// window's logical coordinates); presses elsewhere reach the windows below, as they would
/// through a transparent margin on other desktops. False with an error off X11 or for a window
/// without a native handle.
bool setInputRegion(QWidget* window, const QRegion& region, QString* error = nullptr);

/// Paints each region (the window's logical coordinates) of a created top-level window in its
/// opaque colour through the display server, in order, for a natively painted window whose
/// shown pixels are a few flat colours: it then needs no backing store, nor a flush of one. False
/// with an error off X11, for a window without a native handle or of a depth it cannot fill;
/// the caller then paints with Qt.
bool fillWindowRegions(QWidget* window, const std::vector<std::pair<QRegion, QRgb>>& fills,
                       QString* error = nullptr);

/// Asks the server, without waiting, what the first `fillWindowRegions` of `window` needs to
/// know, so that fill waits on nothing. Meant for a window just created and not yet mapped: the
/// server answers before any window manager can hold it up. Does nothing off X11.
void prepareWindowFills(QWidget* window);

/// The foreground window as an unsigned number (0 when none).
quintptr foregroundWindow();

/// True when the foreground window belongs to this program's X client.
bool isOwnForeground();

/// A 64-bit counter that grows whenever the clipboard changes owner.
quint64 clipboardSequence();

/// What the save dialog gave: the name and folder to propose next time, the format of the
/// chosen filter and the chosen path (empty when nothing was chosen).
struct SavePanelResult {
    QString fileName;
    QString folder;
    QString format;
    QString path;
};

/// Lets Qt learn the server's current time through a change on one of our created windows and
/// one round trip, so the next clipboard claim is not older than another client's. Does nothing
/// off X11 or for a window without a native handle.
void refreshServerTime(QWidget* window);

// ---- Window stacking --------------------------------------------------------------------------

/// What a restack did when it failed: nothing is rolled back, so `moved` names the windows that
/// already left their old slots. A caller must read the order again (`windowsFrontToBack`)
/// rather than assume the old one.
struct StackReport {
    QString error;
    std::vector<QPointer<QWidget>> moved;
};

/// The participants among `widgets` (visible, not minimised top-level windows of this thread),
/// frontmost first.
std::vector<QWidget*> windowsFrontToBack(const std::vector<QWidget*>& widgets);

/// Puts the participants into the given front-to-back order, each keeping its slot among
/// foreign windows, and reads the order back. True when it holds (or there is nothing to do);
/// false off X11.
bool restackWindowsFrontToBack(const std::vector<QWidget*>& frontToBack,
                               StackReport* report = nullptr);

/// Places the controls (bottom to top) directly above their owner's window. False with `error`
/// set off X11.
bool stackControlsAboveOwner(QWidget* owner, const std::vector<QWidget*>& controls,
                             QString* error = nullptr);

/// The asynchronous forms of the two calls above, for paths that must not wait on a window
/// manager (pointer entry, activation). Under a manager each is planned on a scene read on a
/// thread of its own, the first one that shows everything sent before the call, so the GUI
/// thread waits for no reply: it sends the requests the blocking form would send, planning every
/// step on the order the earlier ones ask for, then checks each scene read after the manager
/// changes its stacking list. Once the order holds, `outcome` gets true; when it does not hold
/// within the manager's time, the requests are sent once more and `outcome` gets whether that
/// second time held. A refusal reaches `outcome` as false. Without a window manager the server
/// applies the requests at once: the blocking form runs, `outcome` runs before the call returns,
/// and a refusal returns false with `outcome` never called (`report` or `error` say why; they
/// stay empty under a manager). One request at a time is left to the manager: a request made
/// meanwhile is planned once the earlier one settles. A later request of the same kind (any
/// front-to-back order; the controls of the same owner), or a blocking call of that kind,
/// replaces an earlier request, whose `outcome` then never runs; nor does it once a window of the
/// request is gone.
bool requestWindowsFrontToBack(const std::vector<QWidget*>& frontToBack,
                               std::function<void(bool held)> outcome = {},
                               StackReport* report = nullptr);
bool requestControlsAboveOwner(QWidget* owner, const std::vector<QWidget*>& controls,
                               std::function<void(bool held)> outcome = {},
                               QString* error = nullptr);

/// Gives the order the participants among them stand in (front first) and takes the order to
/// ask for.
using WindowArrangement = std::function<std::vector<QWidget*>(const std::vector<QWidget*>&)>;

/// Reading the order of `windows` and asking for one made from it, as one request: under a
/// manager `arrange` runs on the scene the request is planned on, so the reading waits on
/// nothing either; without one both happen before the call returns. Replaces an earlier
/// request of `requestWindowsFrontToBack`, and is replaced by a later one, alike.
bool requestWindowsArranged(const std::vector<QWidget*>& windows, WindowArrangement arrange,
                            std::function<void(bool held)> outcome = {});

namespace detail {

using NativeWindow = quintptr; // an X window id

/// A pinned image's window, the cached display's host window above it and the pin's other
/// owned windows, front to back.
struct CachedPinStackGroup {
    NativeWindow owner = 0;
    NativeWindow host = 0;
    bool topmost = false;
    std::vector<NativeWindow> controls;
};

bool cachedStackParticipant(NativeWindow window, bool topmost);
bool cachedStackCurrent(const CachedPinStackGroup& group);
bool cachedStackOrder(const CachedPinStackGroup& group, NativeWindow insertAfter);

/// How long a window manager may take to carry out one restack request.
inline constexpr int windowManagerRestackTimeoutMs = 500;

/// How many times this process has blocked waiting for a window manager to restack.
std::uint64_t windowManagerWaits();

/// How many questions stacking asked the server on the GUI thread (reads of the order and of
/// window facts, checked requests), each one round trip or a batch of them.
std::uint64_t stackingServerWaits();

/// How many asked stacking orders are still waiting to be carried out.
std::size_t pendingStackingRequests();

} // namespace detail

// ---- Window candidates ------------------------------------------------------------------------

/// The windows a capture of `screen` offers for selection, frontmost first, in logical pixels
/// relative to the screen's top-left and clipped to it; empty when the screen cannot be read.
std::vector<QRect> windowCandidatesForScreen(QScreen* screen);

} // namespace sorvani::platform
