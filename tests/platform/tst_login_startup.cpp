/*
 * Tests turning start at login on and off, through an XDG autostart entry for the direct
 * distribution and through a loaded library for the Store one. Both back ends follow one
 * transaction: prepare writes the change at once, commit accepts it, and rollback or destruction
 * restores the earlier state, unless something else has changed it meanwhile. The status numbers
 * checked throughout are 0 off, 1 on, 2 decided by the system, 3 a foreign entry, 4 a failed read
 * and 5 an adapter that cannot be used. Rigs supply private folders, so the tests work on their
 * own entries and library copies.
 */
#include "platform/login_startup.h"
#include "platform/login_startup_seam.h"
#include "support/scoped_seams.h"

#include "fakes/fake_store_startup.h"
#include "support/run_test_classes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <sys/stat.h>

using sorvani::platform::LoginStartup;
using sorvani::platform::StartupStatus;
namespace seam = sorvani::platform::login_startup_seam;

namespace {

const QString managedText =
    QStringLiteral("The desktop manages this startup entry. Check Startup Applications in the "
                   "desktop's settings.");
const QString foreignText = QStringLiteral(
    "The startup entry points to a different command or installation; it was preserved.");
const QString launcherText = QStringLiteral("The installed launcher is missing, its path is "
                                            "invalid, or the Run command exceeds 260 characters.");
// Commit and rollback meet the same outside change with different texts, so a test can tell which
// of the two refused.
const QString commitChangedText =
    QStringLiteral("Startup registration changed externally; the external state was preserved.");
const QString rollbackRefusedText =
    QStringLiteral("Startup changed externally; rollback did not overwrite it.");
const QString notPreparedText = QStringLiteral("No startup change is prepared.");
const QString alreadyPreparedText = QStringLiteral("A startup change is already prepared.");

// Creates missing parent folders first, so tests can name an entry before its autostart folder
// exists. A short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// A missing file and an empty one both give empty bytes, which is why the tests check existence
// separately where the difference matters.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeExecutable(const QString& path) {
    return writeFile(path, "#!/bin/sh\n") &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Uses lstat so that a link reports its own inode and not its target's. A missing path gives 0,
// which lets callers compare before and after even when there is no file.
quint64 inodeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? quint64(status.st_ino) : 0;
}

// Private XDG folders and a launcher, worked on by the release adapter of the direct
// distribution.
struct Rig {
    // Declared first because the paths below are built from it in declaration order. It is also
    // destroyed last, after everything that refers to the folder.
    QTemporaryDir dir;
    QString home = dir.filePath(QStringLiteral("config"));
    QString system1 = dir.filePath(QStringLiteral("system one"));
    QString system2 = dir.filePath(QStringLiteral("system two"));
    // The space in the name forces the command to be quoted, so every test with this launcher also
    // covers the quoting.
    QString launcher = dir.filePath(QStringLiteral("bin/sorvani app"));

    // The adapter finds its folders through these variables, so the rig must be built before an
    // adapter is made. The order of the two system folders matters: the first one takes
    // precedence.
    Rig() {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(system1 + QLatin1Char(':') + system2));
        makeExecutable(launcher);
    }
    sorvani::testing::ScopedSeams seams;

    // A release that is not the Store edition is the combination that writes the real XDG entry,
    // so the environment and flag are fixed here.
    LoginStartup adapter(const QString& launcherPath) const {
        return LoginStartup(launcherPath, QStringLiteral("release"), false);
    }
    LoginStartup adapter() const { return adapter(launcher); }

    QString runPath() const { return home + QStringLiteral("/autostart/Sorvani.desktop"); }
    // Lies in the first system folder, so it wins over an entry of the same name in the second.
    QString approvalPath() const { return system1 + QStringLiteral("/autostart/Sorvani.desktop"); }
    // The exact bytes the adapter writes. Ownership is decided on the full text, so one byte more
    // or less makes an entry foreign.
    QByteArray ownEntry() const {
        return "[Desktop Entry]\nType=Application\nName=Sorvani\nExec=\"" +
               QFile::encodeName(launcher) + "\" --login-startup\n";
    }
};

} // namespace

class LoginEntryTest : public QObject {
    Q_OBJECT

private slots:
    void enableWritesTheOwnEntry() {
        Rig rig;
        LoginStartup startup = rig.adapter();
        QCOMPARE(startup.expectedCommand(),
                 QStringLiteral("\"%1\" --login-startup").arg(rig.launcher));
        // Starts with text so that the check below proves that success clears an old message.
        QString error = QStringLiteral("stale");
        QVERIFY(startup.prepare(true, &error));
        QCOMPARE(error, QString());
        QVERIFY(startup.hasPreparedChange());
        // The entry is on disk after prepare already. Commit only ends the transaction and leaves
        // the file as it is.
        QCOMPARE(readFile(rig.runPath()), rig.ownEntry());
        QCOMPARE(startup.inspect().state, 1);
        QVERIFY(startup.commit(&error));
        QVERIFY(!startup.hasPreparedChange());
        QCOMPARE(readFile(rig.runPath()), rig.ownEntry());
    }

    void unchangedStatePreparesWithoutWriting_data() {
        QTest::addColumn<bool>("enable");
        QTest::newRow("enable when the own entry is there") << true;
        QTest::newRow("disable when there is no entry") << false;
    }
    void unchangedStatePreparesWithoutWriting() {
        QFETCH(bool, enable);
        Rig rig;
        if (enable)
            QVERIFY(writeFile(rig.runPath(), rig.ownEntry()));
        // Comparing contents would miss a rewrite with the same text. An equal inode shows that
        // the file was not replaced by a new one, and for the disable row both values are 0
        // because there is no file.
        const quint64 inode = inodeOf(rig.runPath());
        LoginStartup startup = rig.adapter();
        QVERIFY(startup.prepare(enable));
        QCOMPARE(inodeOf(rig.runPath()), inode);
        QVERIFY(startup.commit());
        QCOMPARE(QFileInfo::exists(rig.runPath()), enable);
    }

    void foreignEntryIsKept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("asLink");
        QTest::newRow("another command")
            << QByteArray("[Desktop Entry]\nExec=/opt/other\n") << false;
        // The own text contains the launcher path of a rig that does not exist yet, so the bytes
        // for this row and the next are put together in the test, selected by the row's name.
        QTest::newRow("own text without its last newline") << QByteArray() << false;
        QTest::newRow("own text and one more line") << QByteArray("X-Extra=1\n") << false;
        QTest::newRow("link to the own text") << QByteArray("") << true;
    }
    void foreignEntryIsKept() {
        QFETCH(QByteArray, content);
        QFETCH(bool, asLink);
        Rig rig;
        QByteArray bytes = content;
        if (QByteArray(QTest::currentDataTag()).startsWith("own text without"))
            bytes = rig.ownEntry().chopped(1);
        else if (QByteArray(QTest::currentDataTag()).startsWith("own text and"))
            bytes = rig.ownEntry() + content;
        // Even a link to a perfect copy of the own text is foreign: the entry must be a file
        // itself, so a link made by somebody else is neither followed nor replaced.
        if (asLink) {
            const QString target = rig.dir.filePath(QStringLiteral("elsewhere.desktop"));
            QVERIFY(writeFile(target, rig.ownEntry()));
            QDir().mkpath(QFileInfo(rig.runPath()).path());
            QVERIFY(QFile::link(target, rig.runPath()));
        } else {
            QVERIFY(writeFile(rig.runPath(), bytes));
        }
        LoginStartup startup = rig.adapter();
        const StartupStatus status = startup.inspect();
        QCOMPARE(status.state, 3);
        QCOMPARE(status.message, foreignText);
        // Both directions must refuse. Enabling would overwrite the foreign entry and disabling
        // would delete it.
        for (bool enable : {true, false}) {
            QString error;
            QVERIFY(!startup.prepare(enable, &error));
            QCOMPARE(error, foreignText);
            QVERIFY(!startup.hasPreparedChange());
        }
        QCOMPARE(QFileInfo(rig.runPath()).isSymLink(), asLink);
        if (!asLink)
            QCOMPARE(readFile(rig.runPath()), bytes);
    }

    // The Hidden key counts only inside the [Desktop Entry] group. Unreadable bytes before the
    // group and blanks around the key and value are tolerated, while the same key under a later
    // group has no effect.
    void hiddenSystemEntryMeansManaged_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("state");
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nHidden=true\n") << 2;
        QTest::newRow("hidden among other content")
            << QByteArray("\x01\xff garbage\n[Desktop Entry]\nName=x\n  Hidden = true \n") << 2;
        QTest::newRow("not hidden") << QByteArray("[Desktop Entry]\nHidden=false\n") << 0;
        QTest::newRow("hidden in another group")
            << QByteArray("[Desktop Entry]\nName=x\n[Desktop Action a]\nHidden=true\n") << 0;
    }
    void hiddenSystemEntryMeansManaged() {
        QFETCH(QByteArray, content);
        QFETCH(int, state);
        Rig rig;
        QVERIFY(writeFile(rig.approvalPath(), content));
        LoginStartup startup = rig.adapter();
        const StartupStatus status = startup.inspect();
        QCOMPARE(status.state, state);
        QCOMPARE(status.message, state == 2 ? managedText : QString());
        // The rows that are not hidden end in state 0, where a change is allowed, so the refusals
        // below do not apply to them.
        if (state != 2)
            return;
        for (bool enable : {true, false}) {
            QString error;
            QVERIFY(!startup.prepare(enable, &error));
            QCOMPARE(error, managedText);
        }
        QVERIFY(!QFileInfo::exists(rig.runPath()));
    }

    // The second folder is consulted while the first has no entry. Once the first has one, even
    // without a Hidden key, it hides the second and the state goes from 2 to 0.
    void firstSystemEntryDecides() {
        Rig rig;
        const QString second = rig.system2 + QStringLiteral("/autostart/Sorvani.desktop");
        QVERIFY(writeFile(second, "[Desktop Entry]\nHidden=true\n"));
        QCOMPARE(rig.adapter().inspect().state, 2);
        QVERIFY(writeFile(rig.approvalPath(), "[Desktop Entry]\nExec=/usr/bin/sorvani\n"));
        QCOMPARE(rig.adapter().inspect().state, 0);
    }

    void launcherIsChecked_data() {
        QTest::addColumn<QString>("name"); // under the rig's folder; "!" marks a relative path
        QTest::addColumn<bool>("accepted");
        QTest::newRow("relative") << QStringLiteral("!bin/sorvani") << false;
        // In an Exec line the quote, backtick, dollar and backslash have a meaning inside quotes,
        // a percent sign starts a field code, and control characters could break the line. Such
        // paths are refused and not escaped. The delete row splits its literal because a hex
        // escape would otherwise swallow the following b.
        const std::pair<const char*, const char*> refused[] = {{"double quote", "a\"b"},
                                                               {"backtick", "a`b"},
                                                               {"dollar", "a$b"},
                                                               {"backslash", "a\\b"},
                                                               {"percent", "a%b"},
                                                               {"newline", "a\nb"},
                                                               {"tab", "a\tb"},
                                                               {"delete", "a\x7f"
                                                                          "b"}};
        for (const auto& [tag, name] : refused)
            QTest::newRow(tag) << QString::fromLatin1(name) << false;
        QTest::newRow("missing") << QStringLiteral("?missing") << false;
        QTest::newRow("not executable") << QStringLiteral("?plain") << false;
        QTest::newRow("directory") << QStringLiteral("?directory") << false;
        QTest::newRow("261 characters") << QStringLiteral("#261") << false;
        QTest::newRow("260 characters") << QStringLiteral("#260") << true;
        QTest::newRow("spaces and non-ASCII") << QStringLiteral("截图 tool (1)") << true;
    }
    void launcherIsChecked() {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        Rig rig;
        // Serves the rows whose name is used literally. The marked rows replace this path below,
        // and the rows with refused characters still get a real executable, so the refusal comes
        // from the name alone.
        QString path = rig.dir.filePath(QStringLiteral("l/") + name);
        if (name.startsWith(QLatin1Char('!'))) {
            path = name.mid(1);
        } else if (name == QStringLiteral("?missing")) {
            path = rig.dir.filePath(QStringLiteral("l/missing"));
        } else if (name == QStringLiteral("?plain")) {
            path = rig.dir.filePath(QStringLiteral("l/plain"));
            QVERIFY(writeFile(path, "data"));
        } else if (name == QStringLiteral("?directory")) {
            path = rig.dir.filePath(QStringLiteral("l/directory"));
            QVERIFY(QDir().mkpath(path));
        } else if (name.startsWith(QLatin1Char('#'))) {
            // The command is the quoted path and " --login-startup" (18 characters around it).
            const int commandLength = name.mid(1).toInt();
            // With a folder part of 30 characters, the row for 260 needs 260 - 18 - 30 = 212 fill
            // characters, giving a path of 242. The row for 261 has one more and is refused, so
            // the limit applies to the whole command and not to the path.
            const QString folder = rig.dir.filePath(QStringLiteral("l/"));
            path = folder + QString(commandLength - 18 - folder.size(), QLatin1Char('x'));
            QVERIFY(makeExecutable(path));
        } else {
            QVERIFY(makeExecutable(path));
        }
        LoginStartup startup = rig.adapter(path);
        QString error;
        QCOMPARE(startup.prepare(true, &error), accepted);
        QCOMPARE(error, accepted ? QString() : launcherText);
        // A refused launcher must leave no entry behind, so the check has to come before the
        // write.
        QCOMPARE(QFileInfo::exists(rig.runPath()), accepted);
        if (!accepted)
            QVERIFY(!startup.hasPreparedChange());
        else
            QVERIFY(startup.commit());
        // Disabling never needs the launcher.
        QVERIFY(startup.prepare(false, &error));
        QVERIFY(startup.commit());
    }

    // The limit is inclusive. At 65,536 bytes an entry is still judged by its content, and one
    // byte more turns it into a read error, for the user's entry and the system's alike.
    void oversizedEntryFailsEveryRead_data() {
        QTest::addColumn<bool>("approval");
        QTest::addColumn<int>("size");
        QTest::newRow("entry of 65,536 bytes") << false << 65536;
        QTest::newRow("entry of 65,537 bytes") << false << 65537;
        QTest::newRow("system entry of 65,536 bytes") << true << 65536;
        QTest::newRow("system entry of 65,537 bytes") << true << 65537;
    }
    void oversizedEntryFailsEveryRead() {
        QFETCH(bool, approval);
        QFETCH(int, size);
        Rig rig;
        QByteArray bytes = "[Desktop Entry]\nHidden=true\n";
        // The first two lines take 28 bytes, so the smaller size gets 65,508 fill characters and
        // the larger 65,509.
        bytes += QByteArray(size - bytes.size(), '#');
        QVERIFY(writeFile(approval ? rig.approvalPath() : rig.runPath(), bytes));
        LoginStartup startup = rig.adapter();
        const StartupStatus status = startup.inspect();
        QString error;
        if (size <= 65536) {
            // At the limit the system entry still counts as hidden, while the user's entry is read
            // and found to be foreign.
            QCOMPARE(status.state, approval ? 2 : 3);
            return;
        }
        const QString tooLarge = QStringLiteral("Autostart entry error 27: File too large.");
        QCOMPARE(status.state, 4);
        QCOMPARE(status.message, tooLarge);
        // Disabling fails as well, because an entry that cannot be read cannot be recognised as
        // the adapter's own.
        QVERIFY(!startup.prepare(false, &error));
        QCOMPARE(error, tooLarge);
    }

    // An entry that exists but cannot be opened must not pass for a missing one, since a missing
    // one would mean that startup may be changed.
    void unreadableSystemEntryIsAnError() {
        Rig rig;
        QDir().mkpath(QFileInfo(rig.approvalPath()).path());
        QVERIFY(QFile::link(rig.approvalPath(), rig.approvalPath())); // a link to itself
        const StartupStatus status = rig.adapter().inspect();
        QCOMPARE(status.state, 4);
        QCOMPARE(status.message,
                 QStringLiteral("Autostart entry error 40: Too many levels of symbolic links."));
    }

    // Neither a deleted nor a replaced entry may be repaired by the adapter. The inner block ends
    // before the final checks so that the destructor, which makes its own attempt to roll back, is
    // covered too.
    void outsideChangeBetweenPrepareAndCommitSurvives_data() {
        QTest::addColumn<bool>("replace");
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced") << true;
    }
    void outsideChangeBetweenPrepareAndCommitSurvives() {
        QFETCH(bool, replace);
        Rig rig;
        const QByteArray foreign = "[Desktop Entry]\nExec=/opt/other\n";
        {
            LoginStartup startup = rig.adapter();
            QVERIFY(startup.prepare(true));
            QVERIFY(QFile::remove(rig.runPath()));
            if (replace)
                QVERIFY(writeFile(rig.runPath(), foreign));
            QString error;
            QVERIFY(!startup.commit(&error));
            QCOMPARE(error, commitChangedText);
            // The failed commit keeps the change prepared, so the caller can still try a rollback
            // and is told separately when that is refused.
            QVERIFY(startup.hasPreparedChange());
            QVERIFY(!startup.rollback(&error));
            QCOMPARE(error, rollbackRefusedText);
            QVERIFY(startup.hasPreparedChange());
        }
        QCOMPARE(QFileInfo::exists(rig.runPath()), replace);
        if (replace)
            QCOMPARE(readFile(rig.runPath()), foreign);
    }

    // The adapter's own entry is untouched here. The state as a whole has moved from on to
    // system-decided, and that is enough for commit and rollback to leave everything alone.
    void systemTakeoverAfterPrepareBlocksCommit() {
        Rig rig;
        LoginStartup startup = rig.adapter();
        QVERIFY(startup.prepare(true));
        QVERIFY(writeFile(rig.approvalPath(), "[Desktop Entry]\nHidden=true\n"));
        QString error;
        QVERIFY(!startup.commit(&error));
        QCOMPARE(error, commitChangedText);
        QVERIFY(!startup.rollback(&error));
        QCOMPARE(error, rollbackRefusedText);
    }

    // The destructor must act as a rollback, so an adapter dropped without a commit has the same
    // effect on disk. Undoing an enable removes the entry, and undoing a disable writes the
    // earlier text back.
    void rollbackRestoresThePreviousEntry_data() {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("byDestructor");
        QTest::newRow("enable, rollback") << true << false;
        QTest::newRow("enable, destructor") << true << true;
        QTest::newRow("disable, rollback") << false << false;
        QTest::newRow("disable, destructor") << false << true;
    }
    void rollbackRestoresThePreviousEntry() {
        QFETCH(bool, enable);
        QFETCH(bool, byDestructor);
        Rig rig;
        if (!enable)
            QVERIFY(writeFile(rig.runPath(), rig.ownEntry()));
        {
            // The block ends the adapter's life before the final checks, which is what triggers
            // the rollback in the destructor rows.
            LoginStartup startup = rig.adapter();
            QVERIFY(startup.prepare(enable));
            QCOMPARE(QFileInfo::exists(rig.runPath()), enable);
            if (!byDestructor) {
                QString error = QStringLiteral("stale");
                QVERIFY(startup.rollback(&error));
                QCOMPARE(error, QString());
                QVERIFY(!startup.hasPreparedChange());
            }
        }
        QCOMPARE(QFileInfo::exists(rig.runPath()), !enable);
        if (!enable)
            QCOMPARE(readFile(rig.runPath()), rig.ownEntry());
    }

    // A change noticed right after the write must not leave the written entry behind a failure.
    void failedVerificationUndoesTheWrite_data() {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("systemTakesOver");  // else another program replaces the entry
        QTest::addColumn<bool>("systemUnreadable"); // the system entry cannot be read at all
        QTest::newRow("enable, system takes over") << true << true << false;
        QTest::newRow("disable, system takes over") << false << true << false;
        QTest::newRow("enable, entry replaced") << true << false << false;
        QTest::newRow("enable, system entry unreadable") << true << true << true;
    }
    void failedVerificationUndoesTheWrite() {
        QFETCH(bool, enable);
        QFETCH(bool, systemTakesOver);
        QFETCH(bool, systemUnreadable);
        Rig rig;
        if (!enable)
            QVERIFY(writeFile(rig.runPath(), rig.ownEntry()));
        const QByteArray foreign = "[Desktop Entry]\nExec=/opt/other\n";
        // Undoing the write runs the hook again. Counting limits the outside change to the first
        // write, otherwise the hook would interfere with the undo under test as well.
        int writes = 0;
        // The hook runs between the adapter's write and its verification, also when the write is a
        // removal, as the disable row needs. It stands for another program acting in exactly that
        // gap.
        seam::afterEntryWritten = [&](const QString&) {
            if (++writes > 1)
                return;
            if (systemUnreadable) {
                QDir().mkpath(QFileInfo(rig.approvalPath()).path());
                QFile::link(rig.approvalPath(), rig.approvalPath()); // a link to itself
            } else if (systemTakesOver) {
                writeFile(rig.approvalPath(), "[Desktop Entry]\nHidden=true\n");
            } else {
                writeFile(rig.runPath(), foreign);
            }
        };
        {
            LoginStartup startup = rig.adapter();
            QString error;
            QVERIFY(!startup.prepare(enable, &error));
            QCOMPARE(
                error,
                systemUnreadable
                    ? QStringLiteral("Autostart entry error 40: Too many levels of symbolic links.")
                    : QStringLiteral("The autostart entry changed during preparation."));
            // When the system takes over, the written entry is still the adapter's own, so it is
            // undone and nothing stays prepared. When the entry itself was replaced, undoing would
            // destroy the newer content, so the change stays prepared.
            QCOMPARE(startup.hasPreparedChange(), !systemTakesOver);
            if (systemTakesOver) {
                QCOMPARE(QFileInfo::exists(rig.runPath()), !enable);
                if (!enable)
                    QCOMPARE(readFile(rig.runPath()), rig.ownEntry());
            }
        }
        // Checked after the adapter is gone, so its destructor has had the chance to overwrite the
        // foreign entry and must have left it.
        if (!systemTakesOver)
            QCOMPARE(readFile(rig.runPath()), foreign);
    }

    void rollbackWriteThatDoesNotHoldIsReported() {
        Rig rig;
        LoginStartup startup = rig.adapter();
        QVERIFY(startup.prepare(true));
        // Rolling back an enable removes the entry, and the hook puts other content there before
        // the result is verified.
        seam::afterEntryWritten = [&](const QString&) { writeFile(rig.runPath(), "other"); };
        QString error;
        QVERIFY(!startup.rollback(&error));
        QCOMPARE(error, QStringLiteral("Startup rollback could not be verified."));
        // Cleared while the change is still prepared, so that the destructor's own attempt does
        // not run the hook again.
        seam::afterEntryWritten = nullptr;
        QVERIFY(startup.hasPreparedChange());
    }

    // Commit without a prepared change is an error, while rollback without one succeeds and does
    // nothing, so cleanup code can call it unconditionally. A second prepare is refused because
    // the first still holds the state to go back to.
    void transactionOrderIsEnforced() {
        Rig rig;
        LoginStartup startup = rig.adapter();
        QString error;
        QVERIFY(!startup.commit(&error));
        QCOMPARE(error, notPreparedText);
        QVERIFY(startup.rollback(&error));
        QCOMPARE(error, QString());
        QVERIFY(startup.prepare(true));
        QVERIFY(!startup.prepare(false, &error));
        QCOMPARE(error, alreadyPreparedText);
        QVERIFY(startup.commit());
    }

    // Moving transfers the prepared change, so only one adapter is left to undo it. The emptied
    // one reports state 5, refuses to prepare or commit, and has nothing to roll back, which keeps
    // its destructor from touching the entry.
    void movedAdapter() {
        Rig rig;
        LoginStartup first = rig.adapter();
        QVERIFY(first.prepare(true));
        LoginStartup second(std::move(first));
        QVERIFY(second.hasPreparedChange());

        const StartupStatus status = first.inspect(); // NOLINT(bugprone-use-after-move)
        QCOMPARE(status.state, 5);
        QCOMPARE(status.message, QStringLiteral("Startup adapter was moved."));
        QString error;
        QVERIFY(!first.prepare(true, &error));
        QCOMPARE(error, QStringLiteral("Startup adapter was moved."));
        QVERIFY(!first.commit(&error));
        QCOMPARE(error, notPreparedText);
        QVERIFY(first.rollback(&error));
        QVERIFY(!first.hasPreparedChange());
        QCOMPARE(first.expectedCommand(), QString());

        // Assigning over an adapter rolls its own prepared change back first.
        second = rig.adapter();
        // The assigned-over adapter had enabled startup from an empty folder, so rolling back its
        // change removes the file.
        QVERIFY(!QFileInfo::exists(rig.runPath()));
        QVERIFY(!second.hasPreparedChange());
    }

    // The UUID becomes a folder name under the configuration folder, so only the plain form with
    // dashes is accepted. Letters may be upper case, braces and the null value are refused, and so
    // is text that would lead to another folder.
    void isolatedAdapterNeedsACanonicalUuid_data() {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper case")
            << QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427") << true;
        QTest::newRow("braces") << QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}")
                                << false;
        QTest::newRow("null") << QStringLiteral("00000000-0000-0000-0000-000000000000") << false;
        QTest::newRow("not a uuid") << QStringLiteral("../../autostart") << false;
    }
    void isolatedAdapterNeedsACanonicalUuid() {
        QFETCH(QString, uuid);
        QFETCH(bool, accepted);
        Rig rig;
        LoginStartup startup = LoginStartup::forIsolatedTest(uuid, rig.launcher);
        const StartupStatus status = startup.inspect();
        if (!accepted) {
            QCOMPARE(status.state, 5);
            QCOMPARE(
                status.message,
                QStringLiteral("An isolated startup test requires a canonical non-null UUID."));
            QString error;
            QVERIFY(!startup.prepare(true, &error));
            QCOMPARE(error, status.message);
            return;
        }
        QVERIFY(startup.prepare(true));
        // The folder name is the lower-case form, so two spellings of one UUID share a single
        // place.
        QVERIFY(QFileInfo::exists(rig.home + QStringLiteral("/sorvani-integration-tests/") +
                                  uuid.toLower() + QStringLiteral("/autostart/Sorvani.desktop")));
        // The isolated adapter must keep out of the ordinary autostart folder, not even creating
        // it.
        QVERIFY(!QFileInfo::exists(rig.home + QStringLiteral("/autostart")));
        QVERIFY(startup.rollback());
    }

    void developmentAdapterStaysOutOfTests() {
        // Test mode is a process-wide setting. It is switched off before the first check, because
        // a failing check returns early and would leave it on for later tests.
        QStandardPaths::setTestModeEnabled(true);
        const StartupStatus status =
            LoginStartup::forDevelopmentApplication(QStringLiteral("development")).inspect();
        QStandardPaths::setTestModeEnabled(false);
        QCOMPARE(status.state, 5);
        QCOMPARE(status.message,
                 QStringLiteral(
                     "Only an interactive development build can change its own startup entry."));
    }

    // The edition comes from the adapter's owner; only a release of the direct distribution
    // writes the real entry, and nothing changes while the adapter is unavailable.
    void editionDecidesTheAdapter_data() {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<bool>("store");
        QTest::addColumn<QString>("message");
        const QString notRelease = QStringLiteral(
            "Development and test builds cannot access production startup registration.");
        QTest::newRow("development") << QStringLiteral("development") << false << notRelease;
        QTest::newRow("test") << QStringLiteral("test") << false << notRelease;
        QTest::newRow("unknown") << QString() << false << notRelease;
        QTest::newRow("release") << QStringLiteral("release") << false << QString();
        // The Store back end, whose library is not beside the test: never the XDG entry.
        QTest::newRow("release, Store") << QStringLiteral("release") << true << QString();
    }
    void editionDecidesTheAdapter() {
        QFETCH(QString, environment);
        QFETCH(bool, store);
        QFETCH(QString, message);
        Rig rig;
        LoginStartup startup(rig.launcher, environment, store);
        const StartupStatus status = startup.inspect();
        // Rows for development, test and unknown carry a message and the last row is the Store, so
        // this is true for the direct release alone.
        const bool writes = message.isEmpty() && !store;
        // The Store row carries no message to compare; what matters there is that the XDG entry
        // stays absent.
        if (!store)
            QCOMPARE(status.message, message);
        QCOMPARE(status.state == 0, writes);
        QCOMPARE(startup.prepare(true), writes);
        QCOMPARE(QFileInfo::exists(rig.runPath()), writes);
        // Adapters that refused have nothing prepared and skip the rollback. The direct release
        // has, and its rollback must succeed so that the entry is gone for the next check.
        QVERIFY(!startup.hasPreparedChange() || startup.rollback());
        QVERIFY(!QFileInfo::exists(rig.runPath()));
        QVERIFY(
            LoginStartup::forDevelopmentApplication(QStringLiteral("release")).inspect().state ==
            5);
    }
};

namespace {

// A private copy of a fake Store library under its installed name.
struct StoreRig {
    // Declared first because the library path is built from it, and destroyed last.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("libSorvaniStore.so"));

    // Each rig gets its own copy of the library file, so what one test does to the fake is kept
    // apart from the others. A null argument copies nothing, which leaves a path without a file.
    explicit StoreRig(const char* fake = SORVANI_FAKE_STORE_V1) {
        if (fake)
            QFile::copy(QString::fromUtf8(fake), path);
    }
    // Opens the same path as the adapter, so it reaches the state of the library the adapter has
    // loaded. The result is null when the library or the function cannot be found. The library
    // stays loaded when the local QLibrary goes away, so callers may keep the pointer.
    sorvani::testing::FakeStoreStartupState* state() const {
        QLibrary library(path);
        const auto fn =
            reinterpret_cast<sorvani::testing::FakeStoreStateFn>(library.resolve("FakeStoreState"));
        return fn ? fn() : nullptr;
    }
};

} // namespace

class StoreStartupTest : public QObject {
    Q_OBJECT

private slots:
    // A missing library and one with another interface version give the same message, so callers
    // need one path for both.
    void unusableLibraryFailsEveryCall_data() {
        QTest::addColumn<QByteArray>("fake");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("interface version 2") << QByteArray(SORVANI_FAKE_STORE_V2);
    }
    void unusableLibraryFailsEveryCall() {
        QFETCH(QByteArray, fake);
        StoreRig rig(fake.isEmpty() ? nullptr : fake.constData());
        LoginStartup startup = LoginStartup::forStoreLibrary(rig.path);
        const QString unreadable = QStringLiteral("Startup task could not be read (0x80004002).");
        const StartupStatus status = startup.inspect();
        QCOMPARE(status.state, 4);
        QCOMPARE(status.message, unreadable);
        QString error;
        QVERIFY(!startup.prepare(true, &error));
        QCOMPARE(error, unreadable);
        // The library of the wrong version must be turned down before the first call into it,
        // since its functions may have a different form.
        if (!fake.isEmpty())
            QCOMPARE(rig.state()->inspectCalls, 0);
    }

    // Task states 0 and 2 become off and on. States 1, 3 and 4 were decided outside the
    // application and become 2, where systemEnabled tells whether startup is on. A number outside
    // this range, such as 7, counts as a failed read.
    void taskStates_data() {
        QTest::addColumn<int>("taskState");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("systemEnabled");
        QTest::newRow("disabled") << 0 << 0 << false;
        QTest::newRow("disabled by the user") << 1 << 2 << false;
        QTest::newRow("enabled") << 2 << 1 << false;
        QTest::newRow("disabled by policy") << 3 << 2 << false;
        QTest::newRow("enabled by policy") << 4 << 2 << true;
        QTest::newRow("unknown") << 7 << 4 << false;
    }
    void taskStates() {
        QFETCH(int, taskState);
        QFETCH(int, state);
        QFETCH(bool, systemEnabled);
        StoreRig rig;
        LoginStartup startup = LoginStartup::forStoreLibrary(rig.path);
        QVERIFY(startup.inspect().state == 0); // loads the fake
        rig.state()->taskState = taskState;
        const StartupStatus status = startup.inspect();
        QCOMPARE(status.state, state);
        QCOMPARE(status.systemEnabled, systemEnabled);
        // The flag follows the status exactly: it is set for state 2 and clear for off, on and
        // unknown.
        QCOMPARE(status.systemDecided, state == 2);
        // Off and on can be changed by the application. From 2 upwards prepare must refuse with
        // the text inspect gave, without a single set call reaching the library.
        if (state < 2)
            return;
        QString error;
        QVERIFY(!startup.prepare(true, &error));
        QCOMPARE(error, status.message);
        QCOMPARE(rig.state()->setCalls, 0);
    }

    void enableCommitAndRollback() {
        StoreRig rig;
        LoginStartup startup = LoginStartup::forStoreLibrary(rig.path);
        QVERIFY(startup.prepare(true));
        auto* state = rig.state();
        // Each set call carries the state the adapter believes the task to be in. Enabling from 0
        // passes 0, and the rollback below passes 2, the state the enable produced.
        QCOMPARE(state->lastExpectedState, 0);
        QCOMPARE(state->taskState, 2);
        QVERIFY(startup.hasPreparedChange());
        QString error;
        QVERIFY(!startup.prepare(false, &error));
        QCOMPARE(error, alreadyPreparedText);
        QVERIFY(startup.rollback(&error));
        QCOMPARE(state->lastExpectedState, 2);
        QCOMPARE(state->taskState, 0);
        QVERIFY(!startup.hasPreparedChange());

        QVERIFY(startup.prepare(true));
        QVERIFY(startup.commit());
        QVERIFY(!startup.hasPreparedChange());
        QCOMPARE(startup.inspect().state, 1);
    }

    void refusalsAndOutsideChanges() {
        StoreRig rig;
        LoginStartup startup = LoginStartup::forStoreLibrary(rig.path);
        QString error;
        QVERIFY(!startup.commit(&error));
        QCOMPARE(error, notPreparedText);
        QVERIFY(startup.inspect().state == 0);
        auto* state = rig.state();

        // Makes the fake end in state 1 whatever was requested. The set call itself succeeds, so
        // the adapter can notice the difference only by checking the resulting state.
        state->appliedState = 1;
        QVERIFY(!startup.prepare(true, &error));
        QCOMPARE(error,
                 QStringLiteral("The system did not apply the requested startup task state."));
        QVERIFY(!startup.hasPreparedChange());

        // The earlier attempt left the task in state 1, so it is set back to 0 first. With -1 the
        // fake applies the requested state again.
        state->taskState = 0;
        state->appliedState = -1;
        QVERIFY(startup.prepare(true));
        state->taskState = 1; // the user turned it off meanwhile
        QVERIFY(!startup.commit(&error));
        QCOMPARE(error,
                 QStringLiteral("Startup changed externally; the external state was preserved."));
        // The rollback asks for 0 but the task ends in 1, so it cannot be confirmed and the change
        // stays prepared.
        state->appliedState = 1;
        QVERIFY(!startup.rollback(&error));
        QCOMPARE(error, QStringLiteral("Startup task rollback could not be verified."));
        QVERIFY(startup.hasPreparedChange());

        // A failing result code is distinct from a wrong end state and appears in the message as
        // eight hex digits. The value does not fit a signed 32-bit number, hence the conversion
        // from unsigned.
        state->setResult = std::int32_t(0x8000ffffu);
        QVERIFY(!startup.rollback(&error));
        QCOMPARE(error,
                 QStringLiteral(
                     "Startup task changed externally or could not be updated (0x8000ffff)."));
        state->inspectResult = std::int32_t(0x80070005u);
        QCOMPARE(startup.inspect().message,
                 QStringLiteral("Startup task could not be read (0x80070005)."));
        // The change is still prepared, so the destructor will try once more. The fake is put back
        // to accepting set calls before that happens.
        state->setResult = 0;
        state->appliedState = -1;
    }

    void destructorRollsBack() {
        StoreRig rig;
        {
            LoginStartup startup = LoginStartup::forStoreLibrary(rig.path);
            QVERIFY(startup.prepare(true));
            QCOMPARE(rig.state()->taskState, 2);
        }
        QCOMPARE(rig.state()->taskState, 0);
        // State 0 is also where the fake starts, so the check above would pass without a set call.
        // The recorded 2 shows that the rollback really went through the library.
        QCOMPARE(rig.state()->lastExpectedState, 2);
    }
};

// Two test classes share this program, which the single-class QtTest macros do not cover. The
// application object comes first because Qt services used by the tests expect one.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return sorvani::testing::runTestClasses<LoginEntryTest, StoreStartupTest>(argc, argv);
}

#include "tst_login_startup.moc"
