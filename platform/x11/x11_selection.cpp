/*
 * Fetches the content of an X selection from its owner, blocking with deadlines instead of relying
 * on an event loop. The open call connects and records the owner; convert then asks for one target
 * on a fresh window and finds out whether the answer is plain or INCR. The caller continues with
 * readValue for the former, or with repeated readIncremental calls for the latter; targets runs
 * this whole sequence for the list of formats. The state of the current conversion lives in Impl,
 * so starting another one discards whatever was still unread.
 */
#include "platform/x11/x11_selection.h"

#include "platform/x11/x11_reply.h"

#include <QCoreApplication>
#include <QThread>

#include <xcb/xfixes.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sorvani::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The property on our requestor window that owners write their replies to.
constexpr const char* replyPropertyName = "SORVANI_SELECTION_REPLY";
// Plain replies are fetched in pieces, so the server's reply buffer never doubles a large value.
constexpr std::uint32_t plainPieceBytes = 1u << 20;
// TARGETS lists are small; a longer one is not a list of formats.
constexpr std::int64_t targetsLimitBytes = 1 << 20;

// Broken covers both a connection error reported by xcb and a poll that failed for a reason other
// than a signal.
enum class WaitResult { Event, TimedOut, Broken };

QString timedOutReason(std::chrono::milliseconds timeout) {
    return QStringLiteral("timed out after %1 ms").arg(timeout.count());
}

QString totalTimedOutReason(std::chrono::milliseconds total) {
    return QStringLiteral("timed out after %1 ms in all").arg(total.count());
}

QString brokenReason() {
    return QStringLiteral("the X connection broke");
}

// Waits for the first event that `accept` takes; every other event is dropped. xcb keeps events
// that arrived while it waited for replies, so its queue is drained before the socket is polled.
template <typename Accept>
WaitResult waitForEvent(xcb_connection_t* connection, Clock::time_point deadline, Accept accept,
                        Reply<xcb_generic_event_t>* found) {
    // Requests may still sit in xcb's output buffer; without the flush the owner would never hear
    // of them while we sleep in poll.
    xcb_flush(connection);
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
            Reply<xcb_generic_event_t> event(raw);
            if (accept(event.get())) {
                *found = std::move(event);
                return WaitResult::Event;
            }
        }
        // xcb_poll_for_event returns null for an empty queue and for a dead connection alike, so
        // the two are told apart here.
        if (xcb_connection_has_error(connection))
            return WaitResult::Broken;
        // The cast truncates, so less than a full millisecond left counts as timed out. The queue
        // was drained first, which means an event that has already arrived is still taken after
        // the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return WaitResult::TimedOut;
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        // The cap keeps a far deadline within poll's int argument. A poll that ends early, by that
        // cap or by a signal, just goes round the loop again, and the time left is computed anew.
        const int ready = ::poll(&descriptor, 1, int(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0 && errno != EINTR)
            return WaitResult::Broken;
    }
}

// The top bit marks events sent by another client with SendEvent. Owners answer that way, so a
// SelectionNotify (31) arrives as 159 and would not match without the mask.
std::uint8_t eventType(const xcb_generic_event_t* event) {
    return event->response_type & 0x7f;
}

} // namespace

// Holds the connection and the state of at most one conversion. After dropReply neither
// plainPending nor incremental is set, and convert sets one of them at most.
struct SelectionTransfer::Impl {
    PrivateConnection server;
    std::chrono::milliseconds timeout{defaultTimeout};
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom = XCB_ATOM_NONE;
    xcb_window_t owner = XCB_WINDOW_NONE;
    bool ownOwner = false;

    // One requestor window per conversion: chunks an abandoned owner still writes go to a
    // destroyed window and cannot mix into the next reply.
    xcb_window_t window = XCB_WINDOW_NONE;
    // True from a successful plain convert until readValue starts, so a plain reply can be read
    // once.
    bool plainPending = false;
    std::uint64_t plainLength = 0;
    xcb_atom_t plainType = XCB_ATOM_NONE;

    bool incremental = false;
    // Set by the empty chunk while incremental stays true, so that reads after the end return 0
    // rather than an error.
    bool incrementalEnded = false;
    // Equal length and offset mean that the current chunk is used up. Both start at 0, which makes
    // the first read wait for a chunk. The offset counts bytes fetched from the server, including
    // those still held in carry.
    std::uint64_t chunkLength = 0;
    std::uint64_t chunkOffset = 0;
    QByteArray carry; // bytes of a 4-byte unit read past the caller's maximum

    // The current conversion's end: every wait of it stops there at the latest.
    Clock::time_point conversionDeadline = Clock::time_point::max();

    xcb_connection_t* c() const { return server.get(); }

    std::chrono::milliseconds total() const { return timeout * totalTimeoutFactor; }

    // The end of the next wait, and the reason given should it pass.
    Clock::time_point waitDeadline(bool* overall) const {
        // With the default timeout the whole conversion may take 8000 ms. A wait that starts 7000
        // ms into it would end at 9000 ms by itself, so it is cut to 8000 ms and overall becomes
        // true, which selects the other message in timedOut.
        const Clock::time_point own = Clock::now() + timeout;
        *overall = conversionDeadline < own;
        return *overall ? conversionDeadline : own;
    }

    QString timedOut(bool overall) const {
        return overall ? totalTimedOutReason(total()) : timedOutReason(timeout);
    }

    // Returns to the state before any conversion and may be called repeatedly. Destroying the
    // window also makes the server discard the reply property stored on it.
    void dropReply() {
        if (window != XCB_WINDOW_NONE) {
            xcb_destroy_window(c(), window);
            xcb_flush(c());
        }
        window = XCB_WINDOW_NONE;
        plainPending = false;
        plainLength = 0;
        plainType = XCB_ATOM_NONE;
        incremental = false;
        incrementalEnded = false;
        chunkLength = 0;
        chunkOffset = 0;
        carry.clear();
    }

    // The window is never mapped; it exists to carry the reply property. Property change events
    // are selected from the start because INCR chunks are announced through them. The creation
    // request is not checked by a round trip, so false means just that the connection is broken.
    bool createWindow() {
        window = xcb_generate_id(c());
        const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, server.root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          values);
        return !xcb_connection_has_error(c());
    }

    // The property's type and total length without reading its value.
    Reply<xcb_get_property_reply_t> peek(QString* reason) {
        // A request for zero units returns no data, but its bytes_after holds the property's full
        // length. The property is not deleted, so the owner does not yet take it as read.
        xcb_generic_error_t* raw = nullptr;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c(), xcb_get_property(c(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            &raw));
        const Reply<xcb_generic_error_t> error(raw);
        if (!reply) {
            *reason = error ? errorText(QStringLiteral("Read selection property"), error.get())
                            : brokenReason();
        }
        return reply;
    }

    bool waitForNewValue(QString* reason) {
        Reply<xcb_generic_event_t> event;
        const xcb_window_t requestor = window;
        const xcb_atom_t name = property;
        bool overall = false;
        const WaitResult result = waitForEvent(
            c(), waitDeadline(&overall),
            [requestor, name](const xcb_generic_event_t* candidate) {
                if (eventType(candidate) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto* notify =
                    reinterpret_cast<const xcb_property_notify_event_t*>(candidate);
                // Our own deletions raise notifications for the same property too, with another
                // state. Taking one of those for a chunk would make the caller look at a property
                // that is not there yet.
                return notify->window == requestor && notify->atom == name &&
                       notify->state == XCB_PROPERTY_NEW_VALUE;
            },
            &event);
        if (result == WaitResult::Event)
            return true;
        *reason = result == WaitResult::TimedOut ? timedOut(overall) : brokenReason();
        return false;
    }
};

SelectionTransfer::SelectionTransfer(std::unique_ptr<Impl> impl)
    : impl(std::move(impl)) {}

// The window is destroyed here, before the members and the connection among them go away.
SelectionTransfer::~SelectionTransfer() {
    if (impl && impl->server)
        impl->dropReply();
}

std::unique_ptr<SelectionTransfer>
SelectionTransfer::open(const char* selection, std::chrono::milliseconds timeout, QString* error) {
    auto impl = std::make_unique<Impl>();
    impl->server = openPrivateConnection(error);
    if (!impl->server)
        return nullptr;
    impl->timeout = timeout;
    // The order of this list is what the indexes below rely on.
    const std::vector<xcb_atom_t> names =
        atoms(impl->c(), {selection, replyPropertyName, "INCR", "TARGETS"});
    impl->selection = names[0];
    impl->property = names[1];
    impl->incr = names[2];
    impl->targetsAtom = names[3];
    if (std::find(names.begin(), names.end(), xcb_atom_t(XCB_ATOM_NONE)) != names.end()) {
        if (error)
            *error = QStringLiteral("Intern selection atoms: %1").arg(brokenReason());
        return nullptr;
    }
    // Qt may still hold our own latest requests (taking the clipboard) in its buffer; the
    // server must have seen them before another connection asks who owns the selection.
    roundTrip(x11::connection());
    // The owner is read once. A later change of ownership is not reflected in owner() or
    // ownedByThisProcess(), although the server passes each conversion to whoever owns the
    // selection at that moment.
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        impl->c(), xcb_get_selection_owner(impl->c(), impl->selection), nullptr));
    if (!owner) {
        if (error)
            *error = QStringLiteral("Read selection owner: %1").arg(brokenReason());
        return nullptr;
    }
    impl->owner = owner->owner;
    impl->ownOwner = ownedByConnection(x11::connection(), impl->owner);
    return std::unique_ptr<SelectionTransfer>(new SelectionTransfer(std::move(impl)));
}

xcb_window_t SelectionTransfer::owner() const {
    return impl->owner;
}

bool SelectionTransfer::ownedByThisProcess() const {
    return impl->ownOwner;
}

xcb_connection_t* SelectionTransfer::connection() const {
    return impl->c();
}

xcb_atom_t SelectionTransfer::atom(const char* name) const {
    return x11::atom(impl->c(), name);
}

QByteArray SelectionTransfer::atomName(xcb_atom_t atom) const {
    return x11::atomName(impl->c(), atom);
}

// Requests the conversion, waits for the notification, then inspects the property it names.
// Returns that do not set an outcome leave it at Failed. Except for Data, each exit after the wait
// drops the window, so a late answer finds nowhere to go.
SelectionTransfer::Conversion SelectionTransfer::convert(xcb_atom_t target) {
    Impl& d = *impl;
    d.dropReply();
    Conversion result;
    // Nobody owned the selection when the transfer was opened, or the target is no atom, so there
    // is no one to wait for. The reason stays empty, as it does for other refusals.
    if (d.owner == XCB_WINDOW_NONE || target == XCB_ATOM_NONE) {
        result.outcome = Outcome::Refused;
        return result;
    }
    if (!d.createWindow()) {
        result.reason = brokenReason();
        return result;
    }
    xcb_convert_selection(d.c(), d.window, d.selection, target, d.property, XCB_CURRENT_TIME);
    // Set once per conversion and not extended by later reads: the time the caller spends between
    // chunks counts as well.
    d.conversionDeadline = Clock::now() + d.total();

    Reply<xcb_generic_event_t> event;
    const xcb_window_t requestor = d.window;
    const xcb_atom_t selection = d.selection;
    bool overall = false;
    // An owner starting an INCR transfer writes the property before it sends the notification.
    // That property event is dropped during this wait, so the first waitForNewValue cannot mistake
    // it for a chunk.
    const WaitResult waited = waitForEvent(
        d.c(), d.waitDeadline(&overall),
        [requestor, selection](const xcb_generic_event_t* candidate) {
            if (eventType(candidate) != XCB_SELECTION_NOTIFY)
                return false;
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(candidate);
            // The window is new for each conversion, so comparing it rules out a late answer to an
            // earlier request.
            return notify->requestor == requestor && notify->selection == selection;
        },
        &event);
    if (waited != WaitResult::Event) {
        result.reason = waited == WaitResult::TimedOut ? d.timedOut(overall) : brokenReason();
        d.dropReply();
        return result;
    }
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
    // ICCCM owners refuse a conversion by naming no property.
    if (notify->property == XCB_ATOM_NONE) {
        result.outcome = Outcome::Refused;
        d.dropReply();
        return result;
    }
    // ICCCM has the owner answer on the property we named; anything else is not our reply.
    if (notify->property != d.property) {
        result.reason = QStringLiteral("the owner answered on another property");
        d.dropReply();
        return result;
    }
    Reply<xcb_get_property_reply_t> header = d.peek(&result.reason);
    if (!header) {
        d.dropReply();
        return result;
    }
    // The owner reported success but the property does not exist; with nothing to read, this
    // counts as a refusal.
    if (header->type == XCB_ATOM_NONE) {
        result.outcome = Outcome::Refused;
        d.dropReply();
        return result;
    }
    result.type = header->type;
    result.format = header->format;
    if (header->type == d.incr) {
        Reply<xcb_get_property_reply_t> bound(xcb_get_property_reply(
            d.c(),
            xcb_get_property(d.c(), 0, d.window, d.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
            nullptr));
        if (!bound) {
            result.reason = brokenReason();
            d.dropReply();
            return result;
        }
        // The announcement may carry a lower bound for the total size. If it is empty or not in
        // 32-bit format, length stays 0, so callers can use it as a hint but not as the size.
        if (bound->format == 32 && xcb_get_property_value_length(bound.get()) >= 4) {
            std::uint32_t lowerBound = 0;
            std::memcpy(&lowerBound, xcb_get_property_value(bound.get()), 4);
            result.length = lowerBound;
        }
        // Deleting the INCR property asks the owner for the first chunk.
        xcb_delete_property(d.c(), d.window, d.property);
        xcb_flush(d.c());
        d.incremental = true;
        result.incremental = true;
    } else {
        d.plainPending = true;
        // The header was requested with zero units, so everything is still unread and bytes_after
        // is the total length.
        d.plainLength = header->bytes_after;
        d.plainType = header->type;
        result.length = header->bytes_after;
    }
    result.outcome = Outcome::Data;
    return result;
}

bool SelectionTransfer::readValue(QByteArray* into, QString* reason) {
    Impl& d = *impl;
    if (!d.plainPending) {
        *reason = QStringLiteral("no plain reply is pending");
        return false;
    }
    // Cleared before the first request, so a second call is turned away whether this one succeeds
    // or fails.
    d.plainPending = false;
    // The bytes start uninitialized; the loop either fills all of them or returns false without
    // touching into. A length of 0 skips the loop and delivers an empty value.
    QByteArray value(qsizetype(d.plainLength), Qt::Uninitialized);
    std::uint64_t offset = 0;
    while (offset < d.plainLength) {
        const std::uint64_t piece =
            std::min<std::uint64_t>(d.plainLength - offset, plainPieceBytes);
        // Rounds up to whole units. A value of 2500001 bytes is read as 1048576, 1048576 and
        // 402849 bytes, the last as 100713 units. Pieces before the last are multiples of 4, so
        // offset / 4 is exact.
        const auto units = std::uint32_t((piece + 3) / 4);
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(d.c(),
                                   xcb_get_property(d.c(), 0, d.window, d.property, d.plainType,
                                                    std::uint32_t(offset / 4), units),
                                   nullptr));
        const std::uint64_t got =
            reply ? std::uint64_t(xcb_get_property_value_length(reply.get())) : 0;
        // An empty piece would loop forever and an oversized one would overrun the buffer. The sum
        // notices a property that changed its length meanwhile: in the second piece above, 1048576
        // + 1048576 + 402849 must give 2500001 again.
        if (!reply || reply->type != d.plainType || got == 0 || got > d.plainLength - offset ||
            offset + got + reply->bytes_after != d.plainLength) {
            *reason =
                reply ? QStringLiteral("the reply changed while it was read") : brokenReason();
            d.dropReply();
            return false;
        }
        std::memcpy(value.data() + offset, xcb_get_property_value(reply.get()), got);
        offset += got;
    }
    // Deleting the property tells the owner that its value has been taken.
    xcb_delete_property(d.c(), d.window, d.property);
    xcb_flush(d.c());
    *into = std::move(value);
    return true;
}

// Serves data in a fixed order: leftover bytes first, then the end mark, then the current chunk,
// and a new chunk once that is used up. Each call makes at most one data request, so a short count
// is normal and callers loop until 0 or -1.
std::int64_t SelectionTransfer::readIncremental(char* buffer, std::int64_t maximum,
                                                QString* reason) {
    Impl& d = *impl;
    if (!d.incremental) {
        *reason = QStringLiteral("no incremental reply is pending");
        return -1;
    }
    // This 0 does not mean the end of the data; callers need a positive maximum to tell.
    if (maximum <= 0)
        return 0;
    // Leftovers are returned alone, even if the buffer has room for more, so this path needs no
    // request. They must precede the end check and the next chunk to keep the bytes in order.
    if (!d.carry.isEmpty()) {
        const auto count = std::min<std::int64_t>(maximum, d.carry.size());
        std::memcpy(buffer, d.carry.constData(), std::size_t(count));
        d.carry.remove(0, qsizetype(count));
        return count;
    }
    // The owner sends nothing after the empty chunk, so another wait would run into the timeout.
    if (d.incrementalEnded)
        return 0;
    if (d.chunkOffset == d.chunkLength) {
        if (!d.waitForNewValue(reason)) {
            d.dropReply();
            return -1;
        }
        Reply<xcb_get_property_reply_t> header = d.peek(reason);
        if (!header) {
            d.dropReply();
            return -1;
        }
        // A vanished property is no end of data: the transfer broke off.
        if (header->type == XCB_ATOM_NONE) {
            *reason = QStringLiteral("the reply changed while it was read");
            d.dropReply();
            return -1;
        }
        d.chunkLength = header->bytes_after;
        d.chunkOffset = 0;
        if (d.chunkLength == 0) {
            // The empty chunk ends the transfer; deleting it tells the owner we are done.
            xcb_delete_property(d.c(), d.window, d.property);
            xcb_flush(d.c());
            d.incrementalEnded = true;
            return 0;
        }
    }
    // Property offsets count 4-byte units; bytes of the last unit beyond `maximum` wait in
    // `carry` for the next call.
    const std::uint64_t wanted =
        std::min<std::uint64_t>(std::uint64_t(maximum), d.chunkLength - d.chunkOffset);
    // With a 23-byte chunk and a maximum of 10, 3 units fetch 12 bytes: 10 are delivered, 2 go to
    // carry and chunkOffset becomes 12. After the carry is served, 3 more units reach past the end
    // and fetch the remaining 11.
    const std::uint64_t units = std::min<std::uint64_t>((wanted + 3) / 4, plainPieceBytes / 4);
    // The final piece is read with the delete flag, which removes the property in the same request
    // and thereby asks the owner for the next chunk. Setting it earlier is not wanted, as the rest
    // of the chunk is still to be read.
    const bool last = d.chunkOffset + units * 4 >= d.chunkLength;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        d.c(),
        xcb_get_property(d.c(), last ? 1 : 0, d.window, d.property, XCB_GET_PROPERTY_TYPE_ANY,
                         std::uint32_t(d.chunkOffset / 4), std::uint32_t(units)),
        nullptr));
    const std::uint64_t got = reply ? std::uint64_t(xcb_get_property_value_length(reply.get())) : 0;
    if (!reply || got == 0 || d.chunkOffset + got + reply->bytes_after != d.chunkLength) {
        *reason = reply ? QStringLiteral("the reply changed while it was read") : brokenReason();
        d.dropReply();
        return -1;
    }
    xcb_flush(d.c());
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto delivered = std::min<std::uint64_t>(got, std::uint64_t(maximum));
    std::memcpy(buffer, bytes, delivered);
    // Rounding to units leaves at most three bytes over, and carry is empty here because a filled
    // one returns earlier.
    if (got > delivered)
        d.carry = QByteArray(bytes + delivered, qsizetype(got - delivered));
    d.chunkOffset += got;
    return std::int64_t(delivered);
}

std::optional<std::vector<xcb_atom_t>> SelectionTransfer::targets(bool* failed, QString* reason) {
    *failed = false;
    const Conversion conversion = convert(impl->targetsAtom);
    if (conversion.outcome == Outcome::Refused)
        return std::nullopt;
    QByteArray value;
    bool read = false;
    if (conversion.outcome == Outcome::Data && !conversion.incremental) {
        // The length is known from convert, so an oversized list is turned down before any of it
        // is transferred.
        if (conversion.length > std::uint64_t(targetsLimitBytes)) {
            *reason = QStringLiteral("the list of formats is too long");
        } else {
            read = readValue(&value, reason);
        }
    } else if (conversion.outcome == Outcome::Data) {
        char piece[4096];
        read = true;
        for (;;) {
            const std::int64_t count = readIncremental(piece, sizeof piece, reason);
            if (count < 0) {
                read = false;
                break;
            }
            if (count == 0)
                break;
            // An INCR reply has no known total, so the limit is checked before each append and
            // value never grows beyond it.
            if (value.size() + count > targetsLimitBytes) {
                *reason = QStringLiteral("the list of formats is too long");
                read = false;
                break;
            }
            value.append(piece, qsizetype(count));
        }
    } else {
        *reason = conversion.reason;
    }
    // Done on every path that got past a refusal, including a list given up halfway. The
    // conversion is a local copy and stays usable below.
    impl->dropReply();
    if (!read) {
        *failed = true;
        return std::nullopt;
    }
    if (conversion.format != 32) {
        *failed = true;
        *reason = QStringLiteral("the list of formats is malformed");
        return std::nullopt;
    }
    // A trailing part of an atom is ignored: 14 bytes give three atoms.
    std::vector<xcb_atom_t> list(std::size_t(value.size()) / 4);
    std::memcpy(list.data(), value.constData(), list.size() * 4);
    return list;
}

} // namespace sorvani::platform::x11
