/*
 * Copies the server's keyboard and modifier tables into a Keymap value, which can then be searched
 * without further traffic, and turns a keycode with modifiers into passive grabs. Keymap::load
 * also works out which modifier bits carry Alt, Super and NumLock. grabKey and ungrabKey must get
 * the same masks and modifiers for one chord, because both derive the set of lock variants from
 * them. Related requests are sent together before their answers are read, so a group costs about
 * one round trip. The remaining functions ask for live key state and for the server's clock, the
 * latter over a connection of its own.
 */
#include "platform/x11/x11_keys.h"

#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace sorvani::platform::x11 {
namespace {

// These values name symbols, not keys, so load() still has to find the keycodes that carry them.
constexpr xcb_keysym_t keysymNumLock = 0xff7f;
constexpr xcb_keysym_t keysymAltL = 0xffe9;
constexpr xcb_keysym_t keysymAltR = 0xffea;
constexpr xcb_keysym_t keysymSuperL = 0xffeb;
constexpr xcb_keysym_t keysymSuperR = 0xffec;

// Latin-1 keysyms equal their character codes, so plain character literals can be compared with
// them. Accented letters do not count here.
bool isLatinLetter(xcb_keysym_t keysym) {
    return (keysym >= 'a' && keysym <= 'z') || (keysym >= 'A' && keysym <= 'Z');
}

xcb_keysym_t lowerLatin(xcb_keysym_t keysym) {
    return keysym >= 'A' && keysym <= 'Z' ? keysym + ('a' - 'A') : keysym;
}

// With Shift (0x01), CapsLock 0x02 and NumLock 0x10 the result is 0x01, 0x03, 0x11 and 0x13. When
// NumLock is 0, or a lock bit is already in the modifiers, some of these coincide and the repeats
// are dropped.
std::vector<std::uint16_t> lockVariants(std::uint16_t modifiers, const ModifierMasks& masks) {
    std::vector<std::uint16_t> variants;
    for (std::uint16_t locks : {std::uint16_t(0), masks.capsLock, masks.numLock,
                                std::uint16_t(masks.capsLock | masks.numLock)}) {
        const auto variant = std::uint16_t(modifiers | locks);
        if (std::find(variants.begin(), variants.end(), variant) == variants.end())
            variants.push_back(variant);
    }
    return variants;
}

} // namespace

// With the default masks this is 0xff without 0x02 and 0x10, that is 0xed. ANDing an event's state
// with it also removes the bits above 0x80, which hold mouse buttons and the keyboard group.
std::uint16_t ModifierMasks::chordMask() const {
    const std::uint16_t all = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                              XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 |
                              XCB_MOD_MASK_5;
    return std::uint16_t(all & ~(capsLock | numLock));
}

// A missing keyboard mapping fails the load. A missing modifier mapping does not: the default
// masks of ModifierMasks then stay in force.
std::optional<Keymap> Keymap::load(xcb_connection_t* connection, QString* error) {
    if (!requireConnection(connection, error))
        return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Both ends are inclusive: keycodes 8 to 255 give 248, which still fits the one-byte count of
    // the request.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto mappingCookie =
        xcb_get_keyboard_mapping(connection, setup->min_keycode, std::uint8_t(count));
    const auto modifierCookie = xcb_get_modifier_mapping(connection);

    xcb_generic_error_t* refused = nullptr;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(connection, mappingCookie, &refused));
    Reply<xcb_generic_error_t> failure(refused);
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(connection, modifierCookie, nullptr));
    if (!mapping) {
        if (error)
            *error = errorText(QStringLiteral("Read keyboard mapping"), failure.get());
        return std::nullopt;
    }
    Keymap keymap;
    keymap.minKeycode_ = setup->min_keycode;
    keymap.keysymsPerKeycode_ = mapping->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keymap.keysyms_.assign(keysyms,
                           keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));

    if (modifiers) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        bool haveNumLock = false;
        bool haveAlt = false;
        bool haveSuper = false;
        // Shift, Lock and Control are fixed; Mod1-Mod5 carry whatever the mapping gives them.
        for (int modifier = 3; modifier < 8; ++modifier) {
            // Index 3 gives 0x08, the Mod1 bit, and index 7 gives 0x80, the Mod5 bit.
            const auto mask = std::uint16_t(1u << modifier);
            for (int slot = 0; slot < perModifier; ++slot) {
                // The table holds one row of perModifier keycodes per modifier, so with four slots
                // Mod2 (index 4) occupies entries 16 to 19. Unused slots hold 0.
                const xcb_keycode_t code = codes[modifier * perModifier + slot];
                if (code == 0)
                    continue;
                for (int column = 0; column < keymap.keysymsPerKeycode_; ++column) {
                    const xcb_keysym_t keysym = keymap.keysym(code, column);
                    // The first modifier found for a symbol wins, so a later one that carries the
                    // same symbol cannot replace it.
                    if (keysym == keysymNumLock && !haveNumLock) {
                        keymap.masks_.numLock = mask;
                        haveNumLock = true;
                    } else if ((keysym == keysymAltL || keysym == keysymAltR) && !haveAlt) {
                        keymap.masks_.alt = mask;
                        haveAlt = true;
                    } else if ((keysym == keysymSuperL || keysym == keysymSuperR) && !haveSuper) {
                        keymap.masks_.super = mask;
                        haveSuper = true;
                    }
                }
            }
        }
        // Alt and Super keep their defaults when not found, but NumLock must be cleared. Otherwise
        // its default Mod2 bit would be treated as a lock and masked out of chords although no
        // NumLock key sets it.
        if (!haveNumLock)
            keymap.masks_.numLock = 0;
    }
    return keymap;
}

// The table has one row per keycode. With a first keycode of 8 and 7 columns, keycode 38 at column
// 1 reads entry 30 * 7 + 1 = 211. Anything outside the table yields 0, the X value for no symbol.
xcb_keysym_t Keymap::keysym(xcb_keycode_t keycode, int column) const {
    if (keycode < minKeycode_ || column < 0 || column >= keysymsPerKeycode_)
        return 0;
    const std::size_t index = std::size_t(keycode - minKeycode_) * keysymsPerKeycode_ + column;
    return index < keysyms_.size() ? keysyms_[index] : 0;
}

// A wanted symbol of 0 is refused because empty table entries hold 0 and would match.
std::optional<KeyPlace> Keymap::findTypable(xcb_keysym_t wanted) const {
    if (keysymsPerKeycode_ <= 0 || wanted == 0)
        return std::nullopt;
    const std::size_t keys = keysyms_.size() / std::size_t(keysymsPerKeycode_);
    // Columns 0 and 1 are the first group's plain and shifted levels; the rest need AltGr or a
    // group switch, which a global shortcut cannot express.
    for (int column = 0; column < std::min(2, keysymsPerKeycode_); ++column) {
        // Keys are scanned inside the column loop, so a key that types the symbol plainly wins
        // over a lower keycode that needs Shift for it.
        for (std::size_t key = 0; key < keys; ++key) {
            const auto keycode = xcb_keycode_t(minKeycode_ + key);
            if (keysym(keycode, column) == wanted)
                return KeyPlace{keycode, column == 1, keysym(keycode, 0)};
        }
    }
    return std::nullopt;
}

// Case is ignored for ASCII letters: a wanted 'A' matches the key whose plain column holds 'a',
// without waiting for the shifted column.
xcb_keycode_t Keymap::keycodeFor(xcb_keysym_t wanted) const {
    if (keysymsPerKeycode_ <= 0 || wanted == 0)
        return 0;
    const std::size_t keys = keysyms_.size() / std::size_t(keysymsPerKeycode_);
    const bool letter = isLatinLetter(wanted);
    for (int column = 0; column < keysymsPerKeycode_; ++column) {
        for (std::size_t key = 0; key < keys; ++key) {
            const auto keycode = xcb_keycode_t(minKeycode_ + key);
            const xcb_keysym_t found = keysym(keycode, column);
            if (found == wanted || (letter && lowerLatin(found) == lowerLatin(wanted)))
                return keycode;
        }
    }
    return 0;
}

bool grabKey(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
             std::uint16_t modifiers, const ModifierMasks& masks, const QString& step,
             QString* error) {
    if (!requireConnection(connection, error))
        return false;
    const std::vector<std::uint16_t> variants = lockVariants(modifiers, masks);
    std::vector<xcb_void_cookie_t> cookies;
    // Owner events are off, so the key is reported to the root even when a window of this client
    // has the focus. The async modes keep keyboard and pointer running, so no later call has to
    // thaw them.
    for (std::uint16_t variant : variants)
        cookies.push_back(xcb_grab_key_checked(connection, 0, root, variant, keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::vector<std::uint16_t> grabbed;
    QString firstError;
    // The loop goes on after a failure: the rollback below needs the full list of variants that
    // did succeed.
    for (std::size_t index = 0; index < cookies.size(); ++index) {
        QString failure;
        if (checkRequest(connection, cookies[index], step, &failure))
            grabbed.push_back(variants[index]);
        else if (firstError.isEmpty())
            firstError = failure;
    }
    if (firstError.isEmpty())
        return true;
    // A chord that works only with some lock states would look random to the user.
    for (std::uint16_t variant : grabbed)
        xcb_ungrab_key(connection, keycode, root, variant);
    // The ungrabs are unchecked and nothing waits for them, so without a flush they could sit in
    // the output buffer while the keys stay grabbed.
    xcb_flush(connection);
    if (error)
        *error = firstError;
    return false;
}

bool ungrabKey(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
               std::uint16_t modifiers, const ModifierMasks& masks, const QString& step,
               QString* error) {
    if (!requireConnection(connection, error))
        return false;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : lockVariants(modifiers, masks))
        cookies.push_back(xcb_ungrab_key_checked(connection, keycode, root, variant));
    QString firstError;
    // Later variants are still checked after a refusal, and just the first error text is kept.
    for (const xcb_void_cookie_t& cookie : cookies) {
        QString failure;
        if (!checkRequest(connection, cookie, step, &failure) && firstError.isEmpty())
            firstError = failure;
    }
    if (firstError.isEmpty())
        return true;
    if (error)
        *error = firstError;
    return false;
}

// Also false when the connection is null, the keycode is 0 or the query fails, so false does not
// prove that the key is up.
bool keyIsDown(xcb_connection_t* connection, xcb_keycode_t keycode) {
    if (!connection || keycode == 0)
        return false;
    const Reply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
    if (!reply)
        return false;
    // The reply is a bit vector with eight keys per byte: keycode 38 is bit 6 of byte 4.
    return (reply->keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::uint64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000u + std::uint64_t(now.tv_nsec) / 1000000u;
}

std::optional<std::uint32_t> serverTime(QString* error) {
    const PrivateConnection own = openPrivateConnection(error);
    if (!own)
        return std::nullopt;
    xcb_connection_t* c = own.get();
    const QString step = QStringLiteral("Read X server time");
    const xcb_window_t window = xcb_generate_id(c);
    // The mask is set when the window is created, so the property change below cannot happen
    // before the event is selected.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, own.root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    const xcb_atom_t property = atom(c, "SORVANI_TIME_STAMP");
    // Appending zero bytes leaves the value as it is, yet the server still sends a PropertyNotify
    // carrying its current time.
    const auto cookie = xcb_change_property_checked(c, XCB_PROP_MODE_APPEND, window, property,
                                                    XCB_ATOM_STRING, 8, 0, nullptr);
    if (!checkRequest(c, cookie, step, error)) {
        xcb_destroy_window(c, window);
        return std::nullopt;
    }
    std::optional<std::uint32_t> stamp;
    const std::uint64_t deadline = monotonicMilliseconds() + 2000;
    while (!stamp) {
        // Queued events are taken before poll() is reached, because xcb may have read the
        // notification from the socket already while checking the request. poll() would then wait
        // for data that has already arrived.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            const Reply<xcb_generic_event_t> event(raw);
            // The top bit marks events made by SendEvent and is not part of the type.
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(raw);
                if (notify->window == window)
                    stamp = notify->time;
            }
        }
        const std::uint64_t now = monotonicMilliseconds();
        if (stamp || now >= deadline || xcb_connection_has_error(c))
            break;
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        // The break above guarantees now < deadline, so the timeout stays positive; a negative one
        // would wait without limit.
        poll(&descriptor, 1, int(deadline - now));
    }
    xcb_destroy_window(c, window);
    xcb_flush(c);
    if (!stamp && error)
        *error = QStringLiteral("%1: the server sent no time stamp.").arg(step);
    return stamp;
}

} // namespace sorvani::platform::x11
