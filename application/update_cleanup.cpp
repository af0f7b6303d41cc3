/*
 * Removes older installed versions and kept update packages once an update is confirmed.
 * cleanupCompletedUpdate establishes the install root, the app id and the launcher digest, then
 * hands the version folders other than the active one to cleanupVersion. That function holds the
 * folder name, version.ini, the staging record and the hash list against one another before it
 * takes the delivery lock and deletes. Listed files go first, then their folders, then the three
 * records, so a run that stops halfway leaves the records a later run needs. Paths with symbolic
 * links are refused, and removals work relative to opened directory descriptors.
 */
#include "application/update_cleanup.h"

#include "application/installed_names.h"
#include "application/update_service.h"
#include "platform/named_objects.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvani::application {

namespace update_cleanup_seam {
// Runs under the delivery lock after the checks have passed and before the first file goes; while
// it is empty, cleanupVersion skips it.
std::function<void()> beforeDeletion;
} // namespace update_cleanup_seam

namespace {

// Sizes in bytes, 128 KiB and 1 MiB. A file of exactly the limit is still read; one byte more
// refuses it.
constexpr qint64 stagingRecordLimit = 131072;
constexpr qint64 hashListLimit = 1048576;

// Captures the build number and twelve hex digits: "120-0a1b2c3d4e5f" gives 120 and 0a1b2c3d4e5f.
// The number has at most ten digits, so it fits a qint64. The \A and \z anchors also refuse a
// trailing newline.
const QRegularExpression& versionIdPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\A([1-9][0-9]{0,9})-([0-9a-f]{12})\\z"));
    return pattern;
}

const QRegularExpression& digestPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return pattern;
}

// Every segment needs at least one character, so a leading or doubled separator fails, and so does
// a drive colon. A ".." segment does pass here, which is why parseHashList checks further.
const QRegularExpression& listedPathPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9_.+ -]+(?:[\\\\/][A-Za-z0-9_.+ -]+)*\\z"));
    return pattern;
}

// Symbolic links are this system's reparse points: none may lie anywhere on the path.
bool regularPath(const QString& path) {
    // A relative path is refused because the walk has to end at "/", where the parent equals the
    // path itself. A missing component makes lstat fail, so true also means that the path exists.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    QString current = QDir::cleanPath(path);
    while (true) {
        struct stat status {};
        if (::lstat(QFile::encodeName(current).constData(), &status) != 0 || S_ISLNK(status.st_mode))
            return false;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return true;
        current = parent;
    }
}

// lstat looks at the entry itself, so a link to a regular file does not count; regularPath then
// covers the folders above it.
bool regularFile(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
           regularPath(path);
}

// Counts a dangling link as present. hashFile then returns nothing for it, so cleanupVersion sees
// a mismatch instead of an absent file.
bool pathExists(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Gives lowercase hex, or an empty array on any failure. The empty result can never equal a
// 64-digit digest, so callers that compare need no separate error path.
QByteArray hashFile(const QString& path) {
    if (!regularFile(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// The directory that holds path, reached from "/" one component at a time without following
// a link; -1 when any step is not a plain directory. leaf receives the last component.
int openParentNoFollow(const QString& path, QByteArray* leaf) {
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return -1;
    // For "/a/b/c" this opens "/", then a, then b, and leaves c in leaf. Each step closes the
    // descriptor before it; the caller owns the last one and must close it.
    int directory = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (qsizetype index = 0; directory >= 0 && index + 1 < parts.size(); ++index) {
        const int next = ::openat(directory, QFile::encodeName(parts.at(index)).constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(directory);
        directory = next;
    }
    *leaf = QFile::encodeName(parts.last());
    return directory;
}

bool removeFileNoFollow(const QString& path) {
    QByteArray leaf;
    const int directory = openParentNoFollow(path, &leaf);
    if (directory < 0)
        return false;
    // The type check and the unlink use the same directory descriptor, so renaming a folder higher
    // up in between cannot redirect them. An absent name returns false.
    struct stat status {};
    const bool removed = ::fstatat(directory, leaf.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(status.st_mode) && ::unlinkat(directory, leaf.constData(), 0) == 0;
    ::close(directory);
    return removed;
}

// Removes the directory only while it is empty. The result is ignored: a folder that still holds
// something simply stays.
void removeDirectoryNoFollow(const QString& path) {
    QByteArray leaf;
    const int directory = openParentNoFollow(path, &leaf);
    if (directory < 0)
        return;
    ::unlinkat(directory, leaf.constData(), AT_REMOVEDIR);
    ::close(directory);
}

// An existing target makes the call return -1, so neither parking a record nor putting it back
// overwrites a file.
int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return int(::syscall(SYS_renameat2, fromDirectory, from, toDirectory, to, RENAME_NOREPLACE));
}

// All or nothing: the records move into a fresh folder beside them, and only when every one
// moved is the folder emptied; a failed move puts back what had moved.
bool removeCleanupRecords(const QStringList& paths, const QString& root) {
    if (paths.isEmpty())
        return true;
    for (const QString& path : paths) {
        if (!regularFile(path))
            return false;
    }
    QByteArray rootLeaf;
    // The added "/x" stands in as the last component, so the descriptor returned is that of root
    // itself; the leaf is not used.
    const int rootParent = openParentNoFollow(root + QStringLiteral("/x"), &rootLeaf);
    if (rootParent < 0)
        return false;
    // Process and thread id keep concurrent runs apart. A folder of that name left from before
    // makes mkdirat fail, and the records then stay where they are.
    QByteArray fresh = "sorvani-cleanup-" + QByteArray::number(qint64(::getpid())) + '-' +
                       QByteArray::number(qint64(::gettid()));
    if (::mkdirat(rootParent, fresh.constData(), 0700) != 0) {
        ::close(rootParent);
        return false;
    }
    const int freshFd = ::openat(rootParent, fresh.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct Moved {
        int directory;
        QByteArray name;
        QByteArray parked;
    };
    // Holds the source directories open until the end, because putting a record back needs the
    // same descriptor. The records are parked as "0", "1" and "2", so their names in the folder
    // cannot clash.
    QList<Moved> moved;
    bool ok = freshFd >= 0;
    for (qsizetype index = 0; ok && index < paths.size(); ++index) {
        QByteArray leaf;
        const int directory = openParentNoFollow(paths.at(index), &leaf);
        const QByteArray parked = QByteArray::number(index);
        if (directory < 0 ||
            renameNoReplace(directory, leaf.constData(), freshFd, parked.constData()) != 0) {
            // This record never entered moved, so the closing loop below would miss its
            // descriptor.
            if (directory >= 0)
                ::close(directory);
            ok = false;
            break;
        }
        moved.append({directory, leaf, parked});
    }
    if (!ok) {
        for (const Moved& item : moved)
            renameNoReplace(freshFd, item.parked.constData(), item.directory, item.name.constData());
    } else {
        for (const Moved& item : moved)
            ::unlinkat(freshFd, item.parked.constData(), 0);
    }
    for (const Moved& item : moved)
        ::close(item.directory);
    // The folder is removed only when empty, so a record that could not be put back is kept inside
    // it.
    if (freshFd >= 0)
        ::close(freshFd);
    ::unlinkat(rootParent, fresh.constData(), AT_REMOVEDIR);
    ::close(rootParent);
    return ok;
}

// The delivery mutex, held until the lock goes.
class DeliveryLock {
public:
    // The app id is part of the mutex name, so installations with different ids do not block each
    // other. An abandoned mutex, whose holder ended without unlocking, counts as owned and is
    // unlocked like an acquired one.
    explicit DeliveryLock(const QString& appId) {
        mutex_ = platform::createNamedMutex(QStringLiteral("Local\\SorvaniDelivery-") + appId, false);
        const platform::MutexWait wait = platform::tryLockNamedMutex(mutex_);
        owned_ = wait == platform::MutexWait::Acquired || wait == platform::MutexWait::Abandoned;
    }
    ~DeliveryLock() {
        if (owned_)
            platform::unlockNamedMutex(mutex_);
    }
    bool owned() const { return owned_; }

private:
    std::shared_ptr<void> mutex_;
    bool owned_ = false;
};

bool readStagingRecord(const QString& path, QMap<QByteArray, QByteArray>* values) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > stagingRecordLimit)
        return false;
    // Reads one byte past the limit, because the file may have grown since its size was taken.
    const QByteArray bytes = file.read(stagingRecordLimit + 1);
    if (bytes.size() > stagingRecordLimit)
        return false;
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (lines.isEmpty() || lines.first().trimmed() != "[Staging]")
        return false;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray& line = lines.at(index);
        if (line.isEmpty())
            continue;
        // Only the first equals sign splits, so "Root=a=b" gives key Root and value "a=b". A line
        // without a key, or a key seen twice, refuses the whole record; values found earlier stay
        // in the map, and the caller has to drop them.
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            return false;
        const QByteArray key = line.left(equals);
        if (values->contains(key))
            return false;
        values->insert(key, line.mid(equals + 1));
    }
    return true;
}

struct HashEntry {
    QByteArray digest;
    QString path;
};

// Expects a digest, one tab and a path on each non-empty line. An empty list parses successfully;
// cleanupVersion refuses it later because the executable is missing from it.
bool parseHashList(const QByteArray& bytes, QList<HashEntry>* entries) {
    QSet<QString> seen;
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 2)
            return false;
        const QByteArray digest = fields.at(0);
        if (!digestPattern().match(QString::fromLatin1(digest)).hasMatch())
            return false;
        // Trimming also takes off the carriage return of a CRLF line. Backslashes become slashes
        // before the checks, so "bin\a.dll" and "bin/a.dll" count as the same path.
        QString path = QString::fromUtf8(fields.at(1)).trimmed();
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!listedPathPattern().match(path).hasMatch() || QDir::cleanPath(path) != path ||
            path == QLatin1String("..") || path.startsWith(QLatin1String("../")))
            return false;
        for (const QString& segment : path.split(QLatin1Char('/'))) {
            if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
                return false;
        }
        // These two are records and must outlast the listed files, so a list that names them is
        // refused.
        if (path.compare(QLatin1String("version.ini"), Qt::CaseInsensitive) == 0 ||
            path.compare(QLatin1String("installed-files.sha256"), Qt::CaseInsensitive) == 0)
            return false;
        // Case folding makes "A.dll" and "a.dll" duplicates. The caller keys its map the same way,
        // so no entry can silently replace another.
        const QString folded = path.toCaseFolded();
        if (seen.contains(folded))
            return false;
        seen.insert(folded);
        entries->append({digest, path});
    }
    return true;
}

void cleanupVersion(const QDir& root, const QFileInfo& version, const QString& applicationPath,
                    const RuntimeIdentity& identity, const QString& appId,
                    const QByteArray& launcherDigest) {
    const QString versionId = version.fileName();
    const QRegularExpressionMatch id = versionIdPattern().match(versionId);
    if (!id.hasMatch())
        return;
    bool buildRead = false;
    const qint64 build = id.captured(1).toLongLong(&buildRead);
    // Only builds below the running one qualify: with build 130 running, 120 goes on, while 130
    // and 131 stay.
    if (!buildRead || build >= identity.buildNumber)
        return;
    const QString versionPath = version.absoluteFilePath();
    if (!regularPath(versionPath))
        return;
    const QString stagingPath =
        root.filePath(QStringLiteral("activation-pending-") + versionId + QStringLiteral(".ini"));
    const QString versionRecordPath = versionPath + QStringLiteral("/version.ini");
    const QString hashListPath = versionPath + QStringLiteral("/installed-files.sha256");
    if (!regularFile(stagingPath) || !regularFile(versionRecordPath) || !regularFile(hashListPath))
        return;
    QMap<QByteArray, QByteArray> staging;
    // A record that failed halfway is emptied, so the Schema comparison below fails and the
    // version is kept.
    if (!readStagingRecord(stagingPath, &staging))
        staging.clear();

    const QSettings record(versionRecordPath, QSettings::IniFormat);
    const QString manifestDigest = record.value(QStringLiteral("Version/PortableManifestSHA256")).toString();
    const QString environment = identity.environmentName();
    const QString executable = installedExecutableName(identity);
    // The version record has to agree with the folder name. For "120-0a1b2c3d4e5f" the manifest
    // digest must begin with 0a1b2c3d4e5f, Id must be the whole name and BuildNumber 120. Missing
    // keys read as empty or 0 and fail too.
    if (!digestPattern().match(manifestDigest).hasMatch() ||
        !manifestDigest.startsWith(id.captured(2)) ||
        record.value(QStringLiteral("Version/Schema")).toInt() != 1 ||
        record.value(QStringLiteral("Version/Environment")).toString() != environment ||
        record.value(QStringLiteral("Version/Id")).toString() != versionId ||
        record.value(QStringLiteral("Version/BuildNumber")).toLongLong() != build ||
        record.value(QStringLiteral("Version/Executable")).toString() != executable)
        return;
    QString recordedRoot = QString::fromUtf8(staging.value("Root"));
    recordedRoot.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The root compares exactly: on Linux letter case names another folder.
    if (staging.value("Schema") != "1" || staging.value("Environment") != environment.toUtf8() ||
        staging.value("AppId") != appId.toUtf8() || staging.value("Version") != versionId.toUtf8() ||
        staging.value("PortableManifestSHA256") != manifestDigest.toUtf8() ||
        staging.value("LauncherSHA256") != launcherDigest ||
        QDir::cleanPath(recordedRoot) != root.absolutePath())
        return;

    QFile hashListFile(hashListPath);
    if (!hashListFile.open(QIODevice::ReadOnly) || hashListFile.size() > hashListLimit)
        return;
    const QByteArray hashList = hashListFile.read(hashListLimit + 1);
    // The list counts only if its own hash matches the one in version.ini, so this comes before
    // any of its paths is used.
    if (hashList.size() > hashListLimit ||
        QCryptographicHash::hash(hashList, QCryptographicHash::Sha256).toHex() !=
            record.value(QStringLiteral("Version/HashListSHA256")).toString().toLatin1())
        return;
    QList<HashEntry> entries;
    if (!parseHashList(hashList, &entries))
        return;
    QMap<QString, QString> listedFiles;
    QSet<QString> listedDirectories;
    for (const HashEntry& entry : entries) {
        if (entry.path == QLatin1String("build-identity.json") &&
            entry.digest != manifestDigest.toLatin1())
            return;
        const QString absolute = versionPath + QLatin1Char('/') + entry.path;
        // A listed file may be absent, which lets a run cut short earlier carry on. One with
        // different content, or one that is no regular file, keeps the whole version.
        if (pathExists(absolute) && hashFile(absolute) != entry.digest)
            return;
        listedFiles.insert(entry.path.toCaseFolded(), absolute);
        QString directory = QFileInfo(absolute).absolutePath();
        // Collects the folders between the file and the version folder: "a/b/c.dll" adds a/b and
        // a. The version folder itself is left for the very end.
        while (directory != versionPath && directory.startsWith(versionPath + QLatin1Char('/'))) {
            listedDirectories.insert(directory);
            directory = QFileInfo(directory).absolutePath();
        }
    }
    if (!listedFiles.contains(executable.toCaseFolded()) ||
        !listedFiles.contains(QStringLiteral("build-identity.json")))
        return;

    const DeliveryLock lock(appId);
    if (!lock.owned())
        return;
    // The root was worked out before the lock was held, so it is asked for again now that another
    // holder can no longer be at work.
    if (installedRootForApplication(applicationPath, identity) != root.absolutePath())
        return;
    if (update_cleanup_seam::beforeDeletion)
        update_cleanup_seam::beforeDeletion();
    bool failed = false;
    // One failure does not stop the loop, but it does keep the folders and records, so a later run
    // can try the rest again.
    for (const QString& absolute : std::as_const(listedFiles)) {
        if (!pathExists(absolute))
            continue;
        if (!regularFile(absolute) || !removeFileNoFollow(absolute))
            failed = true;
    }
    if (failed)
        return;
    QStringList directories(listedDirectories.begin(), listedDirectories.end());
    // A folder's path is always longer than its parent's, so sorting by length empties the inner
    // folders first; otherwise the parents could not be removed.
    std::sort(directories.begin(), directories.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& directory : std::as_const(directories)) {
        if (regularPath(directory))
            removeDirectoryNoFollow(directory);
    }
    // A file the list does not name keeps the version folder in place, since only an empty folder
    // is removed.
    if (removeCleanupRecords({hashListPath, versionRecordPath, stagingPath}, root.absolutePath()))
        removeDirectoryNoFollow(versionPath);
}

} // namespace

void cleanupCompletedUpdate(const QString& applicationPath, const RuntimeIdentity& identity) {
    if (identity.distribution != RuntimeIdentity::Direct || !regularFile(applicationPath))
        return;
    const QString rootPath = installedRootForApplication(applicationPath, identity);
    if (rootPath.isEmpty())
        return;
    const QDir root(rootPath);
    const QString installationPath = root.filePath(QStringLiteral("installation.ini"));
    const QString activePath = root.filePath(QStringLiteral("active.ini"));
    if (!regularFile(installationPath) || !regularFile(activePath))
        return;
    const QString appId =
        QSettings(installationPath, QSettings::IniFormat).value(QStringLiteral("Installation/AppId")).toString();
    const QSettings active(activePath, QSettings::IniFormat);
    // A missing or unreadable value gives 0, so without an explicit confirmation the older
    // versions and packages stay.
    if (active.value(QStringLiteral("Installation/UpdateConfirmed")).toInt() != 1)
        return;
    // Computed once and compared with each version's staging record; an empty digest ends the
    // cleanup here.
    const QByteArray launcherDigest = hashFile(root.filePath(installedLauncherName()));
    if (launcherDigest.isEmpty())
        return;
    const QString activeVersion = active.value(QStringLiteral("Installation/Version")).toString();
    const QFileInfoList versions =
        QDir(root.filePath(QStringLiteral("versions"))).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    // A version that fails its checks just returns, so the remaining ones still get their turn.
    // Each call lets go of its lock before the next begins.
    for (const QFileInfo& version : versions) {
        if (version.fileName() != activeVersion)
            cleanupVersion(root, version, applicationPath, identity, appId, launcherDigest);
    }

    const QString updates = QDir(identity.dataDirectory()).filePath(QStringLiteral("Updates"));
    // Digests are separated by "|", so "d1|d2" gives two packages. An empty value yields one empty
    // piece, which the digest pattern skips.
    const QStringList pieces =
        active.value(QStringLiteral("Installation/UpdatePackageDigest")).toString().split(QLatin1Char('|'));
    for (const QString& piece : pieces) {
        if (!digestPattern().match(piece).hasMatch())
            continue;
        const QString kept = updates + QLatin1Char('/') + piece + QStringLiteral(".exe");
        // The package is named after its own digest, and its content must match that name; a
        // missing file hashes to nothing and is passed over.
        if (hashFile(kept) != piece.toLatin1())
            continue;
        // Taken anew for each package and released at the end of the pass. If it is busy, only
        // this package is skipped.
        const DeliveryLock lock(appId);
        if (!lock.owned())
            continue;
        if (installedRootForApplication(applicationPath, identity) == rootPath && regularFile(kept))
            removeFileNoFollow(kept);
    }
}

} // namespace sorvani::application
