/*
 * Builds whole installations on disk, with version 67 active and an old version 60 beside it, runs
 * cleanupCompletedUpdate on them and looks at what is left. Installation writes the old tree
 * together with the records describing it, and takes two hooks: one changes the plan before
 * anything is written, the other damages the finished tree. The untouched rows use these to spoil
 * one condition at a time, while the remaining tests cover a full cleanup, resumed work, a swapped
 * folder and a store build. A mutex taken by a row lives in heldDelivery until cleanup releases
 * it.
 */
#include "application/update_cleanup.h"
#include "testkit/update_fixtures.h"
#include "platform/named_objects.h"
#include "testkit/signed_installer.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Gives 64 lower-case hex digits, the form used in the records and in the names of the kept
// installers.
QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A file that cannot be opened reads as empty, so a comparison with non-empty content fails for a
// missing file too.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An installation whose active version is 67 with an old version 60 left behind, its records
// complete, and kept installers in the data folder.
struct Installation {
    // Deletes the whole installation from disk when the object goes. The kept installers are not
    // in it: they lie in the data folder, which one installation after another writes to.
    QTemporaryDir folder;
    QString root;
    QString application;
    QString oldId;
    QString oldPath;
    QString updates;
    QByteArray keptDigest;
    QByteArray unlistedKeptDigest;
    // Keys are paths relative to the old version's folder. QMap iterates them in sorted order, so
    // the generated hash list comes out the same each time.
    QMap<QString, QByteArray> files{{"Sorvani", "old program"},
                                    {"lib/libold.so", "old library"},
                                    {"lib/deep/data.bin", "old data"},
                                    {"build-identity.json", "{\"build\":60}"}};

    // before changes the plan of the tree, after the written tree.
    explicit Installation(const std::function<void(Installation&)>& before = {},
                          const std::function<void(Installation&)>& after = {}) {
        // The canonical path resolves links in the temporary folder's path, so the records name
        // the real location.
        root = QFileInfo(folder.path()).canonicalFilePath();
        application = makeInstallation(root, updateIdentity(), "67-0123456789ab");
        const QByteArray manifest = sha(files.value("build-identity.json"));
        // A version id is the build number and the first 12 hex digits of the manifest's SHA-256,
        // here 60- followed by the start of the digest of build-identity.json.
        oldId = "60-" + QString::fromLatin1(manifest.left(12));
        oldPath = root + "/versions/" + oldId;
        // Runs when the id and path are known but nothing of the old version is written, so a hook
        // can redirect oldPath or preset a record and write will follow it.
        if (before)
            before(*this);
        write();
        if (after)
            after(*this);
    }

    // Left empty, it is filled by write from the files. A hook that sets it gets its own text
    // written instead.
    QByteArray hashList;
    QString stagingRoot;
    QByteArray stagingExtra;
    bool writeStaging = true;

    // The records are derived from one another: the list from the files, version.ini from the
    // list, and the staging record from the folder name and the launcher. A change made before
    // this call therefore stays consistent everywhere except in the one point under test.
    void write() {
        const QByteArray manifest = sha(files.value("build-identity.json"));
        QByteArray list;
        for (auto it = files.begin(); it != files.end(); ++it) {
            QDir().mkpath(QFileInfo(oldPath + "/" + it.key()).absolutePath());
            writeBytes(oldPath + "/" + it.key(), it.value());
            // One line for each file: digest, tab, relative path, newline.
            list += sha(it.value()) + '\t' + it.key().toUtf8() + '\n';
        }
        if (hashList.isEmpty())
            hashList = list;
        writeBytes(oldPath + "/installed-files.sha256", hashList);
        QSettings version(oldPath + "/version.ini", QSettings::IniFormat);
        version.setValue("Version/Schema", 1);
        version.setValue("Version/Environment", "release");
        // Id and build number come from the folder's name, not from oldId. A hook that renames the
        // folder to 67-... thus gets build number 67 in the record as well.
        version.setValue("Version/Id", QFileInfo(oldPath).fileName());
        version.setValue("Version/Executable", "Sorvani");
        version.setValue("Version/BuildNumber", QFileInfo(oldPath).fileName().section('-', 0, 0).toInt());
        version.setValue("Version/PortableManifestSHA256", QString::fromLatin1(manifest));
        // Hashes the list actually written, so a malformed list from a hook still matches its
        // digest and has to be refused for its content.
        version.setValue("Version/HashListSHA256", QString::fromLatin1(sha(hashList)));
        // Puts version.ini on disk at this point; the object itself lives until the end of write.
        version.sync();
        if (writeStaging) {
            // The header and its line end are 11 characters, the number that the row without a
            // first line cuts off.
            QByteArray staging = "[Staging]\r\nSchema=1\nEnvironment=release\nAppId=Sorvani.Windows.release\n";
            staging += "Version=" + QFileInfo(oldPath).fileName().toUtf8() + "\n";
            staging += "PortableManifestSHA256=" + manifest + "\n";
            staging += "LauncherSHA256=" + sha(readAll(root + "/SorvaniLauncher")) + "\n";
            staging += "Root=" + (stagingRoot.isEmpty() ? root : stagingRoot).toUtf8() + "\n";
            staging += stagingExtra;
            writeBytes(root + "/activation-pending-" + QFileInfo(oldPath).fileName() + ".ini", staging);
        }
        updates = QDir(updateIdentity().dataDirectory()).filePath("Updates");
        QDir().mkpath(updates);
        keptDigest = sha("kept installer");
        unlistedKeptDigest = sha("another installer");
        writeBytes(updates + "/" + keptDigest + ".exe", "kept installer");
        writeBytes(updates + "/" + unlistedKeptDigest + ".exe", "another installer");
        QSettings active(root + "/active.ini", QSettings::IniFormat);
        active.setValue("Installation/UpdateConfirmed", 1);
        // The entries between the bars are an empty one, a digest one digit short, a digest in
        // upper case and a correct one. Only the last may lead to a deletion, so the second
        // installer stays although its digest appears in capitals.
        active.setValue("Installation/UpdatePackageDigest",
                        "|" + QString::fromLatin1(keptDigest.left(63)) + "|" +
                            QString::fromLatin1(unlistedKeptDigest.toUpper()) + "|" +
                            QString::fromLatin1(keptDigest));
    }

    bool oldVersionGone() const { return !QFileInfo::exists(oldPath); }
    // Compares contents as well as presence, and requires all three records. A hook that alters a
    // file on disk must put the same content into files, or this reports damage that the cleanup
    // did not do.
    bool oldVersionIntact() const {
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (readAll(oldPath + "/" + it.key()) != it.value())
                return false;
        }
        return QFileInfo::exists(oldPath + "/version.ini") &&
               QFileInfo::exists(oldPath + "/installed-files.sha256") &&
               QFileInfo::exists(root + "/activation-pending-" + QFileInfo(oldPath).fileName() + ".ini");
    }
};

using Adjust = std::function<void(Installation&)>;

// The delivery mutex as another process would hold it; released after each test.
std::shared_ptr<void>& heldDelivery() {
    // Static, because the mutex is taken inside a data row's hook and has to stay held until
    // cleanup, after the test function has returned.
    static std::shared_ptr<void> held;
    return held;
}

} // namespace

// QTest stores column values as QVariant, so the function type must be known to the meta-type
// system. The macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Adjust)

class UpdateCleanupTest : public QObject {
    Q_OBJECT

    PrivateHome home_;

private slots:
    // The folder is checked before its path goes into the environment, and the environment is set
    // before the first test uses it.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void cleanupTestCase() {
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).removeRecursively();
    }

    // Qt calls this after each data row. The lock is given up before the handle is dropped, so the
    // next row finds the mutex free; in most tests nothing is held.
    void cleanup() {
        if (heldDelivery())
            platform::unlockNamedMutex(heldDelivery());
        heldDelivery().reset();
    }

    void completeUpdateIsCleaned() {
        Installation installation;
        cleanupCompletedUpdate(installation.application, updateIdentity());
        QVERIFY(installation.oldVersionGone());
        QVERIFY(!QFileInfo::exists(installation.root + "/activation-pending-" + installation.oldId + ".ini"));
        QVERIFY(!QFileInfo::exists(installation.updates + "/" + installation.keptDigest + ".exe"));
        QVERIFY(QFileInfo::exists(installation.updates + "/" + installation.unlistedKeptDigest + ".exe"));
        QVERIFY(QFileInfo::exists(installation.application));
        // Hidden entries are listed too, so a leftover temporary file would make the comparison
        // fail. The versions folder stays because the active version is in it.
        QStringList left = QDir(installation.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.sort();
        QCOMPARE(left, (QStringList{"SorvaniLauncher", "active.ini", "installation.ini", "versions"}));
    }

    void untouched_data() {
        QTest::addColumn<Adjust>("before");
        QTest::addColumn<Adjust>("after");
        // Kept installers are handled apart from the old version: a fault in the old version's
        // records does not keep them. They stay only where the run stops earlier, as with an
        // unconfirmed update, a missing launcher or a held mutex.
        QTest::addColumn<bool>("keptDeleted");
        const Adjust none;
        QTest::newRow("not confirmed") << none << Adjust([](Installation& i) {
            // The temporary QSettings writes its change when it is destroyed at the end of the
            // statement, before the cleanup reads the file.
            QSettings(i.root + "/active.ini", QSettings::IniFormat).setValue("Installation/UpdateConfirmed", 0);
        }) << false;
        QTest::newRow("launcher missing") << none << Adjust([](Installation& i) {
            QFile::remove(i.root + "/SorvaniLauncher");
        }) << false;
        QTest::newRow("build not lower") << Adjust([](Installation& i) {
            // mid(3) drops the 60- prefix. The new folder carries the active build number 67,
            // which is not lower than 67, so it does not count as an old version.
            i.oldPath = i.root + "/versions/67-" + i.oldId.mid(3);
        }) << none << true;
        QTest::newRow("upper-case id") << Adjust([](Installation& i) {
            i.oldPath = i.root + "/versions/60-" + i.oldId.mid(3).toUpper();
        }) << none << true;
        QTest::newRow("listed file modified") << none << Adjust([](Installation& i) {
            writeBytes(i.oldPath + "/lib/libold.so", "changed");
            // Tells oldVersionIntact what to expect. The hash list was written earlier and still
            // has the digest of the old content.
            i.files["lib/libold.so"] = "changed";
        }) << true;
        QTest::newRow("root in other letter case") << Adjust([](Installation& i) {
            i.stagingRoot = i.root.toUpper();
        }) << none << true;
        QTest::newRow("staging without its first line") << none << Adjust([](Installation& i) {
            const QString staging = i.root + "/activation-pending-" + i.oldId + ".ini";
            // The keys and values are all still there, but they no longer stand under a section.
            writeBytes(staging, readAll(staging).mid(11));
        }) << true;
        QTest::newRow("staging line without =") << Adjust([](Installation& i) { i.stagingExtra = "broken\n"; }) << none << true;
        QTest::newRow("staging empty key") << Adjust([](Installation& i) { i.stagingExtra = "=x\n"; }) << none << true;
        // The repeated line has the same value as the first, so it is the repetition itself that
        // is refused and not a conflict.
        QTest::newRow("staging key twice") << Adjust([](Installation& i) { i.stagingExtra = "Schema=1\n"; }) << none << true;
        QTest::newRow("staging over the limit") << Adjust([](Installation& i) {
            // The line is well formed, so only the size of the file can be the reason for the
            // refusal.
            i.stagingExtra = "Pad=" + QByteArray(131072, 'p') + "\n";
        }) << none << true;
        QTest::newRow("hash list digest differs") << none << Adjust([](Installation& i) {
            // A digest of the right length that does not match, written after the tree so that
            // write cannot correct it.
            QSettings(i.oldPath + "/version.ini", QSettings::IniFormat)
                .setValue("Version/HashListSHA256", QString(64, 'a'));
        }) << true;
        QTest::newRow("three fields") << Adjust([](Installation& i) {
            i.hashList = sha("x") + "\tSorvani\textra\n";
        }) << none << true;
        QTest::newRow("dot-dot path") << Adjust([](Installation& i) {
            // The path would lead out of the version's folder to a file beside it in versions.
            i.hashList = sha("x") + "\t../Sorvani\n";
        }) << none << true;
        QTest::newRow("segment ending in a dot") << Adjust([](Installation& i) {
            // Windows drops a dot at the end of a name, so lib./x could mean a file in lib under
            // another spelling.
            i.hashList = sha("x") + "\tlib./x\n";
        }) << none << true;
        QTest::newRow("paths differing in case") << Adjust([](Installation& i) {
            // The real files are all listed correctly, which leaves the second spelling of Sorvani
            // as the only fault. Where letter case does not count, both lines name one file.
            QByteArray list;
            for (auto it = i.files.begin(); it != i.files.end(); ++it)
                list += sha(it.value()) + '\t' + it.key().toUtf8() + '\n';
            i.hashList = list + sha("old program") + "\tSORVANI\n";
        }) << none << true;
        QTest::newRow("listed path is a folder") << Adjust([](Installation& i) {
            // Taking the file out of the map keeps write from creating it, and the second hook
            // then puts an empty folder at the path the list presents as a file.
            i.files.remove("lib/deep/data.bin");
            QByteArray list;
            for (auto it = i.files.begin(); it != i.files.end(); ++it)
                list += sha(it.value()) + '\t' + it.key().toUtf8() + '\n';
            i.hashList = list + sha("old data") + "\tlib/deep\n";
        }) << Adjust([](Installation& i) { QDir().mkpath(i.oldPath + "/lib/deep"); }) << true;
        QTest::newRow("delivery mutex held") << none << Adjust([](Installation&) {
            // Created without ownership and then locked, so the comparison below confirms that the
            // lock is really held before the cleanup starts.
            heldDelivery() = platform::createNamedMutex("Local\\SorvaniDelivery-Sorvani.Windows.release", false);
            QCOMPARE(platform::tryLockNamedMutex(heldDelivery()), platform::MutexWait::Acquired);
        }) << false;
    }
    void untouched() {
        QFETCH(Adjust, before);
        QFETCH(Adjust, after);
        QFETCH(bool, keptDeleted);
        Installation installation(before, after);
        cleanupCompletedUpdate(installation.application, updateIdentity());
        QVERIFY(installation.oldVersionIntact());
        QCOMPARE(QFileInfo::exists(installation.updates + "/" + installation.keptDigest + ".exe"),
                 !keptDeleted);
    }

    // A listed file that is missing counts as already done, unlike one with changed content, which
    // stops the removal. An interrupted run can therefore be taken up again.
    void partialStatesAreFinished() {
        // Listed files already gone, and a file nobody listed.
        Installation installation({}, [](Installation& i) {
            QFile::remove(i.oldPath + "/lib/libold.so");
            writeBytes(i.oldPath + "/lib/unlisted.txt", "mine");
        });
        cleanupCompletedUpdate(installation.application, updateIdentity());
        QVERIFY(!QFileInfo::exists(installation.oldPath + "/Sorvani"));
        // deep is removed because it has become empty, while lib stays for the sake of the
        // unlisted file. The records go even though the folder itself remains.
        QVERIFY(!QFileInfo::exists(installation.oldPath + "/lib/deep"));
        QVERIFY(!QFileInfo::exists(installation.oldPath + "/version.ini"));
        QCOMPARE(readAll(installation.oldPath + "/lib/unlisted.txt"), QByteArray("mine"));
    }

    void backslashRootMatches() {
        Installation installation([](Installation& i) {
            i.stagingRoot = QString(i.root).replace('/', '\\') + "\\";
        });
        cleanupCompletedUpdate(installation.application, updateIdentity());
        QVERIFY(installation.oldVersionGone());
    }

    // The outside folder holds the same relative paths and contents as lib, so the digests would
    // match through the link. Only noticing the link itself keeps these files from being deleted.
    void folderSwappedForALinkBeforeDeletion() {
        Installation installation;
        QTemporaryDir outside;
        QVERIFY(QDir(outside.path()).mkpath("deep"));
        QVERIFY(writeBytes(outside.filePath("libold.so"), "old library"));
        QVERIFY(writeBytes(outside.filePath("deep/data.bin"), "old data"));
        update_cleanup_seam::beforeDeletion = [&] {
            QDir(installation.oldPath + "/lib").removeRecursively();
            QFile::link(outside.path(), installation.oldPath + "/lib");
        };
        cleanupCompletedUpdate(installation.application, updateIdentity());
        // The hook refers to locals of this test and is global, so it must be cleared before they
        // go out of scope.
        update_cleanup_seam::beforeDeletion = nullptr;
        QCOMPARE(readAll(outside.filePath("libold.so")), QByteArray("old library"));
        QCOMPARE(readAll(outside.filePath("deep/data.bin")), QByteArray("old data"));
        // The run failed part-way: the other files went, the records stay for the next run.
        QVERIFY(!QFileInfo::exists(installation.oldPath + "/Sorvani"));
        QVERIFY(QFileInfo::exists(installation.oldPath + "/version.ini"));
    }

    void storeBuildDeletesNothing() {
        Installation installation;
        // Only the distribution differs from the identity that cleans the same installation
        // completely in the first test, so it alone decides here.
        RuntimeIdentity store = updateIdentity();
        store.distribution = RuntimeIdentity::MicrosoftStore;
        cleanupCompletedUpdate(installation.application, store);
        QVERIFY(installation.oldVersionIntact());
    }

private:
    // Belongs to the test object, so the runtime folder stays in place through all the tests and
    // is deleted with the object.
    QTemporaryDir runtime_;
};

QTEST_GUILESS_MAIN(UpdateCleanupTest)
#include "tst_update_cleanup.moc"
