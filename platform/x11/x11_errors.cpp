/*
 * Builds the error strings that the X11 code passes to its callers, in the form step, reason and
 * number in brackets. Protocol errors, errno values and connection failures each have their own
 * number space and so their own function. checkRequest ties this to a request by waiting for its
 * outcome and reporting a refusal as text and as a bare code.
 */
#include "platform/x11/x11.h"

#include "platform/x11/x11_reply.h"

#include <cstdlib>
#include <cstring>

namespace sorvani::platform::x11 {

QString errorName(std::uint8_t errorCode) {
    // The index is the core protocol's error code, so the order must not change. Slot 0 is null
    // because 0 is no error; codes from 18 up, where extensions have theirs, fall through to the
    // general text.
    static const char* const names[] = {
        nullptr,     "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
        "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
        "BadAccess", "BadAlloc",   "BadColormap",      "BadGC",     "BadIDChoice",
        "BadName",   "BadLength",  "BadImplementation"};
    if (errorCode > 0 && errorCode < std::size(names))
        return QString::fromLatin1(names[errorCode]);
    return QStringLiteral("X error");
}

QString errorText(const QString& step, std::uint8_t errorCode) {
    // Step "Grab key" with code 10 gives "Grab key: BadAccess (10)".
    return QStringLiteral("%1: %2 (%3)").arg(step, errorName(errorCode)).arg(errorCode);
}

QString errorText(const QString& step, const xcb_generic_error_t* error) {
    // A missing error record becomes code 0, which reads "X error (0)".
    return errorText(step, error ? error->error_code : std::uint8_t(0));
}

QString errnoText(const QString& step, int errnoValue) {
    const QString message = QString::fromLocal8Bit(std::strerror(errnoValue)).trimmed();
    return QStringLiteral("%1: %2 (%3)")
        .arg(step, message.isEmpty() ? QStringLiteral("System error") : message)
        .arg(errnoValue);
}

QString connectionErrorText(const QString& step, int connectionError) {
    QString reason;
    switch (connectionError) {
    case XCB_CONN_ERROR:
        reason = QStringLiteral("cannot reach the X server");
        break;
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        reason = QStringLiteral("extension not supported");
        break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        reason = QStringLiteral("out of memory");
        break;
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        reason = QStringLiteral("request too long");
        break;
    case XCB_CONN_CLOSED_PARSE_ERR:
        reason = QStringLiteral("invalid display name");
        break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        reason = QStringLiteral("no such screen");
        break;
    default:
        reason = QStringLiteral("connection error");
        break;
    }
    return QStringLiteral("%1: %2 (%3)").arg(step, reason).arg(connectionError);
}

bool checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, const QString& step,
                  QString* error, std::uint8_t* errorCode) {
    if (!requireConnection(connection, error)) {
        // Code 0 tells a caller that there was no connection, as opposed to a refusal by the
        // server.
        if (errorCode)
            *errorCode = 0;
        return false;
    }
    // This blocks until the outcome is known. The cookie must come from a checked request, since
    // errors of unchecked ones go to the event queue instead.
    const Reply<xcb_generic_error_t> failure(xcb_request_check(connection, cookie));
    if (!failure)
        return true;
    if (error)
        *error = errorText(step, failure.get());
    if (errorCode)
        *errorCode = failure->error_code;
    return false;
}

} // namespace sorvani::platform::x11
