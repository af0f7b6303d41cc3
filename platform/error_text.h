#pragma once

// How a fallible call of this layer reports: it returns false and writes its text to a trailing
// `QString* error`, which the caller may leave null.

#include <QString>

namespace sorvani::platform {

/// Writes `text` to `error` when the caller asked for it; false, so a failure reads
/// `return fail(error, text);`.
inline bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

/// Empties `error` for a call that succeeds.
inline void clearError(QString* error) {
    if (error)
        *error = QString();
}

} // namespace sorvani::platform
