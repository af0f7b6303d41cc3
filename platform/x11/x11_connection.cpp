/*
 * Hands out Qt's own X connection while it is usable, and opens separate ones to the same display.
 * The availability checks, the default screen and the root window all build on connection(), which
 * gives null off the xcb platform or once the connection has failed. Callers therefore ask again
 * each time instead of keeping the pointer.
 */
#include "platform/x11/x11.h"

#include "platform/x11/x11_reply.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>

namespace sorvani::platform::x11 {
namespace {

// Qt's xcb platform connects to $DISPLAY; private connections go to the same display.
QByteArray displayName() {
    return qgetenv("DISPLAY");
}

int screenNumberOf(const QByteArray& name) {
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // For ":0.1" the parser gives screen 1. An empty or unparsable name means screen 0, and host
    // is then still null, which free accepts.
    if (name.isEmpty() || !xcb_parse_display(name.constData(), &host, &display, &screen))
        screen = 0;
    std::free(host);
    return screen;
}

// Screens are numbered by their order in the setup data; a number past the end gives null, which
// callers answer by trying screen 0.
xcb_screen_t* screenOf(xcb_connection_t* connection, int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; it.rem; ++index, xcb_screen_next(&it)) {
        if (index == number)
            return it.data;
    }
    return nullptr;
}

} // namespace

xcb_connection_t* connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!native)
        return nullptr;
    xcb_connection_t* qtConnection = native->connection();
    if (!qtConnection || xcb_connection_has_error(qtConnection))
        return nullptr;
    return qtConnection;
}

bool available() {
    return connection() != nullptr;
}

QString unavailableText() {
    if (!qGuiApp)
        return QStringLiteral("X11 services are not available without a GUI application.");
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        return QStringLiteral("X11 services are not available: the connection to the X server "
                              "is broken.");
    return QStringLiteral("X11 services are not available on the \"%1\" platform.").arg(platform);
}

bool requireAvailable(QString* error) {
    if (available())
        return true;
    if (error)
        *error = unavailableText();
    return false;
}

// Tests for null only; a connection that has broken since it was obtained still passes.
bool requireConnection(xcb_connection_t* connection, QString* error) {
    if (connection)
        return true;
    if (error)
        *error = unavailableText();
    return false;
}

xcb_screen_t* defaultScreen() {
    xcb_connection_t* qtConnection = connection();
    if (!qtConnection)
        return nullptr;
    xcb_screen_t* screen = screenOf(qtConnection, screenNumberOf(displayName()));
    return screen ? screen : screenOf(qtConnection, 0);
}

xcb_window_t rootWindow() {
    xcb_screen_t* screen = defaultScreen();
    return screen ? screen->root : xcb_window_t(XCB_WINDOW_NONE);
}

PrivateConnection openPrivateConnection(QString* error) {
    if (!requireAvailable(error))
        return {};
    const QByteArray name = displayName();
    int screenNumber = 0;
    xcb_connection_t* raw = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    // xcb_connect never returns null: a failed attempt is an object carrying an error code, and it
    // must be disconnected as well.
    if (const int failure = xcb_connection_has_error(raw)) {
        xcb_disconnect(raw);
        if (error)
            *error = connectionErrorText(QStringLiteral("Open X11 connection"), failure);
        return {};
    }
    PrivateConnection result;
    // The last copy of the pointer disconnects. The screen found below points into the
    // connection's setup data, so it must not be used after that.
    result.connection = std::shared_ptr<xcb_connection_t>(raw, xcb_disconnect);
    result.screen = screenOf(raw, screenNumber);
    if (!result.screen)
        result.screen = screenOf(raw, 0);
    result.root = result.screen ? result.screen->root : xcb_window_t(XCB_WINDOW_NONE);
    return result;
}

bool ownedByConnection(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection || window == XCB_WINDOW_NONE)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // The server gives each client an id range. With base 0x4600000 and mask 0x1FFFFF, window
    // 0x4600007 loses its low bits and equals the base, so this connection created it.
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

void roundTrip(xcb_connection_t* connection) {
    if (!connection)
        return;
    // The server handles a connection's requests in order, so once this reply arrives the earlier
    // ones have been processed. The answer itself is not used.
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

} // namespace sorvani::platform::x11
