#pragma once

// The X11 side of screen capture, window stacking, window candidates and the small system
// queries beside them. Built on the core in x11.h; every function takes the connection it talks
// on, so the benchmark and tests may use a private one.

#include "platform/x11/x11.h"

#include <QImage>
#include <QMargins>
#include <QRect>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

// ---- Monitors and capture ---------------------------------------------------------------------

/// One RandR monitor in device pixels of the root window.
struct Monitor {
    xcb_atom_t name = XCB_ATOM_NONE; // the monitor's name, an atom
    QRect geometry;
    bool primary = false;
};

/// The active RandR monitors of `root`. Without RandR 1.5 the root itself is the one monitor.
/// nullopt (with "Read the RandR monitors: …") when the request fails.
std::optional<std::vector<Monitor>> monitors(xcb_connection_t* connection, xcb_window_t root,
                                             QString* error = nullptr);

/// Reads `area` (device pixels, inside the root) into a Format_RGB32 image whose alpha bytes are
/// all 0xFF. Through MIT-SHM when captureSharesMemory, the server writing into memory the image
/// owns; otherwise, or when that read fails, the image owns the plain read's reply, so the
/// pixels are copied only once, off the socket. A null image on failure: "Capture monitor pixels: <X error> (<code>)" when the server
/// refuses, "The root window's pixel format is not supported." for depths other than 24/32-bit
/// true colour, "The captured image could not be allocated." when memory runs out.
QImage captureRoot(xcb_connection_t* connection, xcb_window_t root, const QRect& area,
                   QString* error = nullptr);
/// Whether captureRoot tries MIT-SHM first: the server offers it with descriptor passing and
/// SORVANI_CAPTURE_NO_SHM is unset.
bool captureSharesMemory(xcb_connection_t* connection);

/// Takes our own `windows` off the screen for a capture: unmaps them and waits, on events of a
/// private connection, until the server has unmapped each and the screen has been drawn again
/// over `area` (device pixels of the root: the windows' rectangles on the captured monitor),
/// by the windows below or by the compositing manager; never past `deadline`. Returns the
/// windows it unmapped, for mapAfterCapture.
std::vector<xcb_window_t> unmapForCapture(const std::vector<xcb_window_t>& windows,
                                          const std::vector<QRect>& area,
                                          std::chrono::steady_clock::time_point deadline);
/// Maps the windows unmapForCapture took off the screen again.
void mapAfterCapture(const std::vector<xcb_window_t>& windows);

/// A zero-length append to a property of `window`: the PropertyNotify it brings carries the
/// server's current time to whoever owns the window.
void touchWindow(xcb_connection_t* connection, xcb_window_t window);

// ---- Windows ----------------------------------------------------------------------------------

/// What candidates and stacking need to know about one top-level window, read with one batch
/// of requests for many windows.
struct WindowInfo {
    xcb_window_t window = XCB_WINDOW_NONE;
    bool exists = false;            // the attributes could be read
    bool viewable = false;          // mapped, and all its ancestors too
    bool overrideRedirect = false;  // not managed by a window manager (popups, tooltips)
    QRect geometry;                 // root coordinates, device pixels, without the frame
    std::optional<QMargins> frame;  // _NET_FRAME_EXTENTS
    std::vector<xcb_atom_t> types;  // _NET_WM_WINDOW_TYPE
    std::vector<xcb_atom_t> states; // _NET_WM_STATE
    bool iconic = false;            // WM_STATE is IconicState
    bool captureExcluded = false;   // marked by excludeFromCapture
    xcb_window_t transientFor = XCB_WINDOW_NONE; // WM_TRANSIENT_FOR, the owner
    /// The first 32-bit item of each extra property asked for, in the order asked; nullopt
    /// where the window has none of that type.
    std::vector<std::optional<std::uint32_t>> extra;
};

/// A further 32-bit property for windowInfos to read with the rest.
struct ExtraProperty {
    xcb_atom_t name = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
};

/// The 32-bit items of a property reply of `type`; empty for another type or format.
std::vector<std::uint32_t> items32(const xcb_get_property_reply_t* reply, xcb_atom_t type);

std::vector<WindowInfo> windowInfos(xcb_connection_t* connection, xcb_window_t root,
                                    const std::vector<xcb_window_t>& windows,
                                    const std::vector<ExtraProperty>& extra = {});

/// The top-level windows, frontmost first: `_NET_CLIENT_LIST_STACKING` under a window manager
/// (`managed` true), else the children of the root. nullopt when neither can be read.
std::optional<std::vector<xcb_window_t>>
topLevelsFrontToBack(xcb_connection_t* connection, xcb_window_t root, bool* managed = nullptr);

/// True when a window manager publishes the client stacking list.
bool windowManagerStacks(xcb_connection_t* connection, xcb_window_t root);

/// Changes of `_NET_CLIENT_LIST_STACKING` on Qt's screen, seen on a private connection, so a
/// caller waits for the manager to publish a new order instead of polling for it. Opened on
/// first use; application thread only.
class StackingListWatch {
public:
    /// The watch of this process; null when no private connection could be opened.
    static StackingListWatch* instance();
    /// Forgets the changes that arrived so far.
    void drain();
    /// Waits until a change arrives or `deadline` passes; true for a change.
    bool wait(std::chrono::steady_clock::time_point deadline);

private:
    StackingListWatch() = default;
    PrivateConnection connection;
    xcb_atom_t list = XCB_ATOM_NONE;
    bool takeChanges();
};

/// Asks for `window` to go directly below (`above` false) or above `sibling`; XCB_WINDOW_NONE
/// with `above` raises it to the top of its layer. Under a window manager this is a
/// `_NET_RESTACK_WINDOW` request the manager carries out on its own time; without one a
/// configure-window that the server applies at once. The caller reads the order back to learn
/// whether it happened. Errors read "Restore window stacking: …".
bool requestRestack(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                    xcb_window_t sibling, bool above, bool managed, QString* error = nullptr);

/// Raises each of `windows` in turn through the window manager (`_NET_RESTACK_WINDOW` to the
/// top of its layer): sent together, checked together. Errors read "Restore window stacking: …".
bool requestRaises(xcb_connection_t* connection, xcb_window_t root,
                   const std::vector<xcb_window_t>& windows, QString* error = nullptr);

/// A restack request sent without waiting: `_NET_RESTACK_WINDOW` for `window` below `sibling`
/// (XCB_WINDOW_NONE: to the top of its layer), or with `configure` a configure-window directly
/// above or below `sibling`, for windows no manager moves.
struct RestackRequest {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_window_t sibling = XCB_WINDOW_NONE;
    bool configure = false;
    bool above = false;
};

/// Sends `requests` in order and returns without a round trip; their errors are dropped.
void sendRestackRequests(xcb_connection_t* connection, xcb_window_t root,
                         const std::vector<RestackRequest>& requests);

/// A WINDOW-typed property holding one window ("SorvaniPinDisplayOwner", "SorvaniPinCachedHost");
/// XCB_WINDOW_NONE when missing, of another type or unreadable.
xcb_window_t windowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name);
bool setWindowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name,
                       xcb_window_t value, QString* error = nullptr);
bool removeWindowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name,
                          QString* error = nullptr);

/// The mark other programs and our candidate list read on a window kept out of captures.
inline constexpr const char* captureExcludedProperty = "SORVANI_CAPTURE_EXCLUDED";
bool markCaptureExcluded(xcb_connection_t* connection, xcb_window_t window,
                         QString* error = nullptr);

/// `_NET_WM_WINDOW_OPACITY` is 0: the window shows nothing, like a layered window of alpha 0.
bool fullyTransparent(xcb_connection_t* connection, xcb_window_t window);

/// The foreground window: `_NET_ACTIVE_WINDOW`, else the input focus (none or pointer-root: 0).
xcb_window_t foregroundWindow(xcb_connection_t* connection, xcb_window_t root);

// ---- System queries ---------------------------------------------------------------------------

/// A count of CLIPBOARD ownership changes seen through XFixes since the first call. It keeps a
/// private connection, so it does not depend on Qt's event loop running: each call drains the
/// notifications the server sent before it. Starts at 1; 0 when XFixes is missing, off X11 or
/// off the GUI thread.
std::uint64_t clipboardChangeCount();

/// The XSETTINGS "Net/ThemeName" of the settings manager, empty without one.
QByteArray xsettingsThemeName(xcb_connection_t* connection, int screenNumber = 0);

} // namespace sorvani::platform::x11
