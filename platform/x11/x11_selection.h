#pragma once

// Selection transfers (ICCCM) on a private connection, plain and INCR, and a change counter of
// the CLIPBOARD selection. A transfer blocks its caller until the owner answers or its time is
// up; it never touches Qt's connection or event queue, so it may run on the GUI thread.
//
// Nothing here knows budgets: a conversion reports the length of a plain reply before any byte
// of it is read, and an INCR reply is read chunk by chunk, so the caller decides how much it
// takes before the bytes arrive.

#include "platform/x11/x11.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

class SelectionTransfer {
public:
    /// How long one wait for the owner (its answer to a conversion, or the next INCR chunk) may
    /// take before the transfer gives up.
    static constexpr std::chrono::milliseconds defaultTimeout{2000};
    /// A whole conversion, its answer and every INCR chunk, may take this many waits' time in
    /// all: an owner trickling small chunks cannot hold the caller for longer.
    static constexpr int totalTimeoutFactor = 4;

    /// Opens a private connection to Qt's display and reads the owner of `selection` (an atom
    /// name such as "CLIPBOARD"). Null with `error` set off X11 or when the connection fails.
    static std::unique_ptr<SelectionTransfer>
    open(const char* selection, std::chrono::milliseconds timeout, QString* error = nullptr);
    ~SelectionTransfer();
    SelectionTransfer(const SelectionTransfer&) = delete;
    SelectionTransfer& operator=(const SelectionTransfer&) = delete;

    /// The selection's owner when the transfer was opened; XCB_WINDOW_NONE when nobody owns it.
    xcb_window_t owner() const;
    /// True when the owner is a window of Qt's own connection: this process owns the selection,
    /// and a conversion would wait for our own blocked event loop.
    bool ownedByThisProcess() const;

    xcb_connection_t* connection() const;
    xcb_atom_t atom(const char* name) const;
    QByteArray atomName(xcb_atom_t atom) const;

    enum class Outcome {
        Data,    // the owner stored a reply; read it with readValue or readIncremental
        Refused, // the owner answered without data (no such target, or no owner at all)
        Failed,  // timed out or the connection broke; `reason` says which
    };
    struct Conversion {
        Outcome outcome = Outcome::Failed;
        bool incremental = false;
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 0;
        /// Plain: the exact byte length of the reply. INCR: the owner's lower bound on it.
        std::uint64_t length = 0;
        QString reason;
    };

    /// Asks the owner to convert the selection to `target` and waits for its answer. Any reply
    /// of an earlier conversion is dropped first. No byte of the new reply is read here.
    Conversion convert(xcb_atom_t target);

    /// Plain reply: reads its `length` bytes and deletes it. False with `reason` on failure.
    bool readValue(QByteArray* into, QString* reason);

    /// INCR reply: up to `maximum` bytes of the data, waiting for the owner's next chunk when
    /// the current one is used up. Returns the count (it may be fewer than asked), 0 at the end
    /// of the data, -1 with `reason` on failure.
    std::int64_t readIncremental(char* buffer, std::int64_t maximum, QString* reason);

    /// The atoms of a TARGETS reply. nullopt when the owner refused; an empty optional with
    /// `reason` set when the transfer failed (`failed` true then).
    std::optional<std::vector<xcb_atom_t>> targets(bool* failed, QString* reason);

private:
    struct Impl;
    explicit SelectionTransfer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

} // namespace sorvani::platform::x11
