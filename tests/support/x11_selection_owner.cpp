// A clipboard owner for tests: takes CLIPBOARD and serves the given targets, plainly or by
// INCR, or never answers (a stalled owner).
//
//   x11_selection_owner [--incr] [--chunk N] [--hint N] [--trickle MS]
//                       [--stall | --stall-data | --stall-chunks] TARGET=FILE...
//
// --stall answers nothing; --stall-data answers TARGETS only; --stall-chunks starts an INCR
// transfer and never sends a chunk; --trickle waits MS milliseconds before each INCR chunk.
//
// Prints "ready" once it owns the selection and serves until it loses it or is killed.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// One TARGET=FILE argument. The file is read whole before the connection is opened, and the atom
// stays XCB_ATOM_NONE until main interns the names afterwards.
struct Offer {
    std::string name;
    xcb_atom_t atom = XCB_ATOM_NONE;
    std::vector<char> bytes;
};

// One INCR transfer in progress: the next chunk goes out when the requestor deletes the
// property.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    // Points into the bytes of an Offer in main's list, so that list must not grow, shrink or be
    // reordered once requests are being served.
    const std::vector<char>* bytes;
    std::size_t sent = 0;
    bool finished = false; // the empty chunk is out
};

// Waits for the server's answer, so each call costs a round trip. The 0 argument has the server
// create a name it does not know yet, and XCB_ATOM_NONE comes back when no reply arrives. The
// reply is heap memory that the caller of xcb must free.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Ends the owner's side of one request. The time, selection and target are copied from the request
// so the requestor can match the answer to it, and XCB_ATOM_NONE as the property means the
// conversion was refused. With an empty event mask the server delivers the event to the client
// that created the requestor window.
void notify(xcb_connection_t* c, const xcb_selection_request_event_t* request,
            xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request->time;
    event.requestor = request->requestor;
    event.selection = request->selection;
    event.target = request->target;
    event.property = property;
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
}

// Writes the next piece, and once nothing is left writes an empty one, which is how INCR marks the
// end. With 10000 bytes and a chunk of 4096, successive calls write 4096, 4096, 1808 and 0 bytes,
// and only the last sets finished. An empty file sends its end mark on the first call.
void sendChunk(xcb_connection_t* c, Transfer& transfer, std::size_t chunk) {
    const std::size_t count = std::min(chunk, transfer.bytes->size() - transfer.sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property,
                        transfer.type, 8, std::uint32_t(count),
                        transfer.bytes->data() + transfer.sent);
    transfer.sent += count;
    transfer.finished = count == 0;
}

} // namespace

int main(int argc, char** argv) {
    bool incremental = false;
    bool stall = false;
    bool stallData = false;
    bool stallChunks = false;
    std::size_t chunk = 4096;
    // Any negative value means no hint was given, so --hint 0 really announces 0.
    long long hint = -1;
    long long trickle = 0;
    std::vector<Offer> offers;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--incr") {
            incremental = true;
        } else if (argument == "--stall") {
            stall = true;
        } else if (argument == "--stall-data") {
            stallData = true;
        } else if (argument == "--stall-chunks") {
            stallChunks = true;
        } else if (argument == "--chunk" && index + 1 < argc) {
            // At least 1, because a chunk of 0 would make the first write empty and so end the
            // transfer before any data. Text that is not a number parses as 0 and becomes 1 too.
            chunk = std::max<std::size_t>(1, std::strtoull(argv[++index], nullptr, 10));
        } else if (argument == "--trickle" && index + 1 < argc) {
            trickle = std::strtoll(argv[++index], nullptr, 10);
        } else if (argument == "--hint" && index + 1 < argc) {
            hint = std::strtoll(argv[++index], nullptr, 10);
        } else if (const auto equals = argument.find('='); equals != std::string::npos) {
            // Splits at the first '=', so the path may contain more of them but the target name
            // may not.
            Offer offer;
            offer.name = argument.substr(0, equals);
            std::ifstream file(argument.substr(equals + 1), std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", argument.c_str());
                return 2;
            }
            offer.bytes.assign(std::istreambuf_iterator<char>(file), {});
            offers.push_back(std::move(offer));
        } else {
            // An option that needs a value also ends up here when it is the last argument, since
            // its branch above asks for a following one.
            std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
            return 2;
        }
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    const xcb_atom_t incr = intern(c, "INCR");
    for (Offer& offer : offers)
        offer.atom = intern(c, offer.name);

    // A selection is owned by a window, so this one exists only for that. It is never mapped, and
    // the selection events reach its creator without any event mask.
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    // Taking a selection has no reply and can be ignored by the server, so ownership is read back
    // before "ready" is printed.
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const bool owning = owner && owner->owner == window;
    std::free(owner);
    if (!owning) {
        std::fprintf(stderr, "cannot own CLIPBOARD\n");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, and without the flush a waiting test would not see the line.
    std::fflush(stdout);

    std::vector<Transfer> transfers;
    // A null event means the connection broke, which ends the loop as losing the selection does.
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        // Masks off the top bit, which the server sets on events that another client sent.
        const std::uint8_t type = event->response_type & 0x7f;
        // The requests below are unchecked, so their failures arrive here as events of type 0. For
        // a bad window, resource_id is that window.
        if (type == 0) {
            // A requestor that went away mid-transfer: drop what was meant for it.
            const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
            std::erase_if(transfers, [error](const Transfer& transfer) {
                return transfer.requestor == error->resource_id;
            });
        } else if (type == XCB_SELECTION_CLEAR) {
            // The break skips the free at the end of the loop.
            std::free(event);
            break;
        } else if (type == XCB_SELECTION_REQUEST && !stall) {
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            // Older clients may leave the property unset, and the convention is then to use the
            // target's atom as the property name.
            const xcb_atom_t property =
                request->property == XCB_ATOM_NONE ? request->target : request->property;
            if (request->target == targets) {
                // TARGETS lists itself first and then the offers in argument order, so two offers
                // give three atoms. If a target is given twice, both are listed but the search
                // below serves the first.
                std::vector<xcb_atom_t> list{targets};
                for (const Offer& offer : offers)
                    list.push_back(offer.atom);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                    XCB_ATOM_ATOM, 32, std::uint32_t(list.size()), list.data());
                notify(c, request, property);
            } else {
                const auto found =
                    std::find_if(offers.begin(), offers.end(), [request](const Offer& offer) {
                        return offer.atom == request->target;
                    });
                // Tested before the lookup, so targets that are not offered stay unanswered as
                // well.
                if (stallData) {
                    // Leave the requestor waiting.
                } else if (found == offers.end()) {
                    notify(c, request, XCB_ATOM_NONE);
                } else if (!incremental) {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                        found->atom, 8, std::uint32_t(found->bytes.size()),
                                        found->bytes.data());
                    notify(c, request, property);
                } else {
                    const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                    // Selects property changes on the requestor's own window. This has to come
                    // before the INCR property is written, or its deletion, the signal for the
                    // first chunk, could be missed.
                    xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, events);
                    const auto bound =
                        std::uint32_t(hint >= 0 ? hint : (long long)found->bytes.size());
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                        incr, 32, 1, &bound);
                    notify(c, request, property);
                    // Only registered here: the first data goes out when the requestor deletes the
                    // INCR property. Several transfers can be open at once, told apart by window
                    // and property.
                    transfers.push_back(
                        {request->requestor, property, found->atom, &found->bytes, 0, false});
                }
            }
        } else if (type == XCB_PROPERTY_NOTIFY && !stallChunks) {
            const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // The chunks written here raise the same event with the new-value state, and only
            // deletions ask for more.
            if (change->state == XCB_PROPERTY_DELETE) {
                for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                    if (it->requestor != change->window || it->property != change->atom)
                        continue;
                    // The requestor has taken the empty chunk, so the transfer is over. The break
                    // below leaves the loop before the erased iterator would be advanced.
                    if (it->finished) {
                        transfers.erase(it);
                    } else {
                        if (trickle > 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(trickle));
                        sendChunk(c, *it, chunk);
                    }
                    break;
                }
            }
        }
        std::free(event);
        // Requests are only queued until flushed, and without this the next wait could begin with
        // the answer unsent.
        xcb_flush(c);
    }
    xcb_disconnect(c);
    return 0;
}
