/*
 * Implements global shortcuts on X11. Acquiring one translates the chord to a keycode and modifier
 * mask with the current keymap, refuses duplicates within the process, grabs the key on the root
 * window and records the grab. Native events are then matched against those records, which also
 * carry the state that tells a fresh press from an automatic repeat. Event times are shifted to
 * the local uptime clock when the server's clock differs. typedKey goes the other way, from a
 * character to the key that types it.
 */
#include "platform/x11/x11_hotkeys.h"

#include "platform/error_text.h"
#include "platform/virtual_keys.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_keys.h"

#include <cerrno>
#include <map>
#include <vector>

namespace sorvani::platform::x11 {
namespace {

using virtual_keys::FixedKey;
using virtual_keys::fixedKeys;
using virtual_keys::PunctuationKey;
using virtual_keys::usPunctuation;

// The X key symbol that names a virtual key, for keys whose symbol does not depend on the layout.
xcb_keysym_t keysymOfVirtualKey(std::uint32_t virtualKey) {
    // Space and the digits have key symbols equal to their ASCII codes.
    if (virtualKey == 0x20 || (virtualKey >= '0' && virtualKey <= '9'))
        return virtualKey;
    // The symbol of the unshifted key is the small letter, so 'A' (0x41) becomes 0x61.
    if (virtualKey >= 'A' && virtualKey <= 'Z')
        return virtualKey - 'A' + 'a';
    // Both ranges run in step: 0x7B is 11 past the first key and gives 0xffc9, which is F12.
    if (virtualKey >= 0x70 && virtualKey <= 0x87)
        return 0xffbe + (virtualKey - 0x70); // F1 …
    for (const PunctuationKey& key : usPunctuation) {
        if (virtualKey == key.virtualKey)
            return xcb_keysym_t(key.plain);
    }
    for (const FixedKey& fixed : fixedKeys) {
        if (virtualKey == fixed.virtualKey)
            return fixed.keysym;
    }
    return 0;
}

xcb_keycode_t keycodeOf(const NativeChord& chord, const Keymap& keymap) {
    if (chord.virtualKey >= NativeChord::layoutKeyBase) {
        // Undoes the sum made in typedKey: layoutKeyBase + 49 gives keycode 49. X keycodes fit in
        // 8 bits, so anything above 255 becomes 0, meaning no key.
        const std::uint32_t keycode = chord.virtualKey - NativeChord::layoutKeyBase;
        return keycode <= 255 ? xcb_keycode_t(keycode) : xcb_keycode_t(0);
    }
    return keymap.keycodeFor(keysymOfVirtualKey(chord.virtualKey));
}

// The bits come from the keymap because the modifier that carries Alt or Super depends on the
// server's modifier mapping.
std::uint16_t modifierMaskOf(const NativeChord& chord, const ModifierMasks& masks) {
    std::uint16_t mask = 0;
    if (chord.modifiers & ChordShift)
        mask |= masks.shift;
    if (chord.modifiers & ChordControl)
        mask |= masks.control;
    if (chord.modifiers & ChordAlt)
        mask |= masks.alt;
    if (chord.modifiers & ChordMeta)
        mask |= masks.super;
    return mask;
}

// Passive key grabs on the root window of Qt's connection, so the key events reach Qt's native
// event filters. X lets a client grab one chord twice without complaint; the grabs of every
// registrar of the process are looked at, so a duplicate is refused as any other taken chord.
class X11HotkeyRegistrar final : public HotkeyRegistrar {
public:
    X11HotkeyRegistrar() { instances().push_back(this); }

    ~X11HotkeyRegistrar() override {
        std::erase(instances(), this);
        // Uses the values stored when the key was grabbed, because the keymap may have changed
        // since and would then name another key.
        for (const auto& [id, grab] : grabs_)
            ungrabKey(connection(), grab.root, grab.keycode, grab.modifiers, grab.masks, QString());
    }

    bool acquire(int id, int shortcut, QString* error) override {
        const QString step = QStringLiteral("Register global shortcut");
        xcb_connection_t* connection = x11::connection();
        if (!connection)
            return fail(error, unavailableText());
        QString keymapError;
        // Loaded anew for each shortcut, so the keycode fits the layout in force now.
        const std::optional<Keymap> keymap = Keymap::load(connection, &keymapError);
        if (!keymap)
            return fail(error, keymapError);
        Grab grab;
        grab.chord = nativeChord(shortcut);
        // A chord without a virtual key and a key absent from the keymap both end as keycode 0. It
        // has to be refused here, because X reads keycode 0 in a grab as any key.
        grab.keycode = grab.chord.virtualKey ? keycodeOf(grab.chord, *keymap) : xcb_keycode_t(0);
        if (grab.keycode == 0)
            return fail(error, errorText(step, std::uint8_t(XCB_VALUE)));
        grab.masks = keymap->masks();
        grab.modifiers = modifierMaskOf(grab.chord, grab.masks);
        grab.root = rootWindow();
        // emplace would keep the old entry for a reused id, and the new grab could then no longer
        // be released.
        if (grabs_.count(id))
            return fail(error, errorText(step, std::uint8_t(XCB_ACCESS)));
        // The list includes this registrar. Keycodes and masks are compared instead of chords, so
        // two different chords that land on the same physical key also count as duplicates.
        for (const X11HotkeyRegistrar* registrar : instances()) {
            for (const auto& [otherId, other] : registrar->grabs_) {
                if (other.keycode == grab.keycode && other.modifiers == grab.modifiers)
                    return fail(error, errorText(step, std::uint8_t(XCB_ACCESS)));
            }
        }
        // The record is added only after the server has agreed, so a failed grab leaves nothing to
        // undo in grabs_.
        if (!grabKey(connection, grab.root, grab.keycode, grab.modifiers, grab.masks, step, error))
            return false;
        measureServerClock();
        grabs_.emplace(id, grab);
        return true;
    }

    bool release(int id, QString* error) override {
        const QString step = QStringLiteral("Release global shortcut");
        const auto found = grabs_.find(id);
        if (found == grabs_.end())
            return fail(error, errnoText(step, EINVAL));
        const Grab& grab = found->second;
        // When this fails the record stays, so the id remains taken and release can be called
        // again.
        if (!ungrabKey(connection(), grab.root, grab.keycode, grab.modifiers, grab.masks, step,
                       error))
            return false;
        grabs_.erase(found);
        return true;
    }

    // Looks at the chord's main key alone; the modifiers are not checked.
    bool keyIsDown(int shortcut) const override {
        xcb_connection_t* connection = x11::connection();
        const NativeChord chord = nativeChord(shortcut);
        if (!connection || chord.virtualKey == 0)
            return false;
        const std::optional<Keymap> keymap = Keymap::load(connection);
        return keymap && x11::keyIsDown(connection, keycodeOf(chord, *keymap));
    }

    bool decodeEvent(const QByteArray& eventType, void* message, HotkeyEvent* event) override {
        if (!message || grabs_.empty() || eventType != QByteArrayLiteral("xcb_generic_event_t"))
            return false;
        const auto* generic = static_cast<const xcb_generic_event_t*>(message);
        // The top bit only marks events sent by another client, so it is dropped before comparing
        // the type.
        const std::uint8_t kind = generic->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE)
            return false;
        // Press and release events share one layout in xcb, so this cast serves both.
        const auto* key = static_cast<const xcb_key_press_event_t*>(message);
        for (auto& [id, grab] : grabs_) {
            if (key->event != grab.root || key->detail != grab.keycode)
                continue;
            // Unsigned arithmetic wraps around, so a negative correction stored as a large number
            // still gives the right time.
            const std::uint32_t time = key->time - timeOffset_;
            if (kind == XCB_KEY_RELEASE) {
                // The modifiers may already be up; the key alone tells its release.
                if (!grab.down)
                    continue;
                grab.down = false;
                grab.lastRelease = time;
                *event = HotkeyEvent{id, grab.chord, time, false};
                return true;
            }
            // Within chordMask() the state must match exactly, so an extra held modifier rejects
            // the press, while bits outside it are ignored.
            if ((key->state & grab.masks.chordMask()) != grab.modifiers)
                continue;
            // An automatic repeat is either a press without a release (detectable repeat) or a
            // release and press with one time stamp.
            const bool repeat = grab.down || (grab.lastRelease != 0 && grab.lastRelease == time);
            grab.down = true;
            *event = HotkeyEvent{id, grab.chord, time, !repeat};
            return true;
        }
        return false;
    }

private:
    struct Grab {
        NativeChord chord;
        xcb_window_t root = XCB_WINDOW_NONE;
        xcb_keycode_t keycode = 0;
        std::uint16_t modifiers = 0;
        ModifierMasks masks;
        // Set by a matching press and cleared by the key's release; a press that arrives while it
        // is set is a repeat.
        bool down = false;
        std::uint32_t lastRelease = 0;
    };

    // Registrars live on the GUI thread, so the list needs no lock.
    static std::vector<X11HotkeyRegistrar*>& instances() {
        static std::vector<X11HotkeyRegistrar*> all;
        return all;
    }

    // Event times are compared with the uptime clock. A local server stamps them with
    // CLOCK_MONOTONIC; any other server gets a fixed correction measured once.
    void measureServerClock() {
        if (clockMeasured_)
            return;
        // Set before asking, so a failed reading is not tried again and the offset stays 0.
        clockMeasured_ = true;
        const std::optional<std::uint32_t> stamp = serverTime();
        if (!stamp)
            return;
        // Both clocks are cut to 32 bits, and the signed difference stays right across a wrap:
        // stamp 5 against 4294967291 gives 10. Up to a second either way is put down to the delay
        // of asking. With a stamp of 500000 at uptime 200000 the offset is 300000, so an event at
        // 500040 is reported as 200040.
        const auto offset = std::int32_t(*stamp - std::uint32_t(monotonicMilliseconds()));
        if (offset > 1000 || offset < -1000)
            timeOffset_ = std::uint32_t(offset);
    }

    std::map<int, Grab> grabs_;
    bool clockMeasured_ = false;
    std::uint32_t timeOffset_ = 0;
};

} // namespace

std::optional<TypedKey> typedKey(char16_t character) {
    xcb_connection_t* qtConnection = connection();
    const std::optional<Keymap> keymap = Keymap::load(qtConnection);
    if (!keymap)
        return std::nullopt;
    // Latin-1 characters are their own key symbols.
    const std::optional<KeyPlace> place = keymap->findTypable(xcb_keysym_t(character));
    if (!place)
        return std::nullopt;
    // A key whose base symbol has no virtual key is named by its keycode above layoutKeyBase, the
    // form keycodeOf turns back into that keycode. Such a value holds only while the layout keeps
    // the character on that key.
    std::uint32_t virtualKey = virtual_keys::virtualKeyOfBaseSymbol(place->baseKeysym);
    if (virtualKey == 0)
        virtualKey = NativeChord::layoutKeyBase + place->keycode;
    return TypedKey{virtualKey, place->shifted};
}

std::unique_ptr<HotkeyRegistrar> createHotkeyRegistrar() {
    return std::make_unique<X11HotkeyRegistrar>();
}

} // namespace sorvani::platform::x11
