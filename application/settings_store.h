#pragma once

#include "application/runtime_identity.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSettings;

namespace sorvani::application {

// What a completed commit replaced; an empty path means that no write completed.
struct SettingsWriteReceipt {
    QString path;
    bool previousExisted = false;
    QByteArray previousBytes;
    QByteArray writtenBytes;
    // Folders the commit had to create for a new file, deepest first; a rollback that removes
    // the file removes them again while they are empty.
    QStringList createdDirectories;
};

// Writes the given keys and "schemaVersion" 1 into the settings file as one atomic replacement,
// under "<path>.save.lock" and only when nobody changed the file meanwhile. On failure the file
// is unchanged and the receipt empty.
bool commitSettingsValues(const QString& path, const QMap<QString, QVariant>& values,
                          SettingsWriteReceipt* receipt, QString* error = nullptr);

// Restores what the receipt's commit replaced, but only while the file still holds exactly the
// bytes that commit wrote; an outside change always wins.
bool rollbackSettingsValues(const SettingsWriteReceipt& receipt, QString* error = nullptr);

bool automaticUpdatePreference(const QSettings& settings, const RuntimeIdentity& identity);

} // namespace sorvani::application
