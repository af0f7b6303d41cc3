#pragma once

// Points the process's data and config folders into a temporary folder that lives as long as
// this object, so a test program never reads or writes the user's own settings and files.
// Make one before the first object that looks those folders up.

#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace sorvani::testing {

class PrivateDataRoot {
public:
    PrivateDataRoot() {
        qputenv("XDG_DATA_HOME", QFile::encodeName(filePath(QStringLiteral("data"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(filePath(QStringLiteral("config"))));
    }
    PrivateDataRoot(const PrivateDataRoot&) = delete;
    PrivateDataRoot& operator=(const PrivateDataRoot&) = delete;

    // For the other folders a test points into the same root (HOME, XDG_CONFIG_DIRS, …).
    QString filePath(const QString& name) const { return folders.filePath(name); }

private:
    QTemporaryDir folders;
};

} // namespace sorvani::testing
