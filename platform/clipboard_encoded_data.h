#pragma once

// Budgeted fetching of one clipboard target, shared by the clipboard image reader and the
// clipboard file list. The byte budget is checked before any byte of a reply is read: a plain
// reply's length is known first, and a reply of unknown length is copied within the budget.

#include "platform/application_thread.h"
#include "platform/x11/x11_selection.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

namespace sorvani::platform {

/// "%1 failed (%2).": a clipboard step and why it failed.
QString clipboardStepError(const QString& step, const QString& reason);

/// Qt's clipboard, which holds this process's own clipboard data, belongs to the GUI thread:
/// read it only where onApplicationThread() holds.
QString ownClipboardThreadText();

/// Encoded bytes of unknown length, read front to back.
class ClipboardStream {
public:
    virtual ~ClipboardStream() = default;
    /// Up to `maximum` bytes; fewer is a legal answer. 0 at the end of the data; -1 on failure
    /// with the failure's text in `error`.
    virtual qint64 read(char* buffer, qint64 maximum, QString* error) = 0;
};

/// A known encoded length fits the budget: not 0, a signed 64-bit value, at most `budget`.
bool encodedLengthAllowed(quint64 length, qint64 budget, QString* error);

/// Copies `stream` into memory, never holding more than `budget` bytes; a stream longer than
/// the budget fails whole. Null with `error` set on failure.
std::unique_ptr<QIODevice> bufferedStream(ClipboardStream& stream, qint64 budget, QString* error);

/// One fetched clipboard target: its bytes behind a read-only device.
struct EncodedData {
    std::unique_ptr<QIODevice> device;

    /// Converts the selection of `transfer` to `target` within `budget`.
    bool prepare(x11::SelectionTransfer& transfer, xcb_atom_t target, qint64 budget,
                 QString* error);
    /// Bytes this process already holds (its own clipboard), within `budget`.
    bool prepare(const QByteArray& bytes, qint64 budget, QString* error);
};

} // namespace sorvani::platform
