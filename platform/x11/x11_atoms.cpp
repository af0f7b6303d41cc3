/*
 * Turns atom names into X atom numbers and back. A batch lookup answers what it can from a cache,
 * sends the remaining requests together and then collects their replies; the single-name calls are
 * batches of one. The cache serves the GUI thread alone, so other threads ask the server each
 * time.
 */
#include "platform/x11/x11.h"

#include "platform/application_thread.h"
#include "platform/x11/x11_reply.h"

#include <QHash>

#include <cstdlib>
#include <cstring>

namespace sorvani::platform::x11 {
namespace {

// Atoms never change while the server runs; the cache lives on the GUI thread only, so it
// needs no lock.
QHash<QByteArray, xcb_atom_t>* guiThreadCache() {
    if (!onApplicationThread())
        return nullptr;
    static QHash<QByteArray, xcb_atom_t> cache;
    return &cache;
}

} // namespace

std::vector<xcb_atom_t> atoms(xcb_connection_t* connection,
                              std::initializer_list<const char*> names) {
    // Results keep the order of the names. A slot stays XCB_ATOM_NONE when there is no connection
    // or its own reply fails, so one failure does not spoil the others.
    std::vector<xcb_atom_t> result(names.size(), XCB_ATOM_NONE);
    if (!connection)
        return result;
    QHash<QByteArray, xcb_atom_t>* cache = guiThreadCache();
    std::vector<xcb_intern_atom_cookie_t> cookies(names.size());
    std::vector<bool> asked(names.size(), false);
    std::size_t index = 0;
    for (const char* name : names) {
        const QByteArray key(name);
        if (cache) {
            const auto found = cache->constFind(key);
            if (found != cache->constEnd()) {
                result[index++] = *found;
                continue;
            }
        }
        // With 0 for only_if_exists the server creates a missing atom, so a name no client has
        // used yet still gets a number.
        cookies[index] = xcb_intern_atom(connection, 0, std::uint16_t(key.size()), name);
        asked[index++] = true;
    }
    index = 0;
    // Waiting starts only after the last request is queued, so five uncached names cost about one
    // round trip instead of five.
    for (const char* name : names) {
        if (asked[index]) {
            const Reply<xcb_intern_atom_reply_t> reply(
                xcb_intern_atom_reply(connection, cookies[index], nullptr));
            if (reply) {
                result[index] = reply->atom;
                if (cache && reply->atom != XCB_ATOM_NONE)
                    cache->insert(QByteArray(name), reply->atom);
            }
        }
        ++index;
    }
    return result;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    return atoms(connection, {name}).front();
}

xcb_atom_t atom(const char* name) {
    return atom(connection(), name);
}

QByteArray atomName(xcb_connection_t* connection, xcb_atom_t atom) {
    if (!connection || atom == XCB_ATOM_NONE)
        return {};
    const Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
    if (!reply)
        return {};
    return QByteArray(xcb_get_atom_name_name(reply.get()),
                      xcb_get_atom_name_name_length(reply.get()));
}

} // namespace sorvani::platform::x11
