#pragma once

// A stand-in for the system's hotkey registrar: a table of registrations, chords "held by
// another program", releases that fail, keys held down and a clock the test moves by hand.

#include "platform/windows_platform_hotkeys.h"

#include <QStringList>

#include <map>
#include <memory>
#include <set>

namespace sorvani::testing {

/// What a test hands to `GlobalHotkeys::nativeEventFilter` as a fake native event.
struct FakeHotkeyMessage {
    int id = 0;
    platform::NativeChord chord;
    quint32 time = 0;
    bool activation = true;
};
inline QByteArray fakeHotkeyEventType() {
    return QByteArrayLiteral("sorvani-fake-hotkey");
}

/// The state the fake shares with the test; it outlives the registrar.
struct FakeHotkeySystem {
    std::map<int, int> registered;   // id -> shortcut
    std::set<int> takenElsewhere;    // shortcuts another program holds
    std::set<int> failingReleases;   // ids whose release fails
    std::set<int> keysDown;          // shortcuts whose main key is down
    std::set<int> pressedOnAcquire;  // shortcuts whose key goes down as they are grabbed
    std::map<int, int> acquireCalls; // shortcut -> attempts
    quint64 uptime = 100000;

    bool isDown(int shortcut) const {
        const std::uint32_t key = platform::nativeChord(shortcut).virtualKey;
        for (int down : keysDown) {
            if (key != 0 && platform::nativeChord(down).virtualKey == key)
                return true;
        }
        return false;
    }
    int idOf(int shortcut) const {
        for (const auto& [id, registeredShortcut] : registered) {
            if (registeredShortcut == shortcut)
                return id;
        }
        return 0;
    }
};

class FakeHotkeyRegistrar : public platform::HotkeyRegistrar {
public:
    explicit FakeHotkeyRegistrar(std::shared_ptr<FakeHotkeySystem> system)
        : system_(std::move(system)) {}

    bool acquire(int id, int shortcut, QString* error) override {
        ++system_->acquireCalls[shortcut];
        bool taken = system_->takenElsewhere.count(shortcut) || system_->registered.count(id);
        for (const auto& [otherId, other] : system_->registered)
            taken = taken || platform::nativeChord(other) == platform::nativeChord(shortcut);
        if (taken) {
            if (error)
                *error = QStringLiteral("Register global shortcut: BadAccess (10)");
            return false;
        }
        system_->registered[id] = shortcut;
        if (system_->pressedOnAcquire.count(shortcut))
            system_->keysDown.insert(shortcut);
        return true;
    }

    bool release(int id, QString* error) override {
        if (system_->failingReleases.count(id) || !system_->registered.count(id)) {
            if (error)
                *error = QStringLiteral("Release global shortcut: BadValue (2)");
            return false;
        }
        system_->registered.erase(id);
        return true;
    }

    bool keyIsDown(int shortcut) const override { return system_->isDown(shortcut); }
    quint64 uptimeMilliseconds() const override { return system_->uptime; }

    bool decodeEvent(const QByteArray& eventType, void* message,
                     platform::HotkeyEvent* event) override {
        if (eventType != fakeHotkeyEventType() || !message)
            return false;
        const auto* fake = static_cast<const FakeHotkeyMessage*>(message);
        *event = platform::HotkeyEvent{fake->id, fake->chord, fake->time, fake->activation};
        return true;
    }

private:
    std::shared_ptr<FakeHotkeySystem> system_;
};

} // namespace sorvani::testing
