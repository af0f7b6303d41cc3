#include "application/settings_store.h"

#include "application/error_text.h"
#include "application/settings_store_seam.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

namespace sorvani::application {

namespace {

// The exact state of the settings file at one moment.
struct Snapshot {
    bool existed = false;
    QByteArray bytes;
};

QString lockPathFor(const QString& path) {
    return path + QStringLiteral(".save.lock");
}

bool readSnapshot(const QString& path, Snapshot* out, QString* error) {
    const QFileInfo info(path);
    out->existed = info.exists();
    out->bytes.clear();
    if (!out->existed && !info.isSymLink())
        return true;
    // A link would let the save replace the link itself, or write wherever it points.
    if (!info.isFile() || info.isSymLink())
        return fail(error, "Settings are inaccessible or not a regular file.");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, "Settings are inaccessible or not a regular file.");
    out->bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(error, file.errorString());
    return true;
}

bool unchanged(const QString& path, const Snapshot& expected, QString* error) {
    Snapshot current;
    if (!readSnapshot(path, &current, error))
        return false;
    if (current.existed != expected.existed || current.bytes != expected.bytes)
        return fail(error, "Settings changed outside this save; no replacement was made.");
    return true;
}

// The comparison runs after the new bytes are in the save file and immediately before the
// commit, so a writer that ignores our lock keeps its change and only this save is dropped.
bool replaceSnapshot(const QString& path, const Snapshot& expected, const QByteArray& bytes,
                     QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString text = file.errorString();
        file.cancelWriting();
        return fail(error, text);
    }
    if (settings_store_seam::beforeFinalComparison)
        settings_store_seam::beforeFinalComparison(path);
    if (!unchanged(path, expected, error)) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return fail(error, file.errorString());
    return true;
}

// The folders that creating `directory` would add, deepest first.
QStringList missingDirectories(const QString& directory) {
    QStringList missing;
    QString current = QDir::cleanPath(directory);
    while (!current.isEmpty() && !QFileInfo(current).exists() && !QFileInfo(current).isSymLink()) {
        missing.append(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

// Stops at the first folder that is not empty: whatever someone else put there keeps its home.
void removeEmptyDirectories(const QStringList& deepestFirst) {
    for (const QString& directory : deepestFirst) {
        if (!QFileInfo(directory).isDir())
            continue;
        if (!QDir().rmdir(directory))
            return;
    }
}

bool commitUnderLock(const QString& path, const QMap<QString, QVariant>& values,
                     SettingsWriteReceipt* receipt, QString* error) {
    QLockFile lock(lockPathFor(path));
    if (!lock.tryLock(0))
        return fail(error, "Another settings save is in progress.");

    Snapshot old;
    if (!readSnapshot(path, &old, error))
        return false;

    // QSettings rewrites whole files in its own way; it does so on a private copy, and only the
    // finished bytes reach the real file.
    const QTemporaryDir temporary;
    if (!temporary.isValid())
        return fail(error, "Cannot prepare a temporary settings copy.");
    const QString copyPath = temporary.filePath(QStringLiteral("settings.ini"));
    {
        QFile copy(copyPath);
        if (!copy.open(QIODevice::WriteOnly) || copy.write(old.bytes) != old.bytes.size() ||
            !copy.flush())
            return fail(error, "Cannot prepare a temporary settings copy.");
        copy.close();
    }

    const SettingsSchemaCheck copyCheck = checkSettingsSchema(copyPath);
    if (!copyCheck.ok)
        return fail(error, copyCheck.error);

    {
        QSettings settings(copyPath, QSettings::IniFormat);
        settings.setFallbacksEnabled(false);
        settings.setAtomicSyncRequired(true);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.setValue(QStringLiteral("schemaVersion"), 1);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail(error, "Cannot encode the temporary settings copy.");
    }

    // QSettings does not always write what it reads back (a key ending in "/" does not
    // survive): a file that fails our own check would refuse every later save.
    if (!checkSettingsSchema(copyPath).ok)
        return fail(error, "Settings cannot be saved in a form that reads back; the existing "
                           "file is unchanged.");

    Snapshot written;
    if (!readSnapshot(copyPath, &written, error))
        return false;
    if (!replaceSnapshot(path, old, written.bytes, error))
        return false;

    receipt->path = path;
    receipt->previousExisted = old.existed;
    receipt->previousBytes = old.bytes;
    receipt->writtenBytes = written.bytes;
    return true;
}

} // namespace

bool commitSettingsValues(const QString& path, const QMap<QString, QVariant>& values,
                          SettingsWriteReceipt* receipt, QString* error) {
    clearError(error);
    if (!receipt)
        return fail(error, "No settings write receipt was given.");
    *receipt = SettingsWriteReceipt();

    const SettingsSchemaCheck check = checkSettingsSchema(path);
    if (!check.ok)
        return fail(error, check.error);

    const QString directory = QFileInfo(path).absolutePath();
    const QStringList created = missingDirectories(directory);
    if (!QDir().mkpath(directory)) {
        removeEmptyDirectories(created);
        return fail(error, "Cannot create the settings directory.");
    }

    // The lock lives inside the folder, so folders are removed only after it is released.
    SettingsWriteReceipt completed;
    if (!commitUnderLock(path, values, &completed, error)) {
        removeEmptyDirectories(created);
        return false;
    }
    completed.createdDirectories = created;
    *receipt = completed;
    return true;
}

bool rollbackSettingsValues(const SettingsWriteReceipt& receipt, QString* error) {
    clearError(error);
    if (receipt.path.isEmpty())
        return fail(error, "No completed settings write is available to roll back.");
    {
        QLockFile lock(lockPathFor(receipt.path));
        if (!lock.tryLock(0))
            return fail(error, "Another settings save is in progress.");

        const Snapshot expected{true, receipt.writtenBytes};
        if (!unchanged(receipt.path, expected, error))
            return false;
        if (receipt.previousExisted)
            return replaceSnapshot(receipt.path, expected, receipt.previousBytes, error);
        if (!QFile::remove(receipt.path))
            return fail(error, "Cannot remove the settings file created by this save.");
    }
    removeEmptyDirectories(receipt.createdDirectories);
    return true;
}

bool automaticUpdatePreference(const QSettings& settings, const RuntimeIdentity& identity) {
    // The Store updates the program itself.
    if (identity.distribution == RuntimeIdentity::MicrosoftStore)
        return false;
    return settings
        .value(QStringLiteral("autoUpdate"), identity.environment == RuntimeIdentity::Release)
        .toBool();
}

} // namespace sorvani::application
