#pragma once

// Runs xdotool on the test's display and gives what it printed, trimmed.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace sorvani::testing {

inline QString xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace sorvani::testing
