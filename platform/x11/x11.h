#pragma once

// The X11 module's core: the connection, interned atoms, window property readers (EWMH and
// ICCCM) and the error texts of failed X requests. Every xcb call of the program lives under
// platform/x11/; the rest of the platform layer calls these functions.
//
// Off X11 (Qt's offscreen platform, Wayland without XWayland) `available()` is false, every
// function that needs the server fails with `unavailableText()` and nothing is sent.
//
// Threads: Qt's connection may be used from the GUI thread (xcb is thread-safe, and a blocking
// reply never re-enters Qt's event loop). Atoms are cached on the GUI thread only; other
// threads get an uncached round trip. A private connection belongs to whoever opened it.

#include <QByteArray>
#include <QMargins>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

// ---- Connection -------------------------------------------------------------------------------

/// True when the application runs on Qt's xcb platform and its connection has no error.
bool available();

/// Why X11 services are refused here: an English sentence naming the Qt platform in use.
QString unavailableText();

/// True when `available()`; otherwise writes `unavailableText()` to `error` (when non-null).
bool requireAvailable(QString* error = nullptr);

/// True when `connection` is not null; otherwise writes `unavailableText()` to `error` (when
/// non-null). Functions that take a connection get null off X11.
bool requireConnection(xcb_connection_t* connection, QString* error = nullptr);

/// Qt's own connection: grabs and windows made on it deliver their events to Qt's native event
/// filters. nullptr off X11.
xcb_connection_t* connection();

/// The default screen of Qt's connection and its root window (nullptr / XCB_WINDOW_NONE off X11).
xcb_screen_t* defaultScreen();
xcb_window_t rootWindow();

/// A connection of our own to Qt's display, closed when the last copy of `connection` goes.
/// For work that must wait for events (selection transfers, server time stamps) without taking
/// them from Qt's queue.
struct PrivateConnection {
    std::shared_ptr<xcb_connection_t> connection;
    xcb_screen_t* screen = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;

    explicit operator bool() const { return connection != nullptr; }
    xcb_connection_t* get() const { return connection.get(); }
};

/// Opens a private connection. Fails off X11 (`unavailableText()`) or with
/// "Open X11 connection: <reason> (<xcb connection error>)".
PrivateConnection openPrivateConnection(QString* error = nullptr);

/// True when `window` was created by the client on `connection` (its resource-id range).
bool ownedByConnection(xcb_connection_t* connection, xcb_window_t window);

/// Blocks until the server has handled everything sent so far on `connection`.
void roundTrip(xcb_connection_t* connection);

/// Has the server tell `connection` of every change of owner of `selection` on `root`, through
/// XFixes; the notifications' event code is `*firstEvent` + XCB_XFIXES_SELECTION_NOTIFY. False
/// when the server lacks XFixes or refuses (the request is named `step` in the log).
bool watchSelectionOwner(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t selection,
                         std::uint8_t* firstEvent, const QString& step);

// ---- Errors -----------------------------------------------------------------------------------

/// "BadRequest" … "BadImplementation" for the core error codes 1-17; "X error" for others.
QString errorName(std::uint8_t errorCode);

/// "%1: %2 (%3)": the step, the X error name and the error code in decimal, for example
/// "Register global shortcut: BadAccess (10)".
QString errorText(const QString& step, std::uint8_t errorCode);
QString errorText(const QString& step, const xcb_generic_error_t* error);

/// "%1: %2 (%3)": the step, strerror of `errnoValue` and the value in decimal.
QString errnoText(const QString& step, int errnoValue);

/// Text for a connection that failed (xcb_connection_has_error codes).
QString connectionErrorText(const QString& step, int connectionError);

/// Waits for a checked request. True on success; otherwise writes `errorText(step, …)` to
/// `error` and the X error code to `errorCode` (each when non-null) and returns false.
bool checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, const QString& step,
                  QString* error = nullptr, std::uint8_t* errorCode = nullptr);

// ---- Atoms ------------------------------------------------------------------------------------

/// The atom for `name`, interned (created when missing). Atoms are server-wide, so the cache
/// serves Qt's connection and private ones alike. XCB_ATOM_NONE on failure or off X11.
xcb_atom_t atom(xcb_connection_t* connection, const char* name);
xcb_atom_t atom(const char* name); // on Qt's connection

/// Several atoms with one round trip; the result is in the order of `names`.
std::vector<xcb_atom_t> atoms(xcb_connection_t* connection,
                              std::initializer_list<const char*> names);

/// The name of an atom; empty on failure.
QByteArray atomName(xcb_connection_t* connection, xcb_atom_t atom);

// ---- Window properties ------------------------------------------------------------------------

/// One property value as the server holds it. `exists` is false when the window has no such
/// property (then the other fields are empty).
struct Property {
    bool exists = false;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0; // 8, 16 or 32
    QByteArray value;        // the items, in the client's byte order
};

/// Reads a whole property (of any type when `type` is XCB_GET_PROPERTY_TYPE_ANY), up to
/// `maxBytes`. nullopt when the request fails (a vanished window gives
/// "Read window property: BadWindow (3)"), when the value exceeds `maxBytes`, or off X11.
std::optional<Property> readProperty(xcb_connection_t* connection, xcb_window_t window,
                                     xcb_atom_t property,
                                     xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                     std::uint32_t maxBytes = 1u << 20, QString* error = nullptr);

/// 32-bit list properties of the given type (CARDINAL, WINDOW, ATOM). nullopt when the property
/// is missing, has another type or format, or cannot be read (then `error` is set).
std::optional<std::vector<std::uint32_t>> readList32(xcb_connection_t* connection,
                                                     xcb_window_t window, xcb_atom_t property,
                                                     xcb_atom_t type, QString* error = nullptr);

/// The window a WINDOW-typed property names (its first item); XCB_WINDOW_NONE when the property
/// is missing, empty, of another type or unreadable.
xcb_window_t readWindow(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property);

// EWMH and ICCCM readers on `connection` (Qt's when null is not wanted, pass connection()).

/// `_NET_CLIENT_LIST_STACKING` of the root, bottom-most first; nullopt without a window manager.
std::optional<std::vector<xcb_window_t>> clientListStacking(xcb_connection_t* connection,
                                                            xcb_window_t root);
/// `_NET_ACTIVE_WINDOW` of the root; XCB_WINDOW_NONE when unset or without a window manager.
xcb_window_t activeWindow(xcb_connection_t* connection, xcb_window_t root);
/// `_NET_WM_WINDOW_TYPE` of a client window, in order of preference; empty when unset.
std::vector<xcb_atom_t> windowTypes(xcb_connection_t* connection, xcb_window_t window);
/// `_NET_WM_STATE` of a client window; empty when unset.
std::vector<xcb_atom_t> windowStates(xcb_connection_t* connection, xcb_window_t window);
/// `_NET_FRAME_EXTENTS` of a client window as margins around it; nullopt when unset.
std::optional<QMargins> frameExtents(xcb_connection_t* connection, xcb_window_t window);
/// `WM_TRANSIENT_FOR` of a client window; XCB_WINDOW_NONE when unset.
xcb_window_t transientFor(xcb_connection_t* connection, xcb_window_t window);

} // namespace sorvani::platform::x11
