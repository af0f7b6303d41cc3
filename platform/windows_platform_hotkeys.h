#pragma once

// Shortcuts and the program's two global hotkeys.
//
// A shortcut is one Qt key-combination integer: the Qt key code in the low 25 bits and the
// Shift, Control, Alt and Meta bits above it; 0 means no shortcut. `normalizedShortcut` is the
// one gate for what may become a global hotkey; `GlobalHotkeys` registers the capture (action 1)
// and pin (action 2) shortcuts through a `HotkeyRegistrar` and changes them in two phases.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace sorvani::platform {

/// Chord modifier flags (the same values the settings of other editions use for their chords).
enum ChordModifier : std::uint32_t {
    ChordAlt = 0x0001,
    ChordControl = 0x0002,
    ChordShift = 0x0004,
    ChordMeta = 0x0008,
};

/// A shortcut as the keyboard sees it: the key and the modifiers that must be held. Keys are
/// named by virtual-key codes (0x70 for F1, 'A' for A, 0xBA-0xDE for the punctuation keys of a
/// US keyboard); a punctuation key that has no such name on the current X keyboard is
/// `layoutKeyBase` plus its X key code. `virtualKey` 0 means no usable key.
struct NativeChord {
    std::uint32_t virtualKey = 0;
    std::uint32_t modifiers = 0;

    static constexpr std::uint32_t layoutKeyBase = 0x10000;

    friend bool operator==(const NativeChord&, const NativeChord&) = default;
};

/// Translates a Qt key combination into its chord. Punctuation is looked up on the current
/// keyboard (a US layout off X11): a character that needs Shift adds Shift, one that needs AltGr
/// or is not on the keyboard gives key 0.
NativeChord nativeChord(int shortcut);

/// The normalized shortcut, or 0 with the refusal message in `error`. On success a non-empty
/// `error` is cleared.
int normalizedShortcut(int shortcut, QString* error = nullptr);

/// What a registrar recognised in a native event.
struct HotkeyEvent {
    int id = 0;             // the registration the event belongs to
    NativeChord chord;      // the chord that was pressed
    std::uint32_t time = 0; // event time on the registrar's uptime clock, low 32 bits
    bool activation = true; // false for the key's release or an automatic repeat
};

/// The seam between `GlobalHotkeys` and the system. Used on one thread only.
class HotkeyRegistrar {
public:
    virtual ~HotkeyRegistrar() = default;

    /// Registers `shortcut` under `id`. A chord held by another program, or already by this
    /// registrar, fails.
    virtual bool acquire(int id, int shortcut, QString* error = nullptr) = 0;
    virtual bool release(int id, QString* error = nullptr) = 0;
    /// True when the chord's main key is down (the modifiers are not looked at).
    virtual bool keyIsDown(int shortcut) const = 0;
    /// Milliseconds since system start (CLOCK_MONOTONIC).
    virtual quint64 uptimeMilliseconds() const;
    /// Recognises a native event of one of its registrations. The default recognises none.
    virtual bool decodeEvent(const QByteArray& eventType, void* message, HotkeyEvent* event);
};

/// The registrar of this platform: key grabs on the X root window, or one that refuses every
/// registration with the "not available" text off X11.
std::unique_ptr<HotkeyRegistrar> createSystemHotkeyRegistrar();

class GlobalHotkeys : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    /// An empty registrar selects the system one. Must be created on the application thread.
    explicit GlobalHotkeys(std::unique_ptr<HotkeyRegistrar> registrar, QObject* parent = nullptr);
    explicit GlobalHotkeys(QObject* parent = nullptr);
    ~GlobalHotkeys() override;

    /// Called with 1 (capture) or 2 (pin) when a registered hotkey fires; queued out of the
    /// event filter, so the hook may open windows and wait.
    std::function<void(int)> onActivated;
    /// Called once, from a queued call, after a timed retry or key poll changed what is
    /// registered or the error text.
    std::function<void()> onStateChanged;

    /// Sets both shortcuts in one step (0 = none for that action).
    bool registerShortcuts(int capture, int pin, QString* error = nullptr);
    /// First phase of a change: registers the new chords under fresh ids; the old stay.
    bool prepareShortcuts(int capture, int pin, QString* error = nullptr);
    /// Second phase: releases the replaced registrations (restoring them if a release fails).
    bool commitPrepared(QString* error = nullptr);
    /// Abandons a prepared change, releasing what it registered.
    bool rollbackPrepared(QString* error = nullptr);
    /// Off releases every registration; on registers the configured shortcuts again.
    void setEnabled(bool enabled);
    /// Restarts the retry budget of shortcuts that could not be registered.
    void retryUnavailable();

    bool isEnabled() const;
    bool isActionRegistered(int action) const;
    bool actionRegistrationFailed(int action) const;
    /// The shortcut the action's live registration holds (it can differ from what the settings
    /// say after a hand edit or a failed change); 0 when the action has none.
    int registeredShortcut(int action) const;
    QString lastError() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sorvani::platform
