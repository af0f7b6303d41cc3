/*
 * Counts clipboard owner changes and finds the theme name published by the XSETTINGS manager. The
 * counter lives in a static watch on a private connection, armed by the first call and brought up
 * to date by each later one, which drains the queued notifications. The arming step is a shared
 * helper that works for any selection. The theme lookup keeps no state: it finds the owner of the
 * screen's settings selection, reads one property from it and walks the binary records until the
 * name matches.
 */
#include "platform/x11/x11_windows.h"

#include "platform/application_thread.h"
#include "platform/x11/x11_reply.h"

#include <QtEndian>

#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

namespace sorvani::platform::x11 {
namespace {

struct ClipboardWatch {
    PrivateConnection connection;
    std::uint8_t firstEvent = 0;
    // Starts at 1 so that 0 keeps meaning "no counter here".
    std::uint64_t changes = 1;
    bool tried = false;
};

// Opened on first use and kept for the life of the process; a private connection so the
// notifications never wait for Qt's event loop.
bool startWatching(ClipboardWatch& watch) {
    // Set first, so a failed start is final and later calls meet the empty connection, for which
    // they return the unchanged count.
    watch.tried = true;
    watch.connection = openPrivateConnection();
    xcb_connection_t* c = watch.connection.get();
    if (!c || !watchSelectionOwner(c, watch.connection.root, atom(c, "CLIPBOARD"),
                                   &watch.firstEvent, QStringLiteral("Watch the clipboard"))) {
        watch.connection = {};
        return false;
    }
    return true;
}

} // namespace

// `firstEvent` is written before the last check, so its value counts only when true is returned.
bool watchSelectionOwner(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t selection,
                         std::uint8_t* firstEvent, const QString& step) {
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!extension || !extension->present || selection == XCB_ATOM_NONE)
        return false;
    // XFixes answers nothing until the client has declared its version.
    const Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        connection, xcb_xfixes_query_version(connection, 5, 0), nullptr));
    *firstEvent = extension->first_event;
    // Covers a new owner as well as an owner that vanishes, through its window being destroyed or
    // its client closing.
    const std::uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                               XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                               XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    return checkRequest(
        connection, xcb_xfixes_select_selection_input_checked(connection, root, selection, mask),
        step);
}

std::uint64_t clipboardChangeCount() {
    // The watch is unguarded state; other threads get the "no counter" answer.
    if (!onApplicationThread())
        return 0;
    static ClipboardWatch watch;
    if (!watch.tried && !startWatching(watch))
        return 0;
    xcb_connection_t* c = watch.connection.get();
    // After the connection breaks the count stays at its last value, so callers simply see no
    // further change.
    if (!c || xcb_connection_has_error(c))
        return watch.changes;
    // Everything the server sent before this round trip is in the queue afterwards.
    roundTrip(c);
    // Each notification adds one, losses of the owner included: from the initial 1, two of them
    // give 3. Only a difference between two results carries meaning.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        const Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7F) == watch.firstEvent + XCB_XFIXES_SELECTION_NOTIFY)
            ++watch.changes;
    }
    return watch.changes;
}

// Any missing piece, from the owner to a cut-off record, gives an empty name.
QByteArray xsettingsThemeName(xcb_connection_t* connection, int screenNumber) {
    if (!connection)
        return {};
    const QByteArray selection = "_XSETTINGS_S" + QByteArray::number(screenNumber);
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom(connection, selection.constData())),
        nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return {};
    const xcb_atom_t settingsAtom = atom(connection, "_XSETTINGS_SETTINGS");
    // The property's type is the same atom as its name, so that atom is passed twice.
    const std::optional<Property> property =
        readProperty(connection, owner->owner, settingsAtom, settingsAtom, 1u << 20);
    if (!property || !property->exists || property->format != 8)
        return {};

    // The manager writes in its own byte order, named by the first byte.
    const QByteArray& data = property->value;
    // The setting count sits at offset 8 and the records start at 12, so anything shorter has no
    // complete header.
    if (data.size() < 12)
        return {};
    const bool bigEndian = data[0] != 0;
    const auto card32 = [&](qsizetype at) -> std::uint32_t {
        const auto* bytes = reinterpret_cast<const uchar*>(data.constData() + at);
        return bigEndian ? qFromBigEndian<quint32>(bytes) : qFromLittleEndian<quint32>(bytes);
    };
    const auto card16 = [&](qsizetype at) -> std::uint16_t {
        const auto* bytes = reinterpret_cast<const uchar*>(data.constData() + at);
        return bigEndian ? qFromBigEndian<quint16>(bytes) : qFromLittleEndian<quint16>(bytes);
    };
    // Rounds up to a multiple of four: the 13 bytes of "Net/ThemeName" take 16, and a length of 12
    // stays 12.
    const auto padded = [](qsizetype length) { return (length + 3) & ~qsizetype(3); };
    const std::uint32_t count = card32(8);
    qsizetype at = 12;
    // `count` comes from the property and is not trusted: the size checks end the walk if it
    // promises more records than there are.
    for (std::uint32_t index = 0; index < count; ++index) {
        if (at + 4 > data.size())
            return {};
        const int type = uchar(data[at]);
        const qsizetype nameLength = card16(at + 2);
        at += 4;
        // The extra 4 bytes are the serial that follows the padded name.
        if (at + padded(nameLength) + 4 > data.size())
            return {};
        const QByteArray name = data.mid(at, nameLength);
        at += padded(nameLength) + 4; // name, last-change serial
        switch (type) {
        case 0: // integer
            // Fixed-size values are skipped unchecked; if that passes the end, the next round's
            // size check catches it.
            at += 4;
            break;
        case 1: { // string
            if (at + 4 > data.size())
                return {};
            const qsizetype length = card32(at);
            at += 4;
            // Compared with the bytes left rather than by adding to `at`, before any byte of the
            // value is used.
            if (length > data.size() - at)
                return {};
            if (name == "Net/ThemeName")
                return data.mid(at, length);
            at += padded(length);
            break;
        }
        case 2: // colour
            at += 8;
            break;
        default:
            // The size of an unknown type is unknown, so the next record cannot be found.
            return {};
        }
    }
    return {};
}

} // namespace sorvani::platform::x11
