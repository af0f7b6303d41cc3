/*
 * Runs the settings schema check, commit and rollback on real files in a temporary directory, plus
 * the rule that decides whether automatic updates are on. A successful commit fills a receipt with
 * the bytes before and after the write, and rollback later takes that receipt to put the old state
 * back. The tests compare raw bytes and exact error texts, so a refused operation must leave the
 * file as it was. Interference from outside is played either by writing the file between two calls
 * or through a hook that fires inside the save.
 */
#include "application/runtime_identity.h"
#include "application/settings_store.h"
#include "application/settings_store_seam.h"
#include "support/scoped_seams.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace sorvani::application;

namespace {

// These texts are compared for exact equality in several tests, so a change of wording in the
// store has to be repeated here.
const QString changedOutside =
    QStringLiteral("Settings changed outside this save; no replacement was made.");
const QString saveInProgress = QStringLiteral("Another settings save is in progress.");
const QString notRegular = QStringLiteral("Settings are inaccessible or not a regular file.");

// Writes the bytes without text translation, so later byte comparisons hold. A failed check marks
// the test as failed but returns only from this helper, and the calling test carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

// An unopenable file and an empty file both give an empty array, so tests that care whether a file
// is there ask QFileInfo::exists instead.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Opens a new QSettings for each lookup and reads this file alone. Plain INI values come back as
// text, which is why callers convert with toInt or toBool before comparing. Keys under [General]
// are named without a group, others as group/key.
QVariant valueIn(const QString& path, const QString& key) {
    QSettings settings(path, QSettings::IniFormat);
    settings.setFallbacksEnabled(false);
    return settings.value(key);
}

// Plays a writer that ignores the lock, at the last moment before a replacement.
struct OutsideWriterScope {
    explicit OutsideWriterScope(std::function<void(const QString&)> writer) {
        // The hook has static storage, so it applies to whichever save runs next and not to one
        // store object. The writers passed in capture test locals by reference; those locals are
        // declared before the scope and so outlive it.
        settings_store_seam::beforeFinalComparison = std::move(writer);
    }
    sorvani::testing::ScopedSeams seams;
};

} // namespace

// QtTest runs the private slots in order of declaration. A slot ending in _data supplies rows for
// the slot of the same name without that ending, so the two names must be changed together.
class SettingsStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests and sends the user-level standard paths to test locations, away
    // from the real user's folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();

    void schemaVersion_data();
    void schemaVersion();
    void schemaCheckOfOddPaths();

    void firstCommitCreatesFileAndRollbackRemovesItWithItsFolders();
    void commitKeepsOtherKeysAndRollbackRestoresOldBytes();
    void commitUpgradesSchemaZero();
    void unwritableFileIsLeftUntouched_data();
    void unwritableFileIsLeftUntouched();
    void commitRefusesNullReceiptAndBadPaths();
    void heldSaveLockRefusesCommitAndRollback();
    void changeBetweenReadAndCommitIsRefused_data();
    void changeBetweenReadAndCommitIsRefused();
    void rollbackAfterOutsideChangeIsRefused_data();
    void rollbackAfterOutsideChangeIsRefused();
    void rollbackRaceWithOutsideWriterIsRefused();
    void rollbackWithoutCompletedWriteIsRefused();
    void symlinkedSettingsAreRefused();

    void automaticUpdatePreference_data();
    void automaticUpdatePreference();

private:
    // Only joins names and creates nothing, so a test that needs an existing file or folder has to
    // make it first. It relies on init() having set dir_.
    QString path(const QString& name = QStringLiteral("settings.ini")) const {
        return dir_->filePath(name);
    }
    // Held by pointer so that init() can replace it; dropping the old object deletes its folder
    // with everything inside.
    std::unique_ptr<QTemporaryDir> dir_;
};

// QtTest calls this before each test function and again before each data row, so no row sees files
// left by an earlier one.
void SettingsStoreTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// A missing key or 0 is accepted as version 0 with an upgrade due, and 1 is current. A larger
// number that fits an int is reported with its value but refused as newer. Whatever is not a
// nonnegative int gives -1 and the unsupported text.
void SettingsStoreTest::schemaVersion_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("upgradeRequired");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("error");

    const QString unsupported =
        QStringLiteral("Settings schemaVersion is not a supported nonnegative integer.");
    const QString newer =
        QStringLiteral("Settings were written by a newer version; writing is disabled.");

    // Values must follow the order of the columns above. File contents are wrapped in QByteArray
    // because a bare literal is streamed as a QString, which would not match the column type.
    QTest::newRow("empty file") << QByteArray() << true << true << 0 << "";
    QTest::newRow("no key") << QByteArray("[General]\nformat=png\n") << true << true << 0 << "";
    QTest::newRow("zero") << QByteArray("[General]\nschemaVersion=0\n") << true << true << 0 << "";
    QTest::newRow("one") << QByteArray("[General]\nschemaVersion=1\n") << true << false << 1 << "";
    // The quotes make QSettings keep the spaces, so the check itself receives them together with
    // the plus sign and must still arrive at 1.
    QTest::newRow("plus one with spaces")
        << QByteArray("[General]\nschemaVersion=\" +1 \"\n") << true << false << 1 << "";
    QTest::newRow("two is newer") << QByteArray("[General]\nschemaVersion=2\n") << false << false
                                  << 2 << newer;
    // The largest value an int can hold is still a readable version, so it is reported as such and
    // refused for being newer than 1.
    QTest::newRow("int max is newer") << QByteArray("[General]\nschemaVersion=2147483647\n")
                                      << false << false << 2147483647 << newer;
    // One more than the largest int: the number no longer fits, so the result is -1 and the
    // unsupported text rather than the newer one.
    QTest::newRow("above int max") << QByteArray("[General]\nschemaVersion=2147483648\n") << false
                                   << false << -1 << unsupported;
    // Twenty nines exceed even the unsigned 64-bit maximum of 18446744073709551615, so parsing has
    // to fail instead of wrapping round to some smaller version.
    QTest::newRow("beyond 64 bits") << QByteArray("[General]\nschemaVersion=99999999999999999999\n")
                                    << false << false << -1 << unsupported;
    QTest::newRow("minus one") << QByteArray("[General]\nschemaVersion=-1\n") << false << false
                               << -1 << unsupported;
    QTest::newRow("decimal") << QByteArray("[General]\nschemaVersion=1.0\n") << false << false << -1
                             << unsupported;
    QTest::newRow("bool") << QByteArray("[General]\nschemaVersion=true\n") << false << false << -1
                          << unsupported;
    QTest::newRow("hex") << QByteArray("[General]\nschemaVersion=0x1\n") << false << false << -1
                         << unsupported;
    // An unquoted comma makes QSettings return a list, which is refused even though both of its
    // entries read 1.
    QTest::newRow("list") << QByteArray("[General]\nschemaVersion=1, 1\n") << false << false << -1
                          << unsupported;
    // A key with an empty value is not the same as no key: the missing key counts as version 0,
    // this one is an error.
    QTest::newRow("empty value") << QByteArray("[General]\nschemaVersion=\n") << false << false
                                 << -1 << unsupported;
    // Typed values as QSettings stores them; only integer types count.
    QTest::newRow("typed int")
        << QByteArray("[General]\nschemaVersion=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\n") << true
        << false << 1 << "";
    QTest::newRow("typed bool") << QByteArray(
                                       "[General]\nschemaVersion=@Variant(\\0\\0\\0\\x1\\x1)\n")
                                << false << false << -1 << unsupported;
    // The text inside is 1, but the value arrives as a byte array and not as plain text, so it is
    // refused.
    QTest::newRow("byte array") << QByteArray("[General]\nschemaVersion=@ByteArray(1)\n") << false
                                << false << -1 << unsupported;
    // The section header lacks its closing bracket. The valid-looking version line below it does
    // not rescue the file, and the result is -1.
    QTest::newRow("malformed section")
        << QByteArray("[General\nschemaVersion=1\n") << false << false << -1
        << "Settings are malformed; the existing file is unchanged.";
}

// Runs one row against a file with exactly the given bytes. The error text is compared first, so a
// row that goes wrong shows the reported reason before any flag.
void SettingsStoreTest::schemaVersion() {
    QFETCH(QByteArray, content);
    QFETCH(bool, ok);
    QFETCH(bool, upgradeRequired);
    QFETCH(int, version);
    QFETCH(QString, error);

    writeFile(path(), content);
    const SettingsSchemaCheck check = checkSettingsSchema(path());
    QCOMPARE(check.error, error);
    QCOMPARE(check.ok, ok);
    QCOMPARE(check.upgradeRequired, upgradeRequired);
    QCOMPARE(check.schemaVersion, version);
    // The check reads a private copy and leaves nothing beside the file.
    QCOMPARE(readFile(path()), content);
    // Hidden entries are listed too, so a leftover lock or a temporary copy with a leading dot
    // would also fail the row.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("settings.ini")});
}

void SettingsStoreTest::schemaCheckOfOddPaths() {
    // An empty path is an error with version -1, unlike the missing file below.
    SettingsSchemaCheck check = checkSettingsSchema(QString());
    QVERIFY(!check.ok);
    QCOMPARE(check.schemaVersion, -1);
    QCOMPARE(check.error, QStringLiteral("Settings path is empty."));

    // A file that does not exist, even in a folder that does not exist, passes as version 0 with
    // an upgrade due. That is what lets a first save go ahead.
    check = checkSettingsSchema(path(QStringLiteral("missing/settings.ini")));
    QVERIFY(check.ok);
    QVERIFY(check.upgradeRequired);
    QCOMPARE(check.schemaVersion, 0);
    QVERIFY(check.error.isEmpty());

    // A folder bearing the settings file's name exists but cannot be read as a file, so it must
    // not be treated like a missing one.
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("folder.ini")));
    check = checkSettingsSchema(path(QStringLiteral("folder.ini")));
    QVERIFY(!check.ok);
    QCOMPARE(check.schemaVersion, -1);
    QCOMPARE(check.error,
             QStringLiteral("Settings cannot be read; the existing file is unchanged."));
}

// Starts with neither a nor a/b present. The first round checks that rollback takes away all that
// the commit created, the second that it stops at a folder someone else has used since.
void SettingsStoreTest::firstCommitCreatesFileAndRollbackRemovesItWithItsFolders() {
    const QString settingsPath = path(QStringLiteral("a/b/settings.ini"));
    SettingsWriteReceipt receipt;
    // Starts with text in it so that the check after the commit proves success clears the error.
    QString error = QStringLiteral("stale text");
    QVERIFY2(commitSettingsValues(settingsPath,
                                  {{QStringLiteral("captureKey"), QStringLiteral("F2")},
                                   {QStringLiteral("autoUpdate"), false}},
                                  &receipt, &error),
             qPrintable(error));
    QVERIFY(error.isEmpty());

    QCOMPARE(receipt.path, settingsPath);
    // Whether a file was there is recorded apart from its bytes, because an empty file and a
    // missing one would both have empty previousBytes.
    QVERIFY(!receipt.previousExisted);
    QVERIFY(receipt.previousBytes.isEmpty());
    QCOMPARE(receipt.writtenBytes, readFile(settingsPath));
    QCOMPARE(valueIn(settingsPath, QStringLiteral("captureKey")).toString(), QStringLiteral("F2"));
    QCOMPARE(valueIn(settingsPath, QStringLiteral("autoUpdate")).toBool(), false);
    // The caller did not pass schemaVersion; the commit adds it by itself.
    QCOMPARE(valueIn(settingsPath, QStringLiteral("schemaVersion")).toInt(), 1);
    // The lock sits beside the settings file under this suffix and must be gone once the commit
    // returns.
    QVERIFY(!QFileInfo::exists(settingsPath + ".save.lock"));
    const SettingsSchemaCheck check = checkSettingsSchema(settingsPath);
    QVERIFY(check.ok);
    QCOMPARE(check.schemaVersion, 1);

    QVERIFY2(rollbackSettingsValues(receipt, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(settingsPath));
    // The folders this save made go with the file; the folder that was there stays.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("a"))));
    QVERIFY(QFileInfo(dir_->path()).isDir());

    // A folder that gained other files meanwhile is kept with them.
    QVERIFY(commitSettingsValues(settingsPath, {}, &receipt, &error));
    // The commit just made had no values to store, yet it recreated both folders and the file.
    // With other.txt now in a/b, rollback may delete settings.ini but has to leave a/b, and
    // therefore a, in place.
    writeFile(path(QStringLiteral("a/b/other.txt")), "mine");
    QVERIFY2(rollbackSettingsValues(receipt, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(settingsPath));
    QCOMPARE(readFile(path(QStringLiteral("a/b/other.txt"))), QByteArray("mine"));
}

void SettingsStoreTest::commitKeepsOtherKeysAndRollbackRestoresOldBytes() {
    // Hand-written bytes that QSettings would never produce, so a restore must be byte-exact.
    const QByteArray old = "; written by hand\n[General]\nformat = jpg\nfolder=/home/u/Bilder\n"
                           "schemaVersion=1\n\n[extra]\nkept=yes\n";
    writeFile(path(), old);

    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY2(commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("png")}},
                                  &receipt, &error),
             qPrintable(error));
    QVERIFY(receipt.previousExisted);
    QCOMPARE(receipt.previousBytes, old);
    QCOMPARE(receipt.writtenBytes, readFile(path()));
    // The folder was already there, so the receipt lists none, and rollback has no folder to
    // remove.
    QVERIFY(receipt.createdDirectories.isEmpty());
    QCOMPARE(valueIn(path(), QStringLiteral("format")).toString(), QStringLiteral("png"));
    QCOMPARE(valueIn(path(), QStringLiteral("folder")).toString(),
             QStringLiteral("/home/u/Bilder"));
    QCOMPARE(valueIn(path(), QStringLiteral("extra/kept")).toString(), QStringLiteral("yes"));

    QVERIFY2(rollbackSettingsValues(receipt, &error), qPrintable(error));
    // The comment line, the spaces around the equals sign and the blank line all have to return,
    // which works only if the saved bytes are written back and not the parsed values.
    QCOMPARE(readFile(path()), old);
    QVERIFY(QFileInfo(dir_->path()).isDir());
}

// The file has no schemaVersion and so counts as version 0. Saving an unrelated key must raise it
// to 1 and keep captureKey. The error pointer is left out here, which a successful commit has to
// accept.
void SettingsStoreTest::commitUpgradesSchemaZero() {
    writeFile(path(), "[General]\ncaptureKey=F1\n");
    SettingsWriteReceipt receipt;
    QVERIFY(commitSettingsValues(path(), {{QStringLiteral("pinKey"), QStringLiteral("Alt+Q")}},
                                 &receipt));
    QCOMPARE(valueIn(path(), QStringLiteral("schemaVersion")).toInt(), 1);
    QCOMPARE(valueIn(path(), QStringLiteral("captureKey")).toString(), QStringLiteral("F1"));
    const SettingsSchemaCheck check = checkSettingsSchema(path());
    QVERIFY(check.ok);
    QVERIFY(!check.upgradeRequired);
}

// Each row is a file the commit must refuse, paired with the reason it must give.
void SettingsStoreTest::unwritableFileIsLeftUntouched_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("newer schema")
        << QByteArray("[General]\nschemaVersion=2\ncaptureKey=F9\n")
        << "Settings were written by a newer version; writing is disabled.";
    QTest::newRow("unsupported schema")
        << QByteArray("[General]\nschemaVersion=one\n")
        << "Settings schemaVersion is not a supported nonnegative integer.";
    QTest::newRow("malformed") << QByteArray("[General\ncaptureKey=F9\n")
                               << "Settings are malformed; the existing file is unchanged.";
    // Reads as valid, but QSettings would write it back as a file that does not.
    QTest::newRow("key that does not survive a rewrite")
        << QByteArray("[g]\na/=1\n")
        << "Settings cannot be saved in a form that reads back; the existing file is unchanged.";
}

void SettingsStoreTest::unwritableFileIsLeftUntouched() {
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    writeFile(path(), content);

    SettingsWriteReceipt receipt;
    // Filled beforehand so the test can see that a failed commit resets the receipt. Otherwise a
    // receipt from an earlier save could pass for the result of this one.
    receipt.path = QStringLiteral("left over");
    QString failure;
    QVERIFY(!commitSettingsValues(path(), {{QStringLiteral("captureKey"), QStringLiteral("F2")}},
                                  &receipt, &failure));
    QCOMPARE(failure, error);
    QCOMPARE(readFile(path()), content);
    QVERIFY(receipt.path.isEmpty());
    QVERIFY(receipt.writtenBytes.isEmpty());
}

// Covers refusals caused by the arguments or the folder, before there is any settings file to
// protect.
void SettingsStoreTest::commitRefusesNullReceiptAndBadPaths() {
    QString error;
    QVERIFY(!commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("png")}},
                                  nullptr, &error));
    QCOMPARE(error, QStringLiteral("No settings write receipt was given."));
    // Without a receipt the save could not be undone later, so it is refused before a file is
    // created.
    QVERIFY(!QFileInfo::exists(path()));

    SettingsWriteReceipt receipt;
    QVERIFY(!commitSettingsValues(QString(), {}, &receipt, &error));
    QCOMPARE(error, QStringLiteral("Settings path is empty."));

    // A file where the settings folder should be.
    writeFile(path(QStringLiteral("blocker")), "x");
    // A regular file stands where a folder is needed, so sub cannot be created. The blocking file
    // must keep its content.
    QVERIFY(!commitSettingsValues(path(QStringLiteral("blocker/sub/settings.ini")), {}, &receipt,
                                  &error));
    QCOMPARE(error, QStringLiteral("Cannot create the settings directory."));
    QCOMPARE(readFile(path(QStringLiteral("blocker"))), QByteArray("x"));

    // Failing without an error pointer is fine too.
    QVERIFY(!commitSettingsValues(QString(), {}, &receipt));
}

// Commits once with the lock free to get a valid receipt, then holds the lock and tries both
// operations. Neither may touch the file.
void SettingsStoreTest::heldSaveLockRefusesCommitAndRollback() {
    writeFile(path(), "[General]\nschemaVersion=1\n");
    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY2(commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("png")}},
                                  &receipt, &error),
             qPrintable(error));
    const QByteArray committed = readFile(path());

    {
        // Must use the same name as the store's own lock. QLockFile belongs to the object that
        // took it, so a second one in this same process is refused just as another process would
        // be.
        QLockFile holder(path() + ".save.lock");
        QVERIFY(holder.tryLock(0));

        QElapsedTimer timer;
        timer.start();
        SettingsWriteReceipt second;
        QVERIFY(!commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("jpg")}},
                                      &second, &error));
        QCOMPARE(error, saveInProgress);
        QVERIFY(second.path.isEmpty());
        QVERIFY(!rollbackSettingsValues(receipt, &error));
        QCOMPARE(error, saveInProgress);
        // Refused at once rather than after waiting for the holder.
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(readFile(path()), committed);
    }

    // The holder released the lock at the end of its block. The receipt is still usable, because a
    // rollback refused for the lock does not use it up.
    QVERIFY2(rollbackSettingsValues(receipt, &error), qPrintable(error));
    QCOMPARE(readFile(path()), QByteArray("[General]\nschemaVersion=1\n"));
}

void SettingsStoreTest::changeBetweenReadAndCommitIsRefused_data() {
    QTest::addColumn<bool>("existed");
    QTest::newRow("existing file rewritten") << true;
    QTest::newRow("missing file created") << false;
}

// The outside writer changes the target after the commit has read it and before the replacement.
// With no file at the start, the commit must already have created the data folder by then, or the
// writer could not open its file.
void SettingsStoreTest::changeBetweenReadAndCommitIsRefused() {
    QFETCH(bool, existed);
    const QString settingsPath = path(QStringLiteral("data/settings.ini"));
    if (existed) {
        QVERIFY(QDir().mkpath(QFileInfo(settingsPath).absolutePath()));
        writeFile(settingsPath, "[General]\nschemaVersion=1\nformat=png\n");
    }

    const QByteArray outside = "[General]\nschemaVersion=1\nformat=outside\n";
    int calls = 0;
    OutsideWriterScope writer([&](const QString& target) {
        ++calls;
        writeFile(target, outside);
    });
    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY(!commitSettingsValues(settingsPath, {{QStringLiteral("format"), QStringLiteral("jpg")}},
                                  &receipt, &error));
    // Shows that the hook really ran, and that the commit gave up after one attempt instead of
    // trying again over the outside content.
    QCOMPARE(calls, 1);
    QCOMPARE(error, changedOutside);
    QCOMPARE(readFile(settingsPath), outside);
    QVERIFY(receipt.path.isEmpty());
}

// Crosses whether a file existed before the commit with whether the outsider rewrites or deletes
// it afterwards.
void SettingsStoreTest::rollbackAfterOutsideChangeIsRefused_data() {
    QTest::addColumn<bool>("existed");
    QTest::addColumn<bool>("removeOutside");
    QTest::newRow("rewritten after update") << true << false;
    QTest::newRow("removed after update") << true << true;
    QTest::newRow("rewritten after creation") << false << false;
    QTest::newRow("removed after creation") << false << true;
}

// Here the change happens between commit and rollback, with no hook needed. Rollback must notice
// that the file is no longer what the commit wrote.
void SettingsStoreTest::rollbackAfterOutsideChangeIsRefused() {
    QFETCH(bool, existed);
    QFETCH(bool, removeOutside);
    if (existed)
        writeFile(path(), "[General]\nschemaVersion=1\nformat=png\n");

    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY2(commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("jpg")}},
                                  &receipt, &error),
             qPrintable(error));

    const QByteArray outside = "[General]\nschemaVersion=1\nformat=outside\n";
    if (removeOutside)
        QVERIFY(QFile::remove(path()));
    else
        writeFile(path(), outside);

    QVERIFY(!rollbackSettingsValues(receipt, &error));
    QCOMPARE(error, changedOutside);
    // A deletion counts as a change too: the file stays absent, even in the row where older bytes
    // were available to restore.
    if (removeOutside)
        QVERIFY(!QFileInfo::exists(path()));
    else
        QCOMPARE(readFile(path()), outside);
}

// The hook is installed after the commit, so it can fire only inside the rollback.
void SettingsStoreTest::rollbackRaceWithOutsideWriterIsRefused() {
    const QByteArray old = "[General]\nschemaVersion=1\nformat=png\n";
    writeFile(path(), old);
    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY(commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("jpg")}},
                                 &receipt, &error));

    // The outside write lands after the rollback's first comparison, inside its replacement.
    const QByteArray outside = "[General]\nschemaVersion=1\nformat=outside\n";
    OutsideWriterScope writer([&](const QString& target) { writeFile(target, outside); });
    QVERIFY(!rollbackSettingsValues(receipt, &error));
    QCOMPARE(error, changedOutside);
    QCOMPARE(readFile(path()), outside);
}

void SettingsStoreTest::rollbackWithoutCompletedWriteIsRefused() {
    writeFile(path(), "[General]\nschemaVersion=1\n");
    SettingsWriteReceipt empty;
    // The bytes match the file exactly, so the refusal cannot come from a mismatch; the rest of
    // the receipt is still at its defaults, with an empty path.
    empty.writtenBytes = readFile(path());
    QString error;
    QVERIFY(!rollbackSettingsValues(empty, &error));
    QCOMPARE(error, QStringLiteral("No completed settings write is available to roll back."));
    QVERIFY(QFileInfo::exists(path()));
}

// Checking follows the link and reads the file behind it, but saving refuses a link, whether or
// not its target exists.
void SettingsStoreTest::symlinkedSettingsAreRefused() {
    const QByteArray target = "[General]\nschemaVersion=1\nformat=png\n";
    writeFile(path(QStringLiteral("real.ini")), target);
    QVERIFY(QFile::link(path(QStringLiteral("real.ini")), path()));

    const SettingsSchemaCheck check = checkSettingsSchema(path());
    QVERIFY(check.ok);
    QCOMPARE(check.schemaVersion, 1);

    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY(!commitSettingsValues(path(), {{QStringLiteral("format"), QStringLiteral("jpg")}},
                                  &receipt, &error));
    QCOMPARE(error, notRegular);
    // The link must still be a link: replacing it with a regular file would cut it off from
    // real.ini.
    QVERIFY(QFileInfo(path()).isSymLink());
    QCOMPARE(readFile(path(QStringLiteral("real.ini"))), target);

    // A dangling link checks as a missing file but is refused as well, and nothing is created
    // where it points.
    const QString dangling = path(QStringLiteral("dangling.ini"));
    QVERIFY(QFile::link(path(QStringLiteral("nowhere.ini")), dangling));
    QVERIFY(checkSettingsSchema(dangling).ok);
    QVERIFY(!commitSettingsValues(dangling, {}, &receipt, &error));
    QCOMPARE(error, notRegular);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("nowhere.ini"))));
}

// The first two columns are enum values passed as int and cast back in the test. With distribution
// 1 the answer is off whatever the file says. Otherwise a stored autoUpdate decides, and without
// one only environment 2 gives on.
void SettingsStoreTest::automaticUpdatePreference_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<int>("distribution");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("preference");
    QTest::newRow("release, no key") << 2 << 0 << QByteArray() << true;
    QTest::newRow("test, no key") << 1 << 0 << QByteArray() << false;
    QTest::newRow("development, no key") << 0 << 0 << QByteArray() << false;
    QTest::newRow("release, off") << 2 << 0 << QByteArray("[General]\nautoUpdate=false\n") << false;
    QTest::newRow("test, on") << 1 << 0 << QByteArray("[General]\nautoUpdate=true\n") << true;
    QTest::newRow("store release, on")
        << 2 << 1 << QByteArray("[General]\nautoUpdate=true\n") << false;
    QTest::newRow("store release, no key") << 2 << 1 << QByteArray() << false;
}

void SettingsStoreTest::automaticUpdatePreference() {
    QFETCH(int, environment);
    QFETCH(int, distribution);
    QFETCH(QByteArray, content);
    QFETCH(bool, preference);
    // The file has to be written before QSettings opens it, so that the object loads the row's
    // content.
    writeFile(path(), content);
    QSettings settings(path(), QSettings::IniFormat);
    settings.setFallbacksEnabled(false);
    RuntimeIdentity identity;
    identity.environment = RuntimeIdentity::Environment(environment);
    identity.distribution = RuntimeIdentity::Distribution(distribution);
    // The full qualification is needed because inside this class the plain name finds the test
    // slot and hides the function under test.
    QCOMPARE(sorvani::application::automaticUpdatePreference(settings, identity), preference);
}

// Supplies a main with a core application and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "tst_settings_store.moc"
