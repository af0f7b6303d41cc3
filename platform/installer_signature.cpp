/*
 * Converts the installer's signed values to their text lines and back. Both directions share one
 * key table, and the parser accepts a single spelling of each value, so accepted lines compose
 * back to the same bytes. Only the text form is handled here; no signature or content hash is
 * computed.
 */
#include "platform/installer_signature.h"

#include <QList>
#include <QRegularExpression>

namespace sorvani::platform {

namespace {

// The order is part of the format: `fields` in both functions below is indexed in step with this
// table.
const char* const keys[] = {"ProductName",   "ProductVersion", "FileVersion", "FileDescription",
                            "ContentSize",   "ContentSHA256",  "PublicKey"};

bool lowerHex(const QByteArray& text, qsizetype digits) {
    if (text.size() != digits)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

// Values are not checked here. A line feed inside a text value would add a line, and the parser
// would then refuse the result.
QByteArray composeInstallerSignedLines(const InstallerSignedValues& values) {
    const QByteArray fields[] = {values.productName.toUtf8(),
                                 values.productVersion.toUtf8(),
                                 values.fileVersion.toUtf8(),
                                 values.fileDescription.toUtf8(),
                                 QByteArray::number(values.contentSize),
                                 values.contentSha256,
                                 values.publicKey.toHex()};
    QByteArray lines;
    for (int index = 0; index < 7; ++index)
        lines += QByteArray(keys[index]) + '=' + fields[index] + '\n';
    return lines;
}

bool parseInstallerSignedLines(const QByteArray& lines, InstallerSignedValues* values) {
    if (lines.isEmpty() || lines.size() > installerSignedLinesLimit || !lines.endsWith('\n'))
        return false;
    // Seven terminated lines split into eight parts, the last one empty.
    QList<QByteArray> parts = lines.split('\n');
    parts.removeLast(); // after the final line feed
    if (parts.size() != 7)
        return false;
    QByteArray fields[7];
    for (int index = 0; index < 7; ++index) {
        const QByteArray prefix = QByteArray(keys[index]) + '=';
        // Matching by position refuses missing, reordered and repeated keys. Later equals signs
        // stay part of the value.
        if (!parts[index].startsWith(prefix))
            return false;
        fields[index] = parts[index].mid(prefix.size());
    }
    // Filled separately so that `*values` stays untouched when a later field is refused.
    InstallerSignedValues parsed;
    for (int index = 0; index < 4; ++index) {
        const QString text = QString::fromUtf8(fields[index]);
        // Only text that survives the round trip: no invalid sequences, no NUL, no carriage return.
        if (text.toUtf8() != fields[index] || fields[index].contains('\0') ||
            fields[index].contains('\r'))
            return false;
    }
    parsed.productName = QString::fromUtf8(fields[0]);
    parsed.productVersion = QString::fromUtf8(fields[1]);
    parsed.fileVersion = QString::fromUtf8(fields[2]);
    parsed.fileDescription = QString::fromUtf8(fields[3]);
    // At most 18 digits, so the value stays below 10^18 and fits a qint64. "0" passes; "007", "+5"
    // and an empty field do not.
    static const QRegularExpression decimal(QStringLiteral("^(0|[1-9][0-9]{0,17})$"));
    if (!decimal.match(QString::fromLatin1(fields[4])).hasMatch())
        return false;
    parsed.contentSize = fields[4].toLongLong();
    if (!lowerHex(fields[5], 64) || !lowerHex(fields[6], 64))
        return false;
    parsed.contentSha256 = fields[5];
    parsed.publicKey = QByteArray::fromHex(fields[6]);
    *values = parsed;
    return true;
}

} // namespace sorvani::platform
